#pragma once
// The managed copy of yt-dlp: its status, its install from the offer of the program's tool server
// (checked against the offer's SHA-256 before it is made executable or moved into place), the update of
// a copy Jorv installed, and the daily check that starts that update in the background.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "core/views.hpp"

namespace jorv::core {
class Inner;
struct Settings;
}  // namespace jorv::core

namespace jorv::media::tools {

using common::Task;

// Set while an install or update runs; only one runs at a time.
extern std::atomic<bool> busy;

struct YtdlpOffer {
    std::string version;
    std::string sha256;
    std::string url;
    std::optional<std::uint64_t> size;
};

// An object with the members, or an array of version, sha256, size and address (size may be null); the
// error is the reader's text.
std::expected<YtdlpOffer, std::string> read_offer(const nlohmann::json& value);

// The asset the offer request names for this machine.
std::string asset_name();

bool is_managed(const core::Inner& inner, const std::filesystem::path& path);

Task<core::ToolStatus> ytdlp_version(std::shared_ptr<core::Inner> inner);
Task<std::expected<core::ToolStatus, std::string>> install_ytdlp(std::shared_ptr<core::Inner> inner);
Task<std::expected<core::ToolStatus, std::string>> update_ytdlp(std::shared_ptr<core::Inner> inner);
Task<std::expected<void, std::string>> install_ytdlp_from(std::shared_ptr<core::Inner> inner,
                                                          YtdlpOffer offer);

// Starts the background update when the managed copy was last checked a day ago or more.
void ytdlp_maybe_update(const std::shared_ptr<core::Inner>& inner, const core::Settings& settings);

}  // namespace jorv::media::tools
