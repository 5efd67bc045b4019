#pragma once
// A site video played while it downloads: the tool describes the page once (the answer is kept in the
// work folder for the tool's own run), and streams made of pieces (HLS media playlists, fragment lists,
// plain files that begin with an index of their fragments) are fetched by the stream engine, which can
// fetch near the player's position first. Anything else, and any failure on the way, goes back to the
// tool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/manager/media_seam.hpp"
#include "media/engine.hpp"
#include "media/site.hpp"

namespace jorv::media::site_task {

// The tool downloads, from the saved description when there is one, else from the address.
struct HandOver {
    std::optional<std::filesystem::path> description;
};
struct Stopped {};
using PlayPathResult = std::variant<engine::Outcome, Stopped, HandOver>;

Task<PlayPathResult> fetch_for_playing(std::shared_ptr<core::Inner> inner, const core::DownloadRecord& rec,
                                       const core::Settings& settings, const site::Job& job,
                                       std::shared_ptr<core::Live> live,
                                       std::shared_ptr<MediaObserver> observer);

// The description's headers that can be sent: a valid name, and no control byte but tab in the value.
core::http::HeaderMap play_headers(const std::vector<std::pair<std::string, std::string>>& headers);
// The finished file's extension: the tool's when the engine can write it, else mp4 (m4a for audio).
std::string play_extension(const std::optional<std::string>& ext, bool audio_only);
// The streams' pieces: playlists read, plain files' heads fetched for their index (30 s each). The
// description's cookie and login go only to the origin of `owner`, the address the tool gave them for.
Task<std::expected<resolve::StreamPlan, MediaError>> plan_site_streams(core::http::Client client,
                                                                       std::vector<site::SiteStream> streams,
                                                                       core::http::HeaderMap headers,
                                                                       common::url::Url owner);

}  // namespace jorv::media::site_task
