#pragma once
// The probe's steps that only media does: a stream address read into its qualities, and an X post's
// photos looked up so that the chosen one is probed as a file.
#include <expected>
#include <optional>
#include <string>

#include "core/manager/media_seam.hpp"

namespace jorv::media::probe_task {

using common::Task;

// The X post-details endpoint's base; the test-services key "xEndpoint" replaces it.
inline constexpr std::string_view kXEndpoint = "https://cdn.syndication.twimg.com";

Task<std::expected<core::MediaInfo, std::string>> probe_stream(core::http::Client client,
                                                               core::http::HeaderMap headers,
                                                               std::string address,
                                                               core::ProbeRequest request);

Task<std::optional<core::ProbeResult>> probe_x_photo(core::Inner& inner, core::adds::XPost post,
                                                     core::ProbeRequest request, core::Settings settings,
                                                     int depth);

}  // namespace jorv::media::probe_task
