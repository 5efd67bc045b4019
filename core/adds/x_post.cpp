/*
 * Turns a web address into a post id and optional photo number by pure text checks: the host is
 * reduced and matched against the known domains, then the path is split at slashes and read from
 * its status keyword onwards.
 */
#include "core/adds/x_post.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"
#include "common/url.hpp"

namespace jorv::core::adds::x {
namespace {

std::string_view strip_prefixes(std::string_view host, std::string_view prefix) {
    while (host.starts_with(prefix)) host.remove_prefix(prefix.size());
    return host;
}

// True for an empty string too, so callers test for emptiness themselves.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return common::text::is_ascii_digit(c); });
}

std::optional<std::uint64_t> photo_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so v * 10 + d cannot wrap past 64 bits.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (v == 0) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Post> post_of(std::string_view address) {
    auto url = common::url::parse(address);
    if (!url || url->hostname().empty()) return std::nullopt;
    auto host = strip_prefixes(strip_prefixes(url->hostname(), "www."), "mobile.");
    if (std::find(kWebDomains.begin(), kWebDomains.end(), host) == kWebDomains.end()) return std::nullopt;
    std::string_view path = url->pathname();
    if (!path.starts_with('/')) return std::nullopt;
    path.remove_prefix(1);
    std::vector<std::string_view> segments;
    for (;;) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    // Only the first keyword counts: "/status/status/5" yields no post.
    auto keyword = std::find_if(segments.begin(), segments.end(),
                                [](std::string_view s) { return s == "status" || s == "statuses"; });
    if (keyword == segments.end()) return std::nullopt;
    auto at = static_cast<std::size_t>(keyword - segments.begin());
    if (at + 1 >= segments.size() || segments[at + 1].empty() || !all_digits(segments[at + 1]))
        return std::nullopt;
    Post post{std::string(segments[at + 1]), std::nullopt};
    // For "/a/status/12/photo/2", at is 1 and the number is segment 4. An unusable number leaves
    // photo empty but keeps the post.
    if (at + 3 < segments.size() && segments[at + 2] == "photo") post.photo = photo_number(segments[at + 3]);
    return post;
}

}  // namespace jorv::core::adds::x
