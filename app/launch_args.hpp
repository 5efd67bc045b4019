#pragma once
// Addresses from outside the browsers: the program's arguments, a second launch's arguments and "jorv:"
// deep links, read into one record.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jorv::app {

struct LaunchArgs {
    std::vector<std::string> urls;
    std::optional<std::string> dir;
    std::optional<std::string> name;
    std::optional<std::string> referer;
    bool silent = false;
    bool queue = false;
    bool start_queue = false;
    bool hidden = false;

    bool operator==(const LaunchArgs&) const = default;
};

// The arguments without the program path. Never fails; what matches no rule is skipped.
LaunchArgs parse_args(const std::vector<std::string>& args);

struct DeepLinkTarget {
    std::string url;
    std::optional<std::string> referer;
    bool operator==(const DeepLinkTarget&) const = default;
};

// "jorv://...?url=...&referer=...": the last "url" pair and the last "referer"/"referrer" pair of the query.
std::optional<DeepLinkTarget> deep_link_target(std::string_view text);

// Whether a text starts with "jorv://" (letters in any case).
bool is_deep_link(std::string_view text);

}  // namespace jorv::app
