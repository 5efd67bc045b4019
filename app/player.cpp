/*
 * Starts a chosen media player on a download and finds known players on a search path. open_in
 * picks one of two routes: a .desktop file without separate sound is launched through GLib, while
 * everything else becomes a plain argument list for start_detached. A separate sound needs a
 * player-specific argument, so for that case the program name is first taken out of the .desktop
 * file. Failures travel up as text, and cannot_start puts the player's path in front of it.
 */
#include "app/player.hpp"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "common/fs.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

namespace jorv::app::player {
namespace {

namespace fs = std::filesystem;

// Owns the GError a GLib call may fill in through &error and frees it at scope exit. Copying is
// deleted because two boxes would free the same error twice.
struct GErrorBox {
    GError* error = nullptr;
    GErrorBox() = default;
    GErrorBox(const GErrorBox&) = delete;
    GErrorBox& operator=(const GErrorBox&) = delete;
    ~GErrorBox() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// Owns one reference to the app info and drops it on destruction; a null pointer is allowed, so
// the loader can wrap first and test afterwards. Not copyable, since a copy would drop the
// reference a second time.
struct AppInfoRef {
    GDesktopAppInfo* info = nullptr;
    AppInfoRef(const AppInfoRef&) = delete;
    AppInfoRef& operator=(const AppInfoRef&) = delete;
    explicit AppInfoRef(GDesktopAppInfo* i) : info(i) {}
    ~AppInfoRef() {
        if (info) g_object_unref(info);
    }
};

std::string cannot_start(const std::string& app_path, const std::string& why) {
    return "cannot start " + app_path + ": " + why;
}

bool ends_with_desktop(std::string_view path) {
    return common::text::ascii_lower(path).ends_with(".desktop");
}

// The argument that adds a separate sound, by the family the path's last segment names.
std::optional<std::string> sound_argument(std::string_view app_path, const std::string& audio) {
    // Only the last segment counts, so a folder name cannot decide the family: "/opt/mpv/totem"
    // gives no argument, while "/usr/share/applications/vlc.desktop" gives "--input-slave=".
    auto cut = app_path.find_last_of("/\\");
    auto segment =
        common::text::ascii_lower(cut == std::string_view::npos ? app_path : app_path.substr(cut + 1));
    if (segment.find("vlc") != std::string::npos) return "--input-slave=" + audio;
    if (segment.find("mpv") != std::string::npos) return "--audio-file=" + audio;
    return std::nullopt;
}

std::expected<std::unique_ptr<AppInfoRef>, std::string> load_desktop(const std::string& app_path) {
    struct stat st {};
    // GLib's constructor returns only null on failure, so stat runs first to get the system's
    // reason for a missing or unreachable file.
    if (::stat(app_path.c_str(), &st) != 0) return std::unexpected(common::fs::error_text(errno));
    auto ref = std::make_unique<AppInfoRef>(g_desktop_app_info_new_from_filename(app_path.c_str()));
    if (!ref->info) return std::unexpected(std::string("not a usable .desktop file"));
    return ref;
}

// A local file as a file URI, an address as it is.
std::string uri_for(const std::string& external) {
    // Anything containing "://" is taken for an address and skips the conversion.
    if (external.find("://") != std::string::npos) return external;
    GFile* file = g_file_new_for_path(external.c_str());
    char* uri = g_file_get_uri(file);
    // Copied before g_free releases GLib's string.
    std::string out = uri ? uri : external;
    g_free(uri);
    g_object_unref(file);
    return out;
}

// Runs in the child before the player is executed, so the player leaves our session and its
// terminal.
void own_session(gpointer) {
    setsid();
}

// G_SPAWN_DO_NOT_REAP_CHILD leaves the wait to us; without it an ended player would stay a zombie
// while we run. The thread is detached because the player may run for hours and nobody needs its
// status.
void reap_later(GDesktopAppInfo*, GPid pid, gpointer) {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

std::expected<void, std::string> launch_desktop(const std::string& app_path, const std::string& external) {
    auto app = load_desktop(app_path);
    if (!app) return std::unexpected(cannot_start(app_path, app.error()));
    std::string uri = uri_for(external);
    // The list node points into the string's own buffer, so uri must stay alive and unchanged
    // until the launch returns. g_list_free later releases the nodes, not the text.
    GList* uris = g_list_append(nullptr, uri.data());
    GErrorBox err;
    // GLib spawns without our descriptors; the player gets its own session and is reaped here.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    gboolean ok = g_desktop_app_info_launch_uris_as_manager((*app)->info, uris, nullptr, flags, own_session,
                                                            nullptr, reap_later, nullptr, &err.error);
    g_list_free(uris);
    if (!ok) return std::unexpected(cannot_start(app_path, err.text()));
    return {};
}

// The program a .desktop file's Exec line names.
std::expected<std::string, std::string> desktop_program(const std::string& app_path) {
    auto app = load_desktop(app_path);
    if (!app) return std::unexpected(app.error());
    const char* exec = g_app_info_get_executable(G_APP_INFO((*app)->info));
    if (!exec || !*exec) return std::unexpected(std::string("the .desktop file names no program"));
    return std::string(exec);
}

// The regular-file test is needed because X_OK also succeeds on a directory that may be searched.
// stat follows symbolic links, so a link to a program counts.
bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::expected<void, std::string> open_in(const std::string& app_path, const core::PlayInfo& info) {
    if (!info.external) return std::unexpected(std::string("this download cannot be played yet"));
    const std::string& external = *info.external;
    bool desktop = ends_with_desktop(app_path);
    if (!info.external_audio) {
        if (desktop) return launch_desktop(app_path, external);
        if (auto r = common::spawn::start_detached({app_path, external}, false); !r)
            return std::unexpected(cannot_start(app_path, r.error()));
        return {};
    }
    // Decided before the .desktop file is opened, and by the picked path's name rather than the
    // program its Exec line names.
    auto sound = sound_argument(app_path, *info.external_audio);
    if (!sound)
        return std::unexpected(std::string(
            "this player cannot play a video whose sound is separate until the download has finished"));
    std::string program = app_path;
    // launch_desktop hands over a single URI and has no place for the sound argument, so the
    // entry's program is started directly. Other arguments on its Exec line are not used.
    if (desktop) {
        auto named = desktop_program(app_path);
        if (!named) return std::unexpected(cannot_start(app_path, named.error()));
        program = *named;
    }
    if (auto r = common::spawn::start_detached({program, external, *sound}, desktop); !r)
        return std::unexpected(cannot_start(app_path, r.error()));
    return {};
}

std::vector<core::MediaPlayer> media_players(std::string_view search_path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPlayers{{
        {"VLC", "vlc"},
        {"mpv", "mpv"},
        {"Celluloid", "celluloid"},
        {"Videos", "totem"},
    }};
    std::vector<fs::path> dirs;
    // Splits at each colon, and the last piece ends the loop: "/usr/bin::bin:/bin" keeps
    // "/usr/bin" and "/bin", dropping the empty and the relative entry.
    while (true) {
        auto colon = search_path.find(':');
        auto entry = search_path.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        search_path.remove_prefix(colon + 1);
    }
    std::vector<core::MediaPlayer> found;
    for (const auto& [name, program] : kPlayers) {
        // The first folder holding the program wins, as in a shell's lookup, so a player is listed
        // at most once.
        for (const auto& dir : dirs) {
            auto candidate = dir / program;
            if (!is_executable_file(candidate)) continue;
            found.push_back({std::string(name), candidate.string()});
            break;
        }
    }
    return found;
}

}  // namespace jorv::app::player
