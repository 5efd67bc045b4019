#pragma once
// Small pure helpers of the media side: addresses with the media error, the headers that may follow a
// request to another host, Retry-After, and the duration, range and cookie texts of manifests and pages.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_date.hpp"
#include "common/url.hpp"
#include "core/net/http_headers.hpp"
#include "media/error.hpp"

namespace jorv::media {

namespace util {
// The trimmed text as an absolute address; a failure is a Parse error "bad URL "…": reason".
std::expected<common::url::Url, MediaError> parse_url(std::string_view text);

// The headers for a request to `target` made from those meant for `owner`: the credentials stay only
// on `owner`'s origin (core's http::headers_for).
core::http::HeaderMap headers_for(const core::http::HeaderMap& headers, const common::url::Url& owner,
                                  const common::url::Url& target);

// The one reader of Retry-After, shared with the downloads.
using common::retry_after;
}  // namespace util

// `text` (trimmed) resolved against `base`, with the same error as util::parse_url.
std::expected<common::url::Url, MediaError> join_url(const common::url::Url& base, std::string_view text);

// The text after any leading byte-order marks (U+FEFF) and then white space.
std::string_view skip_marks_and_space(std::string_view text);

// An xs:duration ("PT1H2M3.5S", "-P1D") in seconds.
std::optional<double> parse_iso_duration(std::string_view text);

// "first-last" or "first-" (an open range); a last byte before the first is no range.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_byte_range(std::string_view text);

// The name=value pairs of a Set-Cookie style list, without its attributes (Path, Domain, Secure …).
std::vector<std::string> cookie_pairs(std::string_view text);

}  // namespace jorv::media
