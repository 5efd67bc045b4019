/*
 * Gathers possible paths for a helper program in a fixed order and returns the first that exists
 * in an accepted form. The value of PATH and the list of system folders can each be replaced for
 * the whole process; one mutex guards both replacements, and the getters hand out copies so that a
 * search holds no lock while it touches the disk. The bundled lookups are narrower: they try just
 * the two places that belong to the running program.
 */
#include "core/adds/programs.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace jorv::core::adds {
namespace {

std::mutex overrides_mutex;
std::optional<std::string> path_override;
std::optional<std::vector<std::filesystem::path>> folders_override;

// The error_code form turns a missing or unreadable path into false instead of an exception, so
// one bad entry does not end the search.
bool regular_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// A folder is searched one level deep: for "ffmpeg", the folder /opt/tools gives /opt/tools/ffmpeg
// if that is a regular file.
std::optional<std::filesystem::path> accept(const std::filesystem::path& p, const std::string& name) {
    if (regular_file(p)) return p;
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec) && regular_file(p / name)) return p / name;
    return std::nullopt;
}

// On Linux this link names the running executable whatever the current folder is. If it cannot be
// read, callers leave out the program's own places.
std::optional<std::filesystem::path> own_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::string ProgramSearch::path_value() {
    {
        std::lock_guard lock(overrides_mutex);
        // A replacement holding an empty string still counts: it yields no folders rather than
        // falling back to the environment.
        if (path_override) return *path_override;
    }
    const char* env = std::getenv("PATH");
    return env ? env : "";
}

std::vector<std::filesystem::path> ProgramSearch::standard_folders() {
    std::lock_guard lock(overrides_mutex);
    // Likewise, an empty replacement list means no system folders, not the usual two.
    if (folders_override) return *folders_override;
    return {"/usr/local/bin", "/usr/bin"};
}

void ProgramSearch::set_path_value(std::optional<std::string> value) {
    std::lock_guard lock(overrides_mutex);
    path_override = std::move(value);
}

void ProgramSearch::set_standard_folders(std::optional<std::vector<std::filesystem::path>> folders) {
    std::lock_guard lock(overrides_mutex);
    folders_override = std::move(folders);
}

std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::optional<std::filesystem::path>& candidate,
                                                  const std::optional<std::filesystem::path>& extra_folder) {
    std::vector<std::filesystem::path> tries;
    // The candidate goes in unchanged, so it may be the program itself or a folder holding it.
    if (candidate && !candidate->empty()) tries.push_back(*candidate);
    if (extra_folder) tries.push_back(*extra_folder / name);
    if (auto own = own_folder()) {
        tries.push_back(*own / name);
        // The bundle keeps its helpers in lib/jorv beside bin/.
        tries.push_back(own->parent_path() / "lib" / "jorv" / name);
    }
    const std::string path_value = ProgramSearch::path_value();
    // path is a view, so the string above must stay alive until the loop ends.
    std::string_view path = path_value;
    while (!path.empty()) {
        // With no colon left, substr takes the whole rest and the loop stops below. "/a::bin:/b"
        // adds the folders /a and /b and skips the empty entry and "bin".
        auto colon = path.find(':');
        auto entry = path.substr(0, colon);
        // A relative entry would run whatever lies in the current folder.
        if (!entry.empty() && entry.front() == '/') tries.push_back(std::filesystem::path(entry) / name);
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    for (const auto& folder : ProgramSearch::standard_folders()) tries.push_back(folder / name);
    for (const auto& p : tries)
        if (auto found = accept(p, name)) return found;
    return std::nullopt;
}

std::optional<std::filesystem::path> find_ffmpeg(const std::optional<std::filesystem::path>& candidate) {
    return find_program("ffmpeg", candidate, std::nullopt);
}

namespace {
// Unlike find_program, this does not accept a folder at either path and does not go on to PATH, so
// a result is a file from the program's own places.
std::optional<std::filesystem::path> bundled(const char* name) {
    auto own = own_folder();
    if (!own) return std::nullopt;
    for (const auto& p : {*own / name, own->parent_path() / "lib" / "jorv" / name})
        if (regular_file(p)) return p;
    return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> bundled_ffmpeg() {
    return bundled("ffmpeg");
}

std::optional<std::filesystem::path> bundled_ytdlp() {
    return bundled("yt-dlp");
}

namespace site {
std::optional<std::filesystem::path> find(const std::optional<std::filesystem::path>& candidate,
                                          const std::optional<std::filesystem::path>& extra) {
    return find_program("yt-dlp", candidate, extra);
}
}  // namespace site

}  // namespace jorv::core::adds
