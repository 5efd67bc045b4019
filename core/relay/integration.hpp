#pragma once
// The browsers Jorv works with on this system: where each keeps its data and its native-messaging host
// manifests, the manifests themselves, the user's copy of the unpacked extensions, and the report of
// which browsers are ready.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/views.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::core::integration {

namespace fs = std::filesystem;

inline constexpr std::string_view kHostName = "com.jorv.host";
inline constexpr std::string_view kManifestName = "com.jorv.host.json";

// The extensions' ids come from the build configuration.
std::string_view unpacked_extension_id();
std::string_view published_extension_id();
std::string_view firefox_addon_id();

struct Browser {
    std::string id;
    std::string name;
    fs::path data_dir;
    fs::path host_dir;
    bool is_firefox = false;
    // The names its program goes by on PATH.
    std::vector<std::string> programs;
};

// Whether the path's status can be read (symbolic links followed).
bool present(const fs::path& p);
// The home folder: HOME, else the account database, else the current folder.
fs::path home_dir();
// Every supported browser, in a fixed order, looked up afresh on each call.
std::vector<Browser> browsers();
// Whether the browser is there, judged by what the browser itself leaves: its "Local State" or
// "profiles.ini", a profile's own files, or its program on PATH. Its folder alone does not count: writing
// its manifest creates that folder.
bool installed(const Browser& browser);

nlohmann::json manifest_json(const fs::path& host, bool is_firefox);
// The manifest as written: two-space indentation, sorted keys, no final line feed.
std::string manifest_text(const fs::path& host, bool is_firefox);
// Removes a download-quarantine mark a copied host program may carry; failures are ignored.
void strip_quarantine(const fs::path& path);
// Writes the manifest of every browser whose folder or program is there (Chrome and Firefox always); a
// failure costs only that browser and is logged.
void write_manifests(const fs::path& host);

std::expected<std::uint64_t, std::string> dir_fingerprint(const fs::path& folder);
std::expected<void, std::string> copy_dir(const fs::path& from, const fs::path& to);
// Brings the destination's copies up to date with the application's extension folder.
void sync_tree(const fs::path& source, const fs::path& destination);

std::optional<nlohmann::json> read_json(const fs::path& path);
bool manifest_points_to(const fs::path& manifest, const fs::path& host);
// 2: not found in any profile; 1: enabled in one at least; 0: found, disabled wherever found.
int extension_in(const Browser& browser);
BrowserStatus browser_status(const Browser& browser, const fs::path& host);

// The engine's browser integration, from the paths it was given at construction.
// The native-messaging host the browsers' manifests name.
fs::path host_binary(const Inner& inner);
// The user's copy of the unpacked extensions.
fs::path extension_dir(const Inner& inner);
// Brings the user's copies of the extension up to date; failures are logged.
void sync_extension(const Inner& inner);
// Writes the host manifests, then answers the status.
IntegrationStatus install_integration(const Inner& inner);
IntegrationStatus integration_status(const Inner& inner);

}  // namespace jorv::core::integration
