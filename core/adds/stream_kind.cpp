#include "core/adds/stream_kind.hpp"

#include <string>

#include "common/text.hpp"

namespace jorv::core::adds {

std::optional<StreamKind> detect_kind(std::string_view address,
                                      std::optional<std::string_view> content_type) {
    if (content_type) {
        auto type = common::text::ascii_lower(*content_type);
        if (type.find("mpegurl") != std::string::npos) return StreamKind::Hls;
        if (type.find("dash+xml") != std::string::npos) return StreamKind::Dash;
    }
    // The whole text is cut, not a parsed path: the rule must hold for text that is no address yet.
    auto cut = common::text::ascii_lower(address.substr(0, address.find_first_of("?#")));
    if (cut.ends_with(".m3u8") || cut.ends_with(".m3u")) return StreamKind::Hls;
    if (cut.ends_with(".mpd")) return StreamKind::Dash;
    return std::nullopt;
}

}  // namespace jorv::core::adds
