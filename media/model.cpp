#include "media/model.hpp"

#include "common/text.hpp"

namespace jorv::media {

std::string_view container_name(Container c) {
    switch (c) {
        case Container::Ts:
            return "ts";
        case Container::Mp4:
            return "mp4";
        case Container::WebM:
            return "webm";
        case Container::Adts:
            return "aac";
        case Container::Mp3:
            return "mp3";
    }
    return "ts";
}

Container from_segment_url(const common::url::Url& url) {
    auto path = common::text::ascii_lower(url.pathname());
    auto dot = path.rfind('.');
    if (dot == std::string::npos) return Container::Ts;
    std::string_view ext = std::string_view(path).substr(dot + 1);
    if (ext.size() == 4) {
        if (ext == "adts") return Container::Adts;
        if (ext == "cmfv" || ext == "cmfa" || ext == "fmp4") return Container::Mp4;
        if (ext == "webm") return Container::WebM;
    } else if (ext.size() == 3) {
        if (ext == "aac") return Container::Adts;
        if (ext == "mp3") return Container::Mp3;
        if (ext == "mp4" || ext == "m4s" || ext == "m4a" || ext == "m4v") return Container::Mp4;
    }
    return Container::Ts;
}

}  // namespace jorv::media
