/*
 * Produces the text of an Exec value, finds where per-user files belong, replaces a file on disk
 * in one step and reads single keys back. No state is kept between calls. Failures come back as
 * values: an empty path, an error text or no result. The write and read halves are not mirror
 * images, because reading returns the raw text after "=" and does not undo the escapes that
 * quoting put in.
 */
#include "app/desktop_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/fs.hpp"

namespace jorv::app::desktop_entry {
namespace fs = std::filesystem;

// Arguments are joined by single spaces, field codes last and unquoted, since a quoted or doubled
// "%u" would no longer be a field code.
std::string exec_line(const std::vector<std::string>& args, const std::vector<std::string>& field_codes) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        // An empty argument counts as not plain, so it is written as "" and keeps its place
        // instead of vanishing between two spaces.
        bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos;
        if (plain) {
            out += arg;
            continue;
        }
        // Inside double quotes the Exec rules escape " ` $ \ with a backslash; "%" is doubled; then the
        // string rules of the file double every backslash once more.
        out += '"';
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$')
                out += "\\\\";
            else if (c == '\\') {
                // One backslash becomes four: the file's string rules halve them to two, and the
                // Exec rules turn those two into one.
                out += "\\\\\\\\";
                continue;
            } else if (c == '%') {
                out += "%%";
                continue;
            } else if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        out += '"';
    }
    for (const auto& code : field_codes) out += ' ' + code;
    return out;
}

fs::path own_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

// A relative value in the variable is passed over just like an unset one, and HOME decides.
// Callers must be ready for an empty path.
static fs::path xdg_dir(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / fallback;
    return {};
}

fs::path config_home() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}
fs::path data_home() {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

// Readers of the path see either the old content or the whole new one, because the text becomes
// visible only through the rename. The temporary lies in the same folder, so the rename stays
// within one filesystem.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    fs::path tmp = path;
    tmp += ".new";
    common::fs::Fd fd(common::fs::retry(
        [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
    if (!fd) return std::unexpected(common::fs::error_text(errno));
    int err = common::fs::write_all(fd.get(), text);
    // The data is flushed before the rename, so that a crash cannot leave the final name on a file
    // whose content never reached the disk. The err variable keeps the first failure and skips the
    // steps after it.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (err == 0) err = fd.close();
    if (err != 0) {
        fd.reset();
        ::unlink(tmp.c_str());
        return std::unexpected(common::fs::error_text(err));
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        ::unlink(tmp.c_str());
        return std::unexpected(ec.message());
    }
    return {};
}

// The first match in the group wins. A key with nothing after "=" gives an empty string, while a
// missing key or an unopenable file gives none.
std::optional<std::string> read_key(const fs::path& path, std::string_view key) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    bool in_group = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            // Any other group header switches matching off again, so the same key in a later group
            // is not picked up.
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group || line.starts_with('#')) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string_view name(line.data(), eq);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (name != key) continue;
        std::string_view value(line);
        value.remove_prefix(eq + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace jorv::app::desktop_entry
