#pragma once
// A stream address turned into what the probe shows (MediaInfo) and into a download plan (StreamPlan):
// fetch, recognise HLS or DASH, parse, and for HLS follow the master to its media playlists.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "core/net/http.hpp"
#include "core/views.hpp"
#include "media/error.hpp"
#include "media/fetch.hpp"
#include "media/hls.hpp"
#include "media/model.hpp"

namespace jorv::media::resolve {

using common::Task;
using core::MediaInfo;

struct StreamPlan {
    std::optional<double> duration;
    std::vector<Track> tracks;  // video first, then the separate audio; or the one audio track
    std::string label;
    bool encrypted = false;
    bool live = false;
};

struct Request {
    std::string url;
    core::http::HeaderMap headers;  // as the probe prepared them for the address
};

// HLS when the text begins with "#EXTM3U" (after byte-order marks and white space), DASH when its first
// 4096 characters hold "<mpd" in any case, else by the final address and content type.
std::optional<StreamKind> sniff(const util::FetchedText& fetched);

// Describes live and encrypted streams too: refusing them is the caller's decision.
Task<std::expected<MediaInfo, MediaError>> resolve_url(core::http::Client client, Request request);

// One media playlist; Cookie and Authorization go only to the origin (scheme, host and port) of `origin`.
Task<std::expected<hls::Media, MediaError>> media_playlist(core::http::Client client,
                                                           common::url::Url address,
                                                           core::http::HeaderMap headers,
                                                           common::url::Url origin);

Task<std::expected<StreamPlan, MediaError>> plan_streams(core::http::Client client, std::string address,
                                                         core::http::HeaderMap headers,
                                                         std::optional<std::string> variant_id,
                                                         std::optional<std::string> audio_id,
                                                         bool audio_only);

}  // namespace jorv::media::resolve
