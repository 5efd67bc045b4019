#pragma once
// The maker's outside services as this build knows them: the status, statistics and update addresses and
// the update key (build
// values, empty unless the build sets them). A test build replaces them with `--test-services FILE`,
// which may also name a CA the services' clients trust and a scale for the services' waits and limits.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace jorv::core::services {

struct Values {
    std::string status_url;
    std::string stats_url;
    std::string update_feed_url;
    std::string update_public_key;  // Base64 of a minisign public key file; empty: no self-update
    std::string ca_file;            // empty: the system's trust store
    double time_scale = 1.0;        // every wait and limit of the services multiplied by it
    // Colon-separated folders searched for yt-dlp and ffmpeg in place of PATH's and the system's.
    std::optional<std::string> tool_search;
    // The server that offers yt-dlp (empty: none), and a base in place of the X post-details endpoint's.
    std::string tool_server;
    std::optional<std::string> x_endpoint;
};

// The values in force: the build's, or those a test file replaced.
Values current();
// The built-in "remote-status.json": {"url": …}; none when the build has no status address.
std::optional<std::string> remote_status_config();
// Reads a test-services file over the build's values; keys it does not name keep theirs.
std::expected<void, std::string> use_test_file(const std::filesystem::path& file);

// A wait or limit on the services' time scale (never below a millisecond).
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

}  // namespace jorv::core::services
