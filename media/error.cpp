#include "media/error.hpp"

namespace jorv::media {

MediaError MediaError::io(std::error_code error) {
    MediaError e(Kind::Io, error.message());
    e.io_ = error;
    return e;
}

std::string MediaError::display() const {
    switch (kind_) {
        case Kind::Http:
            return "HTTP error: " + text_;
        case Kind::Parse:
            return "could not parse the playlist: " + text_;
        case Kind::Encrypted:
            return "this stream is encrypted (DRM or AES); Jorv does not download protected streams";
        case Kind::Live:
            return "live streams are not supported yet";
        case Kind::NoVariant:
            return "no playable variant found";
        case Kind::NoFfmpeg:
            return "ffmpeg is needed to merge audio and video but was not found";
        case Kind::Ffmpeg:
            return "ffmpeg failed: " + text_;
        case Kind::Io:
            return "I/O error: " + text_;
        case Kind::Cancelled:
            return "cancelled";
        case Kind::Other:
            return text_;
    }
    return text_;
}

}  // namespace jorv::media
