/*
 * Reads the self-test switch from the environment, prepares the folder the switch names, and
 * writes two files: a block of zeros and a JSON report. plant_orphan runs the whole chain, from
 * the value to the folder's name, to the checked and opened folder, to a file created through that
 * open descriptor. The report takes another way: it goes to the data folder it is given and does
 * not ask whether the mode is on. Both writes end in write_fd, and failures come back as text.
 */
#include "app/selftest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace jorv::app {
namespace {

namespace files = common::fs;

constexpr std::size_t kOrphanBytes = 65536;

// Takes the descriptor over from the caller's open, whose errno must still be untouched when a
// failed one arrives here. The close is checked as well, because some file systems report a write
// error only then.
std::expected<void, std::string> write_fd(files::Fd fd, std::string_view bytes) {
    if (!fd) return std::unexpected(files::os_error_text(errno));
    if (int err = files::write_all(fd.get(), bytes)) return std::unexpected(files::os_error_text(err));
    if (fd.close() != 0) return std::unexpected(files::os_error_text(errno));
    return {};
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_NOFOLLOW: a link planted under the name must not redirect the write.
    return write_fd(files::open_private(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW), bytes);
}

// The name is looked up below the open folder, not along a path. Mode 0600 applies only when the
// file is created; an existing one is emptied and keeps its mode.
std::expected<void, std::string> write_file_at(int dir, const std::string& name, std::string_view bytes) {
    auto flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    return write_fd(files::Fd(files::retry([&] { return ::openat(dir, name.c_str(), flags, 0600); })), bytes);
}

bool writable_by_others(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A folder on the way may be root's as well, and writable by others when it is sticky (/tmp): nobody else
// can then move what is ours in it. The folder itself must be the user's and no one else's to write.
bool trusted(const struct stat& st, bool last) {
    // The sticky bit does not help the last folder: the user's own at 0755 passes, at 1777 it is
    // refused, while /tmp at 1777 and owned by root passes as a folder on the way.
    if (last) return st.st_uid == ::geteuid() && !writable_by_others(st);
    return (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           (!writable_by_others(st) || (st.st_mode & S_ISVTX));
}

// Refused means that what stands there breaks an ownership or link rule; Failed means a system
// error or something that is no folder, and only then is err set.
enum class Step { Ok, Refused, Failed };

// One component below `dir`, made when missing and opened without following a link; `dir` becomes it.
Step step_into(files::Fd& dir, const std::string& name, bool last, int& err) {
    // Making comes first and an existing entry is expected, so there is no gap between looking and
    // creating. Folders on the way get 0777 less the umask, the last one 0700.
    int made = ::mkdirat(dir.get(), name.c_str(), last ? 0700 : 0777) == 0 ? 0 : errno;
    // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of failing, which lets the
    // check below see the link and refuse it.
    files::Fd next(
        files::retry([&] { return ::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st {};
    if (!next || ::fstat(next.get(), &st) != 0) {
        // A failed mkdirat explains more than the open after it: without write permission above,
        // this reports EACCES and not the ENOENT that follows from it.
        err = made && made != EEXIST ? made : errno;
        return Step::Failed;
    }
    if (S_ISLNK(st.st_mode)) return Step::Refused;
    if (!last && !S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        return Step::Failed;
    }
    if (!trusted(st, last)) return Step::Refused;
    if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        return Step::Failed;
    }
    dir = std::move(next);
    return Step::Ok;
}

}  // namespace

std::optional<std::string> selftest_value() {
    const char* v = std::getenv("JORV_SELFTEST");
    if (!v || !common::utf8::valid(v)) return std::nullopt;
    return std::string(v);
}

// With "a=1&dir=/x&b" the first item is passed over, the rest becomes "dir=/x&b", and "/x" is
// returned.
std::string selftest_folder(std::string_view value) {
    for (;;) {
        auto amp = value.find('&');
        auto item = value.substr(0, amp);
        if (item.starts_with("dir=")) return std::string(item.substr(4));
        if (amp == std::string_view::npos) return std::string(kSelftestDefaultFolder);
        value.remove_prefix(amp + 1);
    }
}

SelftestFolder prepare_selftest_folder(std::string_view folder) {
    SelftestFolder out{std::filesystem::path(folder), std::nullopt, std::nullopt};
    auto refuse = [&] {
        out.refused = "refused self-test folder " + std::string(folder);
        return out;
    };
    if (folder.empty() || !out.path.is_absolute()) return refuse();
    // Dots are resolved in the text before the walk, so no ".." is ever stepped into:
    // "/tmp/a/../b/" becomes "/tmp/b/", and the next line drops the trailing slash.
    out.path = out.path.lexically_normal();
    if (!out.path.has_filename()) out.path = out.path.parent_path();
    // Component by component from the root, each opened without following a link: whoever else may write
    // anywhere on the way could swap the folder, or the files the self-test writes and reads back.
    files::Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        out.failed = files::os_error_text(errno);
        return out;
    }
    std::vector<std::string> names;
    for (const auto& part : out.path.relative_path()) names.push_back(part.string());
    struct stat root {};
    // For "/" itself the loop below has no turns, so the root is held to the last folder's rules
    // here.
    if (names.empty() && (::fstat(dir.get(), &root) != 0 || !trusted(root, true))) return refuse();
    for (std::size_t i = 0; i < names.size(); ++i) {
        int err = 0;
        auto step = step_into(dir, names[i], i + 1 == names.size(), err);
        if (step == Step::Refused) return refuse();
        if (step == Step::Failed) {
            out.failed = files::os_error_text(err);
            return out;
        }
    }
    out.dir = std::make_shared<files::Fd>(std::move(dir));
    return out;
}

std::expected<std::filesystem::path, std::string> plant_orphan(std::string_view name) {
    auto value = selftest_value();
    if (!value) return std::unexpected(std::string("self-test only"));
    if (name.empty() || name.front() == '.' || name.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected("bad name " + std::string(name));
    auto dir = prepare_selftest_folder(selftest_folder(*value));
    if (dir.refused) return std::unexpected(*dir.refused);
    if (dir.failed) return std::unexpected(*dir.failed);
    auto file = std::string(name) + ".jorvpart";
    // dir.dir is set only when the folder was neither refused nor failed, so both returns above
    // must come before this.
    if (auto w = write_file_at(dir.dir->get(), file, std::string(kOrphanBytes, '\0')); !w)
        return std::unexpected(w.error());
    return dir.path / file;
}

std::expected<std::filesystem::path, std::string> write_selftest_report(const std::filesystem::path& data_dir,
                                                                        const nlohmann::json& report) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto path = data_dir / "selftest.json";
    auto temp = data_dir / "selftest.json.part";
    // Invalid UTF-8 in the report is replaced; with the default handler dump would throw instead.
    if (auto w =
            write_file(temp, report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        !w) {
        std::filesystem::remove(temp, ec);
        return std::unexpected(w.error());
    }
    // Both names lie in one folder, so the rename replaces an older report in one step and a
    // reader finds the old or the new one, not half of either.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Kept before the removal, which may change errno.
        int err = errno;
        std::filesystem::remove(temp, ec);
        return std::unexpected(files::os_error_text(err));
    }
    return path;
}

}  // namespace jorv::app
