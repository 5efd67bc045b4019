#include "media/error.hpp"

namespace jorv::media {

MediaError MediaError::io(std::error_code error) {
    MediaError e(Kind::Io, error.message());
    e.io_ = error;
    return e;
}

core::Failure MediaError::failure() const {
    if (kind_ == Kind::Cancelled) return core::Failure(core::FailureKind::Cancelled, display());
    if (kind_ == Kind::Io && failure_kind_ == core::FailureKind::Failed)
        return core::Failure(core::file_error_kind(io_.value()), display(), {{"detail", text_}});
    return core::Failure(failure_kind_, display(), values_);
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
