#pragma once
// The engine's actions on the local machine (Linux): free space, moving a finished file into place,
// marking it as downloaded, the server's modification time, the antivirus run and the power actions.
// Every function blocks; callers on the runtime run them as blocking jobs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace jorv::core::platform {

// Bytes available to an unprivileged user on the file system holding `path`, measured at the nearest
// existing folder at or above it; none when nothing can be measured.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Splits an argument line into words: white space separates, double quotes group (and may stand inside
// a word), there are no escapes; "" is an empty argument.
std::vector<std::string> split_args(std::string_view text);

// Runs the command of a queue's when-done action and waits for it; none and exit succeed at once.
std::expected<void, std::string> power_action(WhenDoneAction action, bool force);

// The argument vector the antivirus program gets: the configured line split into words first, then
// "[File]" replaced inside each word, so that the path is always exactly one argument whatever it
// holds; without a placeholder the path is appended as an argument of its own.
std::vector<std::string> antivirus_argv(std::string_view args, const std::filesystem::path& file);

// Runs the antivirus program on a finished file and waits for it; its exit status is its verdict.
std::expected<void, std::string> run_antivirus(std::string_view program, std::string_view args,
                                               const std::filesystem::path& file);

// The quarantine value of a downloaded file as the desktop of the original platform writes it:
// "0081;<seconds in hex>;Jorv;<id in upper case>".
std::string quarantine_value(std::int64_t unix_seconds, std::string_view id_hex);

// Marks a finished file as downloaded: the freedesktop attributes user.xdg.origin.url (the address
// without user name or password) and, when known, user.xdg.referrer.url. File systems without user
// attributes, and every other failure, are skipped silently.
void mark_downloaded(const std::filesystem::path& path, std::string_view origin_url,
                     std::optional<std::string_view> referrer_url);

// Moves a finished file into place: rename, retried on passing failures; across volumes a copy to
// "<destination>.jorvcopy" renamed over the destination. An existing destination is replaced, never
// deleted first. The error text is the system's, as "<description> (os error <n>)", and a full disk or a
// refused folder is of its kind.
std::expected<void, Failure> move_file(const std::filesystem::path& source,
                                       const std::filesystem::path& destination);

// Whether placing a file may replace one already at its destination: only when the caller was told of it
// and said so (a confirmed save dialog, the overwrite setting, a download replacing its own file).
enum class Replace { No, Yes };

// Renames `from` to `to` unless something is at `to`, which is never replaced: 0, or the error (EEXIST
// when something is there). File systems without RENAME_NOREPLACE get a hard link, and without links a
// placeholder made with O_EXCL (a folder with mkdir) that the rename then takes.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// How place_file put the file at its destination.
enum class Placed {
    Renamed,  // the source is gone: it is the destination now
    Copied,   // across volumes: the destination is a whole copy, and the source is still there
};

// move_file without its last step: across volumes the source stays until the caller has recorded the new
// place and calls remove_moved_source, so that a kill in between leaves a whole file where the record
// points. With Replace::No a file at the destination fails the move ("File exists") and stays as it was.
std::expected<Placed, Failure> place_file(const std::filesystem::path& source,
                                          const std::filesystem::path& destination, Replace replace);
void remove_moved_source(const std::filesystem::path& source, const std::filesystem::path& destination);
// The temporary name a copy across volumes is written under: "<destination>.jorvcopy".
std::filesystem::path copy_temp_of(const std::filesystem::path& destination);

// Sets a file's modification time from a Last-Modified value; every failure is ignored.
void set_mtime(const std::filesystem::path& path, std::string_view http_date);

namespace detail {
using Sleeper = std::function<void(std::chrono::milliseconds)>;
std::expected<Placed, Failure> place_file_with(const std::filesystem::path& source,
                                               const std::filesystem::path& destination, Replace replace,
                                               const Sleeper& sleep);
// The two ways rename_no_replace takes where the file system has no RENAME_NOREPLACE.
int link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
int claim_then_rename(const std::filesystem::path& from, const std::filesystem::path& to);
// move_file with the waits between failed renames handed to `sleep`.
std::expected<void, Failure> move_file_with(const std::filesystem::path& source,
                                            const std::filesystem::path& destination, const Sleeper& sleep);
// How a process ended, written "exit status: N" or "signal: N (SIGNAME)".
std::string describe_wait_status(int status);
// A command as each word in double quotes, with the escapes that make it readable in one line.
std::string quote_command(const std::vector<std::string>& argv);
}  // namespace detail

}  // namespace jorv::core::platform
