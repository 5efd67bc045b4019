#pragma once
// Addresses of posts on X: a post can stand for its photos, which the probe offers as downloads.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::core::adds::x {

// The service's web domains, current and former. Part of what the program is built to talk to.
inline constexpr std::array<std::string_view, 2> kWebDomains = {"x.com", "twitter.com"};

struct Post {
    std::string id;                      // decimal digits
    std::optional<std::uint64_t> photo;  // from 1
};

// The post an address names ("…/status/ID", "…/statuses/ID/photo/N"), on the service's own hosts only.
std::optional<Post> post_of(std::string_view address);

}  // namespace jorv::core::adds::x
