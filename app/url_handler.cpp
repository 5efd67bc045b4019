/*
 * Makes the program the desktop's handler for its link scheme, by keeping a desktop entry current
 * and reading the desktop's own lists to see who handles the scheme now. register_in_background
 * finds both paths on the caller's thread and hands them to register_handler on a thread of its
 * own. That one builds the entry's text, writes it where it differs from the file, and runs
 * xdg-mime unless nothing changed and default_handler already names the entry. The functions share
 * no state: environment and files are read afresh on each call.
 */
#include "app/url_handler.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <glib.h>
#include <sys/wait.h>

#include "app/desktop_entry.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"

namespace jorv::app::url_handler {
namespace fs = std::filesystem;

namespace {

// Stands both in the entry's MimeType line and in the xdg-mime call; the two have to agree for the
// entry to be taken as a handler of the scheme.
constexpr const char* kMime = "x-scheme-handler/jorv";

// Runs a program with an argument vector (no shell) and waits for it; its standard output on success.
std::expected<std::string, std::string> run(const std::vector<std::string>& args) {
    auto ran = common::spawn::run_collecting(args);
    if (!ran) return std::unexpected(args[0] + ": " + common::fs::error_text(ran.error()));
    if (WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0) return std::move(ran->out);
    // The program's own error output is the preferred reason; the exit code or the signal stands
    // in when it printed nothing.
    std::string why = ran->err;
    if (why.empty())
        why = WIFEXITED(ran->status) ? "exited with code " + std::to_string(WEXITSTATUS(ran->status))
                                     : "ended by signal " + std::to_string(WTERMSIG(ran->status));
    std::string text = args[0] + ": " + why;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return std::unexpected(text);
}

// An unset and an empty variable both take the fallback. Empty items are dropped, so "a::b" gives
// "a" and "b".
std::vector<std::string> split_list(const char* value, const char* fallback) {
    std::vector<std::string> out;
    std::string_view list = value && *value ? value : fallback;
    while (!list.empty()) {
        auto colon = list.find(':');
        auto item = list.substr(0, colon);
        if (!item.empty()) out.emplace_back(item);
        // The last item has no colon after it. Going on would add 1 to npos, which wraps to 0,
        // remove nothing and loop for ever.
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return out;
}

// The desktop-specific names first ("gnome-mimeapps.list"), then the common one.
std::vector<std::string> list_names() {
    std::vector<std::string> names;
    for (auto desktop : split_list(std::getenv("XDG_CURRENT_DESKTOP"), "")) {
        // "ubuntu:GNOME" gives "ubuntu-mimeapps.list", "gnome-mimeapps.list" and then the common
        // list. The ASCII version keeps the locale out of the file names.
        for (char& c : desktop) c = static_cast<char>(g_ascii_tolower(c));
        names.push_back(desktop + "-mimeapps.list");
    }
    names.emplace_back("mimeapps.list");
    return names;
}

std::vector<fs::path> application_dirs() {
    std::vector<fs::path> dirs;
    // With no data home the folder is left out; joining to an empty path would give a relative
    // "applications".
    if (auto home = desktop_entry::data_home(); !home.empty()) dirs.push_back(home / "applications");
    for (const auto& d : split_list(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
        dirs.push_back(fs::path(d) / "applications");
    return dirs;
}

bool installed(const std::string& id, const std::vector<fs::path>& app_dirs) {
    // An id has to be a bare file name: with a slash it could lead outside the folder, and an
    // absolute one would replace `dir` in the join.
    if (id.empty() || id.find('/') != std::string::npos) return false;
    std::error_code ec;
    for (const auto& dir : app_dirs)
        if (fs::is_regular_file(dir / id, ec)) return true;
    return false;
}

// A file that cannot be opened reads as empty text, so register_handler takes a missing entry for
// a changed one.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::optional<std::string> default_handler(std::string_view mime) {
    // The folders in the order the rules give them precedence: the user's configuration, the system's,
    // then the older places beside the desktop entries.
    std::vector<fs::path> folders;
    if (auto config = desktop_entry::config_home(); !config.empty()) folders.push_back(config);
    for (const auto& d : split_list(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg")) folders.emplace_back(d);
    auto app_dirs = application_dirs();
    // The application folders serve twice: as the last places to look for lists, and in
    // installed() as the places where a named entry must exist.
    folders.insert(folders.end(), app_dirs.begin(), app_dirs.end());
    std::string key(mime);
    for (const auto& folder : folders)
        for (const auto& name : list_names()) {
            GKeyFile* file = g_key_file_new();
            gsize n = 0;
            gchar** ids = nullptr;
            if (g_key_file_load_from_file(file, (folder / name).c_str(), G_KEY_FILE_NONE, nullptr))
                ids = g_key_file_get_string_list(file, "Default Applications", key.c_str(), &n, nullptr);
            // Copied into a string, since the list from GLib is freed before the return. A list
            // that is missing or names no installed entry leaves this empty, and the search moves
            // to the next list.
            std::optional<std::string> found;
            for (gsize i = 0; ids && i < n && !found; ++i)
                if (installed(ids[i], app_dirs)) found = ids[i];
            g_strfreev(ids);
            g_key_file_free(file);
            if (found) return found;
        }
    return std::nullopt;
}

fs::path handler_file() {
    auto base = desktop_entry::data_home();
    return base.empty() ? fs::path() : base / "applications" / "com.jorv.app.desktop";
}

std::expected<void, std::string> register_handler(const fs::path& file, const fs::path& program) {
    if (file.empty()) return std::unexpected(std::string("no data folder (HOME is not set)"));
    if (program.empty()) return std::unexpected(std::string("the program's own path is unknown"));
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Jorv\n"
        "Comment=Download manager\n"
        "Exec=" +
        desktop_entry::exec_line({program.string()}, {"%u"}) +
        "\n"
        "Icon=com.jorv.app\n"
        "Terminal=false\n"
        "Categories=Network;FileTransfer;\n"
        "MimeType=" +
        kMime +
        ";\n"
        "NoDisplay=true\n";
    bool changed = read_all(file) != text;
    if (changed)
        if (auto w = desktop_entry::write_file(file, text); !w) return std::unexpected(w.error());
    // Read from the desktop's own lists: asking xdg-mime costs a score of processes on every start.
    if (!changed && default_handler(kMime) == file.filename().string()) return {};
    // Runs after a rewrite too, even if the entry was the handler before.
    if (auto set = run({"xdg-mime", "default", file.filename().string(), kMime}); !set)
        return std::unexpected(set.error());
    return {};
}

void register_in_background() {
    auto file = handler_file();
    auto program = desktop_entry::own_executable();
    // Both paths are captured by value, because this function returns while the detached thread
    // may still be using them.
    std::thread([file, program] {
        if (auto r = register_handler(file, program); !r)
            common::log::get("deep_link").warn("cannot register the jorv: link handler: {}", r.error());
    }).detach();
}

}  // namespace jorv::app::url_handler
