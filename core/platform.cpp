/*
 * Carries out local file and process jobs with direct Linux system calls and child processes.
 * Placing a file tries a rename first and, on EXDEV, copies the source to a temporary name beside
 * the destination and renames that copy. Both renames go through one choice between replacing and
 * not replacing, and the second kind falls back from renameat2 to a hard link and then to a
 * placeholder. After a copy the source still exists: move_file removes it at once, while users of
 * place_file call remove_moved_source themselves. The antivirus and power actions build an
 * argument vector, wait for the process and turn its wait status into text.
 */
#include "core/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/fs.hpp"
#include "common/http_date.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"

namespace jorv::core::platform {
namespace {

namespace enc = common::encoding;

constexpr std::string_view kCopySuffix = ".jorvcopy";
// Matched literally, case included: "[file]" is left in the word as ordinary text.
constexpr std::string_view kPlaceholder = "[File]";

spdlog::logger& logger() {
    return common::log::get("platform");
}

// A path is handed to the system as a C string, which ends at the first NUL. Without this test,
// "a\0b" would make a call act on "a", a different file from the one named.
bool has_nul(const std::filesystem::path& p) {
    return p.native().find('\0') != std::string::npos;
}

// The engine's standard streams, default signal dispositions, none of the engine's sockets or locks.
using common::spawn::run_and_wait;

// WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first; a process ended by
// a signal counts as failed.
bool succeeded(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Copies source to a fresh `to`, with the source's permission bits and times, flushed to disk.
std::expected<void, int> copy_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
    common::fs::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(errno);
    // The mode and times are taken from the open descriptor, so they belong to the same file whose
    // bytes are read, even if the name is changed meanwhile.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
    // O_NOFOLLOW: a link planted at the copy's path must not redirect the bytes.
    common::fs::Fd out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
    if (!out) return std::unexpected(errno);
    int err = 0;
    std::vector<char> buf(1 << 20);
    // The loop ends at end of file with err still 0, or at the first read or write error. Each
    // step below runs only while err is 0, so the first error is the one returned.
    while (err == 0) {
        ssize_t n = common::fs::retry([&] { return ::read(in.get(), buf.data(), buf.size()); });
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        err = common::fs::write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    // The mode given to open is cut by the umask (0666 becomes 0644 under 022) and is ignored when
    // the file already existed. Setting it on the descriptor gives the exact bits in both cases.
    if (err == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
    // A rename keeps the file's times; so does this copy, so a move looks the same either way.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // This has to follow the last write, since writing updates the modification time. A failure
    // here is ignored: wrong times do not make the copy unusable.
    if (err == 0) ::futimens(out.get(), times);
    // The source is removed after the rename: the copy must be on disk before then.
    if (err == 0 && ::fsync(out.get()) != 0) err = errno;
    // Some file systems report a failed write only at close, so its result counts too, but it does
    // not hide an earlier error.
    if (int closed = out.close(); closed != 0 && err == 0) err = closed;
    in.reset();
    if (err != 0) return std::unexpected(err);
    return {};
}

// A full disk or a refused folder keeps its kind beside the system's words.
Failure os_failure(int err) {
    // The kind and the text both come from the same errno value, so callers must save errno before
    // any other call can change it.
    return Failure(file_error_kind(err), common::fs::os_error_text(err));
}

}  // namespace

namespace detail {

// The status is the raw value from wait, not an exit code. An exit with code 2 gives "exit status:
// 2"; a process ended by signal 9 gives "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string out = "signal: " + std::to_string(sig);
        // The abbreviation comes without its "SIG" prefix and is null for a number with no name;
        // the text then holds the number alone.
        if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) out += " (core dumped)";
        return out;
    }
    return "unknown wait status: " + std::to_string(status);
}

// The result is for messages only: run_and_wait gets the vector itself, so this quoting has no
// effect on what is run. Bytes outside printable ASCII become two hex digits each, so "é" in UTF-8
// shows as \xc3\xa9.
std::string quote_command(const std::vector<std::string>& argv) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto& word : argv) {
        if (!out.empty()) out += ' ';
        out += '"';
        // The byte must be unsigned: as a negative char, a value above 0x7F would give a negative
        // index into digits below.
        for (unsigned char c : word) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\'':
                    out += "\\'";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                default:
                    if (c >= 0x20 && c < 0x7F) {
                        out += static_cast<char>(c);
                    } else {
                        out += "\\x";
                        out += digits[c >> 4];
                        out += digits[c & 0xF];
                    }
            }
        }
        out += '"';
    }
    return out;
}

// link fails with EEXIST when the name is taken, which makes the test and the claim one step. For
// a moment both names lead to the same file; if the old one cannot be removed, the new one is
// taken back, so a failure leaves the source where it was.
int link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) == 0) return 0;
    // Saved before the cleanup, whose own call may overwrite errno. claim_then_rename does the
    // same.
    int err = errno;
    ::unlink(to.c_str());
    return err;
}

