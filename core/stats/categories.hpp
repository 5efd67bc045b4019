#pragma once
// The coarse error categories failed downloads are counted under; never the failure's text.
#include <array>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace jorv::core::stats {

inline constexpr std::array<std::string_view, 19> kCategories{
    "ffmpeg",   "disk_full", "permission_denied", "file_in_use", "site_video", "http_401", "http_403",
    "http_404", "http_410",  "http_416",          "http_429",    "http_4xx",   "http_5xx", "tls",
    "dns",      "timeout",   "connection_reset",  "connect",     "other"};

bool is_category(std::string_view name);
// The category of a failure text; `site` for a download that ran through the site tool.
std::string categorize(std::string_view text, bool site);
// The category of a failure: by its kind, and by its text as above only for a failure of no kind.
std::string categorize_failure(const Failure& failure, bool site);

}  // namespace jorv::core::stats
