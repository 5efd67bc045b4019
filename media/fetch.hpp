#pragma once
// Fetching a playlist or manifest for the media readers: one GET, a 32 MiB cap checked while the body
// arrives, and the text with the final address and content type.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/url.hpp"
#include "core/net/http.hpp"
#include "media/error.hpp"

namespace jorv::media::util {

using common::Task;

inline constexpr std::uint64_t kMaxTextBytes = 33554432;

struct FetchedText {
    std::string body;  // invalid UTF-8 replaced by U+FFFD
    std::string final_url;
    std::optional<std::string> content_type;
};

Task<std::expected<FetchedText, MediaError>> fetch_text(core::http::Client client, common::url::Url address,
                                                        core::http::HeaderMap headers);

}  // namespace jorv::media::util