int claim_then_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat st {};
    // lstat looks at a symbolic link itself, not its target. A link to a folder therefore gets a
    // file placeholder, which matches what rename will move.
    if (::lstat(from.c_str(), &st) != 0) return errno;
    const bool folder = S_ISDIR(st.st_mode);
    // The name is taken first: what the rename replaces then is only the placeholder made here.
    if (folder) {
        // The placeholder must be of the source's kind: rename lets a folder replace only an empty
        // folder, and a non-folder only a non-folder. Both mkdir and O_EXCL fail with EEXIST when
        // the name is taken.
        if (::mkdir(to.c_str(), 0700) != 0) return errno;
    } else {
        int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return errno;
        ::close(fd);
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    int err = errno;
    if (folder)
        ::rmdir(to.c_str());
    else
        ::unlink(to.c_str());
    return err;
}

std::expected<Placed, Failure> place_file_with(const std::filesystem::path& source,
                                               const std::filesystem::path& destination, Replace replace,
                                               const Sleeper& sleep) {
    std::filesystem::path parent = destination.parent_path();
    // A bare file name has an empty parent and goes into the current folder, so there is nothing
    // to create.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(os_failure(ec.value()));
    }
    // A replacing rename swaps the destination in one step: it is never deleted first.
    auto rename_into = [replace](const std::filesystem::path& from, const std::filesystem::path& to) {
        // rename_no_replace already returns an errno value; the plain rename is brought to the
        // same form, 0 for success, so the code below treats both alike.
        if (replace == Replace::No) return rename_no_replace(from, to);
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };

    bool cross_device = false;
    // The wait grows with each failure: 200 ms, then 400, 600, 800 and 1000. EXDEV and EEXIST
    // leave the loop without waiting, since trying again cannot change them.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        int err = rename_into(source, destination);
        if (err == 0) return Placed::Renamed;
        if (err == EXDEV) {
            cross_device = true;
            break;
        }
        // Someone's file is there: waiting does not make it ours to replace.
        if (err == EEXIST) return std::unexpected(os_failure(err));
        sleep(std::chrono::milliseconds(200 * attempt));
        if (attempt == 5) return std::unexpected(os_failure(err));
    }
    if (!cross_device) return std::unexpected(os_failure(EIO));

    // The copy is written under a temporary name in the destination's own folder, so that a
    // half-written file is not seen under the final name and the closing rename stays on one file
    // system.
    std::filesystem::path temp = copy_temp_of(destination);
    if (auto copied = copy_contents(source, temp); !copied) {
        ::unlink(temp.c_str());
        return std::unexpected(os_failure(copied.error()));
    }
    // With Replace::No the destination is tested again here, because a file may have appeared
    // there during a long copy.
    if (int err = rename_into(temp, destination); err != 0) {
        // The source is still whole, so the copy is only clutter.
        ::unlink(temp.c_str());
        return std::unexpected(os_failure(err));
    }
    return Placed::Copied;
}

std::expected<void, Failure> move_file_with(const std::filesystem::path& source,
                                            const std::filesystem::path& destination, const Sleeper& sleep) {
    auto placed = place_file_with(source, destination, Replace::Yes, sleep);
    if (!placed) return std::unexpected(placed.error());
    // After a rename the source name is already gone, so only a copy leaves something to remove.
    // From here on the move counts as done, even if the removal fails.
    if (*placed == Placed::Copied) remove_moved_source(source, destination);
    return {};
}

}  // namespace detail

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
    if (has_nul(path)) return std::nullopt;
    std::filesystem::path p = path;
    // Climbs until a folder is found: for /data/new/a.bin with only /data present, /data is
    // measured. An existing file is passed over in favour of its folder. The climb ends without a
    // result when the parent is empty, as for a relative path, or equals the path, as at the root.
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            struct statvfs vfs {};
            if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
            return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
        }
        std::filesystem::path parent = p.parent_path();
        if (parent.empty() || parent == p) return std::nullopt;
        p = std::move(parent);
    }
}

std::vector<std::string> split_args(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    bool quoted = false;
    // Set by a quote, so that "" yields an empty word although current holds nothing.
    bool present = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t at = pos;
        // Decoding whole characters lets white space beyond ASCII separate words too; next moves
        // pos past the character, and the bytes from at to pos are kept as they were.
        char32_t c = common::utf8::next(text, pos);
        if (c == '"') {
            quoted = !quoted;
            present = true;
        } else if (!quoted && common::text::is_white_space(c)) {
            if (present || !current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified content, so it is emptied before the next
            // word.
            current.clear();
            present = false;
        } else {
            current.append(text.substr(at, pos - at));
        }
    }
    // Ends the last word, which has no separator after it. An unclosed quote simply runs to the
    // end: a "b c gives the words a and b c.
    if (present || !current.empty()) words.push_back(std::move(current));
    return words;
}

