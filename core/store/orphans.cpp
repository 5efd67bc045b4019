/*
 * Finds leftover part files and work folders, describes them for showing and deletes the chosen
 * one. A scan resolves the given folders, lists them and their direct subfolders, and yields Found
 * entries that keep the path as met. Those entries feed the rest: describe turns one into a record
 * with UTF-8 text, find_entry leads such a text back to an entry, and remove_entry deletes by the
 * entry's own path. Nothing is kept between calls, so a caller scans again before looking up and
 * deleting.
 */
#include "core/store/orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "common/fs.hpp"
#include "common/text_encoding.hpp"
#include "common/utf8.hpp"

namespace jorv::core::orphans {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartSuffix = ".jorvpart";
// Does not itself end in ".jorvpart", so a plain file with this ending matches neither kind in
// walk.
constexpr std::string_view kWorkSuffix = ".jorvpart.d";

// At least one character before the suffix. The suffixes are ASCII, so the raw bytes decide the same
// way the name's text would.
bool named_with(std::string_view name, std::string_view suffix) {
    // Strictly longer: "a.jorvpart" (10 characters) passes, a bare ".jorvpart" (9) does not.
    return name.size() > suffix.size() && name.ends_with(suffix);
}

bool contains(const std::vector<fs::path>& set, const fs::path& p) {
    for (const auto& q : set)
        if (same_path(q, p)) return true;
    return false;
}

// Empties the folder open at dir (and closes dir) without following any link: links are unlinked.
int empty_folder(int dir) {
    // On success the stream owns dir and closedir closes it; on failure dir is still ours to
    // close, and errno is saved first because close may change it.
    DIR* d = ::fdopendir(dir);
    if (!d) {
        int err = errno;
        ::close(dir);
        return err;
    }
    // The names are gathered before anything is deleted, since removing entries while readdir runs
    // can disturb the listing.
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = 0;
    // A failure does not stop the loop: the rest is still deleted and the last error is returned.
    // An entry already gone (ENOENT) counts as deleted.
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) err = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder was replaced by a link after fstatat.
            // The recursive call closes sub.
            int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                err = errno;
                continue;
            }
            if (int e = empty_folder(sub)) err = e;
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            err = errno;
        }
    }
    ::closedir(d);
    return err;
}

}  // namespace

fs::path canonical(const fs::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    fs::path out(real);
    // realpath allocated this buffer with malloc, so it is freed here once copied.
    std::free(real);
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
    // The path comparison makes "/a//b" equal to "/a/b", but not to "/a/b/", which has an empty
    // last component.
    return a.native() == b.native() || a == b;
}

std::string display(const fs::path& path) {
    return common::utf8::lossy(path.native());
}

void walk(const fs::path& folder, std::vector<Found>& found, std::vector<fs::path>& subfolders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A folder that cannot be opened adds nothing; an error midway keeps what was already met.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        auto status = it->symlink_status(entry_ec);
        if (entry_ec || fs::is_symlink(status)) continue;
        const fs::path& path = it->path();
        const std::string name = path.filename().native();
        if (fs::is_directory(status)) {
            if (named_with(name, kWorkSuffix))
                found.push_back({path, true});
            else
                subfolders.push_back(path);
        } else if (named_with(name, kPartSuffix)) {
            found.push_back({path, false});
        }
    }
}

std::vector<Found> scan(std::span<const fs::path> folders) {
    // All roots are resolved before the first walk, so that a subfolder given as a later root is
    // recognised too. roots[i] belongs to folders[i].
    std::vector<fs::path> roots;
    roots.reserve(folders.size());
    for (const auto& f : folders) roots.push_back(orphans::canonical(f));

    std::vector<Found> found;
    std::vector<fs::path> seen;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (contains(seen, roots[i])) continue;
        seen.push_back(roots[i]);
        std::vector<fs::path> subfolders;
        walk(folders[i], found, subfolders);
        // One level down only: a deep tree under a download folder must stay cheap.
        for (const auto& sub : subfolders) {
            // With /d and /d/a given, a is skipped under /d and walked in its own turn, which also
            // reaches the subfolders of a.
            if (contains(roots, orphans::canonical(sub))) continue;  // scanned as a root of its own
            // Filled by walk but not used: this is where the descent ends.
            std::vector<fs::path> deeper;
            walk(sub, found, deeper);
        }
    }

    std::set<fs::path> kept;
    std::vector<Found> out;
    for (auto& entry : found) {
        if (kept.insert(orphans::canonical(entry.path)).second) out.push_back(std::move(entry));
    }
    return out;
}

std::uint64_t dir_size(const fs::path& folder, int depth) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        auto status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        if (fs::is_regular_file(status)) {
            auto size = it->file_size(entry_ec);
            if (!entry_ec) total += size;
        } else if (fs::is_directory(status) && depth <= 3) {
            total += dir_size(it->path(), depth + 1);
        }
    }
    return total;
}

OrphanPart describe(const Found& entry) {
    OrphanPart part;
    part.path = display(entry.path);
    struct stat st {};
    bool have = ::lstat(entry.path.c_str(), &st) == 0;
    if (entry.is_dir)
        part.size = dir_size(entry.path, 0);
    else if (have)
        part.size = static_cast<std::uint64_t>(st.st_size);
    // Whole milliseconds: 12 s and 345678901 ns give 12345. A time before 1970 stays unset.
    if (have && st.st_mtim.tv_sec >= 0)
        part.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return part;
}

std::optional<Found> find_entry(std::span<const Found> fresh, std::string_view text) {
    for (const auto& e : fresh)
        if (display(e.path) == text) return e;
    // A path written another way (through a link, with "..") still names the same entry.
    const fs::path wanted = orphans::canonical(fs::path(text));
    // Both sides are resolved, because scanned paths keep the spelling of the folder they were
    // found under.
    for (const auto& e : fresh)
        if (same_path(orphans::canonical(e.path), wanted)) return e;
    return std::nullopt;
}

std::expected<void, std::string> remove_entry(const Found& entry) {
    const char* path = entry.path.c_str();
    struct stat st {};
    if (::lstat(path, &st) != 0) return std::unexpected(common::fs::error_text(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
    if (!entry.is_dir) {
        // The kind must still be the one scanned; otherwise nothing is deleted.
        if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is a folder"));
        if (::unlink(path) != 0) return std::unexpected(common::fs::error_text(errno));
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is not a folder"));
    // O_NOFOLLOW: the entry may have been swapped for a link since the lstat.
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return std::unexpected(common::fs::error_text(errno));
    // empty_folder closes dir on every path. After an error the folder remains, perhaps partly
    // emptied.
    if (int err = empty_folder(dir)) return std::unexpected(common::fs::error_text(err));
    // rmdir removes only an empty folder, so a file added meanwhile makes this fail instead of
    // being lost.
    if (::rmdir(path) != 0) return std::unexpected(common::fs::error_text(errno));
    return {};
}

}  // namespace jorv::core::orphans
