#pragma once
// Whether an address (and the content type it was answered with) names an HLS playlist or a DASH
// manifest. The adding code picks a download's kind with it; the media readers share it.
#include <optional>
#include <string_view>

namespace jorv::core::adds {

enum class StreamKind { Hls, Dash };

// By the content type when it tells ("mpegurl", "dash+xml"), else by the end of the address without
// its query and fragment (".m3u8", ".m3u", ".mpd"), without regard to case.
std::optional<StreamKind> detect_kind(std::string_view address, std::optional<std::string_view> content_type);

}  // namespace jorv::core::adds