std::expected<void, std::string> power_action(WhenDoneAction action, bool force) {
    std::vector<std::string> argv;
    switch (action) {
        case WhenDoneAction::None:
        case WhenDoneAction::Exit:
            return {};
        case WhenDoneAction::Shutdown:
            argv = {"systemctl", "poweroff"};
            // Only shutdown makes use of force; sleep and hibernate run the same command either
            // way.
            if (force) argv.emplace_back("--ignore-inhibitors");
            break;
        case WhenDoneAction::Sleep:
            argv = {"systemctl", "suspend"};
            break;
        case WhenDoneAction::Hibernate:
            argv = {"systemctl", "hibernate"};
            break;
    }
    auto status = run_and_wait(argv);
    if (!status) return std::unexpected(common::fs::os_error_text(status.error()));
    if (!succeeded(*status)) {
        return std::unexpected(detail::quote_command(argv) + " exited with " +
                               detail::describe_wait_status(*status));
    }
    return {};
}

std::vector<std::string> antivirus_argv(std::string_view args, const std::filesystem::path& file) {
    std::string path = file.native();
    // A path that starts with a dash would read as an option.
    if (path.starts_with('-')) path.insert(0, "./");
    std::vector<std::string> words = split_args(args);
    bool placed = false;
    for (auto& word : words) {
        // The search goes on after the inserted path, so a file whose own name contains "[File]"
        // is not expanded again, which would loop forever. With the path /a b, the word
        // --in=[File] becomes --in=/a b, still one argument.
        for (std::size_t at = word.find(kPlaceholder); at != std::string::npos;
             at = word.find(kPlaceholder, at + path.size())) {
            word.replace(at, kPlaceholder.size(), path);
            placed = true;
        }
    }
    if (!placed) words.push_back(path);
    return words;
}

std::expected<void, std::string> run_antivirus(std::string_view program, std::string_view args,
                                               const std::filesystem::path& file) {
    // The program is trimmed but not split: a program path with spaces in it stays one word.
    std::vector<std::string> argv{std::string(common::text::trim_white_space(program))};
    for (auto& word : antivirus_argv(args, file)) argv.push_back(std::move(word));
    auto status = run_and_wait(argv);
    if (!status)
        return std::unexpected("cannot start the antivirus program: " +
                               common::fs::os_error_text(status.error()));
    if (!succeeded(*status)) {
        return std::unexpected("the antivirus program exited with " + detail::describe_wait_status(*status));
    }
    return {};
}

std::string quarantine_value(std::int64_t unix_seconds, std::string_view id_hex) {
    char secs[32];
    // A time before 1970 is written as 0, since a negative number cast to unsigned would print as
    // a huge one. For example, 255 seconds and the id "ab1" give "0081;ff;Jorv;AB1".
    std::snprintf(secs, sizeof secs, "%llx",
                  static_cast<unsigned long long>(unix_seconds < 0 ? 0 : unix_seconds));
    std::string id(id_hex);
    for (char& c : id) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return "0081;" + std::string(secs) + ";Jorv;" + id;
}

void mark_downloaded(const std::filesystem::path& path, std::string_view origin_url,
                     std::optional<std::string_view> referrer_url) {
    if (has_nul(path)) return;
    auto set = [&](const char* name, std::string_view address) {
        auto url = common::url::parse(address);
        // An address that cannot be parsed loses only its own attribute; the other one is still
        // tried.
        if (!url) return;
        auto clean = common::url::without_credentials(*url);
        // ENOTSUP (no user attributes on this file system) and every other failure are left alone.
        ::setxattr(path.c_str(), name, clean.data(), clean.size(), 0);
    };
    set("user.xdg.origin.url", origin_url);
    if (referrer_url && !referrer_url->empty()) set("user.xdg.referrer.url", *referrer_url);
}

std::filesystem::path copy_temp_of(const std::filesystem::path& destination) {
    std::filesystem::path temp = destination;
    temp += kCopySuffix;
    return temp;
}

void remove_moved_source(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // A source that is already gone (ENOENT) is the wanted result, so it is not logged.
    if (::unlink(source.c_str()) != 0 && errno != ENOENT) {
        // The file is complete in its place; a stale source must not turn the move into a failure.
        logger().warn("moved {} by copying, but could not remove the original: {}", destination.string(),
                      common::fs::os_error_text(errno));
    }
}

std::expected<Placed, Failure> place_file(const std::filesystem::path& source,
                                          const std::filesystem::path& destination, Replace replace) {
    return detail::place_file_with(source, destination, replace,
                                   [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    // These three errors mean that the kernel or file system cannot do the flagged rename. Any
    // other one, EEXIST included, is a real answer and must not lead to another attempt.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    err = detail::link_no_replace(from, to);
    // Folders and file systems without hard links.
    if (err != EPERM && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) return err;
    return detail::claim_then_rename(from, to);
}

std::expected<void, Failure> move_file(const std::filesystem::path& source,
                                       const std::filesystem::path& destination) {
    return detail::move_file_with(source, destination,
                                  [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

void set_mtime(const std::filesystem::path& path, std::string_view http_date) {
    auto when = common::parse_http_date(http_date);
    if (!when || has_nul(path)) return;
    // Opening for writing is the test that the file may be changed; O_NONBLOCK keeps a FIFO from hanging us.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    timespec times[2]{};
    // Leaves the access time alone; only the modification time is set, to whole seconds, as its
    // nanoseconds stay zero.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(when->time_since_epoch().count());
    ::futimens(fd, times);
    ::close(fd);
}

}  // namespace jorv::core::platform
