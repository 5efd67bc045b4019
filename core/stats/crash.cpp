/*
 * Turns a crash into a small JSON record in the "crashes" folder and reads such records back. An
 * ordinary failure goes through redaction and length limits before it is written; a fatal signal
 * is written from preset buffers with plain system calls. Both need usage-stats.json to exist,
 * stop at the same record limit and write under a temporary name before renaming. The preparation
 * step must run first: it fills the shared signal buffers and the process name that thread names
 * are compared with. Reading checks the limits again, so a record outside them is refused.
 */
#include "core/stats/crash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <typeinfo>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/stats/stats.hpp"

namespace jorv::core::crash {
namespace {

auto& log() {
    return common::log::get("stats");
}

constexpr std::string_view kNoMessage = "a failure without a message";
// In place of a message that named something of the user's: a leftover of it could still say who.
constexpr std::string_view kLeftOut = "message left out: it named a file, an address or a secret";
// The marks redact and path_label can leave behind. A mark that redact starts to write must be
// listed here too, or is_safe_text will not notice it.
constexpr std::string_view kPlaceholders[] = {"<path>", "<url>", "<email>", "<ip>", "<secret>", "<redacted>"};
// One character but three bytes in UTF-8; cut_chars counts it as one.
constexpr std::string_view kEllipsis = "\u2026";

// The source-file extensions of this tree, for the redaction pattern and path labels.
#define JORV_SOURCE_EXT R"((?:cpp|hpp|h))"
#define JORV_STOP R"(\s'"`<>)"

// One alternative per group, in the order the first match at a position wins.
enum Group {
    // These values are the capture group numbers of pattern(). A capturing group added or moved
    // there must be added or moved here as well; groups written (?:...) do not count.
    Secret = 1,
    SecretKey,
    SecretSep,
    Url,
    Email,
    Path,
    PathLead,
    PathBody,
    Backslash,
    Source,
    Ip,
    Host,
    // The last group's number, so the match array needs Groups + 1 slots, with slot 0 for the
    // whole match.
    Groups = Host
};

// The order of the alternatives matters where two fit at the same position. A source name such as
// "stats.cpp" also has the shape of a host name, and is kept only because the source alternative
// stands before the host one.
const RE2& pattern() {
    static const RE2 re(
        "(?i)"
        R"((\b(authorization|cookie|password|token|secret)(\s*[:=]\s*)(?:(?:bearer|basic)\s+)?[^\s,;'"&]+))"
        R"(|(\b[a-z][a-z0-9+.\-]*://[^\s)\]'"`<>]*))"
        R"(|([a-z0-9._%+\-]+@[a-z0-9\-]+(?:\.[a-z0-9\-]+)+))"
        R"(|((^|[\s(\['"`=,;:{<])((?:[a-z]:[\\/]|\\\\|~[\\/]|/)[^\s'"`<>|)\]},;]*)))"
        R"(|([^\s'"`<>|()\[\]{},;]*\\[^\s'"`<>|()\[\]{},;]*))"
        R"(|(\b[\w.\-]+(?:/[\w.\-]+)*\.)" JORV_SOURCE_EXT R"(\b(?::\d+){0,2}))"
        R"(|(\b\d{1,3}(?:\.\d{1,3}){3}\b|\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b))"
        R"(|(\b(?:[a-z0-9](?:[a-z0-9\-]*[a-z0-9])?\.)+[a-z][a-z0-9\-]{1,23}\b))");
    return re;
}

const RE2& source_reference() {
    static const RE2 re("(?s)(.*\\." JORV_SOURCE_EXT ")((?::[0-9]+){0,2})");
    return re;
}

// Only a source file keeps its name. "/home/u/core/stats/crash.cpp:12:" loses its last colon,
// splits into the file and ":12", and becomes "core/stats/crash.cpp:12". A path that is not a
// source file becomes "<path>".
std::string path_label(std::string_view path) {
    while (!path.empty() && (path.back() == ':' || path.back() == '.')) path.remove_suffix(1);
    std::string file, parts;
    if (!RE2::FullMatch(path, source_reference(), &file, &parts)) return "<path>";
    auto normal = normalize_file(file);
    // normalize_file keeps the bare file name behind "<path>/" for a folder it does not know; here
    // that name is dropped as well.
    if (normal.starts_with("<path>")) return "<path>";
    return normal + parts;
}

// Control characters (C0, DEL, C1) become spaces.
std::string without_controls(std::string_view text) {
    auto s = common::utf8::lossy(text);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) {
            // C1 controls take two bytes in UTF-8, 0xc2 and then 0x80 to 0x9f. Both become a
            // single space, so the second byte is skipped.
            out += ' ';
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            out += ' ';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Joins the non-empty pieces between spaces, which also trims both ends: "  a  b " becomes "a b".
std::string single_spaces(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto sp = text.find(' ', i);
        auto piece = text.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
        if (!piece.empty()) {
            if (!out.empty()) out += ' ';
            out += piece;
        }
        if (sp == std::string_view::npos) break;
        i = sp + 1;
    }
    return out;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "é" is one character.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// A thread nobody named carries the process's name (Linux gives every thread one): that counts as none.
char g_process_name[17] = {};

std::optional<std::string> current_thread_name() {
    // On Linux the first thread's id equals the process id.
    if (::gettid() == ::getpid()) return std::string("main");
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !*name) return std::nullopt;
    if (std::strcmp(name, g_process_name) == 0) return std::nullopt;
    return std::string(name);
}

bool is_version(std::string_view v) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
        if (i == start) return false;
        ++groups;
        if (i == v.size()) break;
        if (v[i] != '.') return false;
        ++i;
    }
    return groups == 2 || groups == 3;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The type of the exception being handled, as the sources spell it.
std::string current_exception_type() {
    // Gives a type only while an exception is being handled, so callers must be inside a catch
    // block.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "an unknown exception";
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string out = status == 0 && readable ? readable : type->name();
    // The demangled name is allocated with malloc and belongs to the caller; free accepts the null
    // of a failed demangling.
    std::free(readable);
    return out;
}

}  // namespace

// Rethrows the exception to learn its type. The text of what() is not used, since a
// filesystem_error, for one, puts its paths there.
std::string exception_message(std::exception_ptr failure) {
    if (!failure) return "terminate called without an exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        // The code's text comes from the library's own table.
        return current_exception_type() + ": " + e.code().message();
    } catch (...) {
        return current_exception_type();
    }
}

// True only for text that redact returns unchanged and that holds no placeholder. As redact also
// squeezes spaces, "a  b" fails.
bool is_safe_text(std::string_view text) {
    for (auto mark : kPlaceholders)
        if (text.find(mark) != std::string_view::npos) return false;
    return redact(text) == text;
}

// The result has at most n characters, the ellipsis included. With n = 4, "abcdef" becomes "abc…"
// when the start is kept and "…def" when the end is.
std::string cut_chars(std::string_view text, std::size_t n, bool keep_start) {
    auto count = char_count(text);
    if (count <= n) return std::string(text);
    if (n == 0) return {};
    std::size_t keep = n - 1;
    if (keep_start) {
        std::size_t seen = 0, i = 0;
        for (; i < text.size(); ++i) {
            // Stops only at the first byte of a character, so a multi-byte one is not split.
            if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
                if (seen == keep) break;
                ++seen;
            }
        }
        return std::string(text.substr(0, i)) + std::string(kEllipsis);
    }
    std::size_t skip = count - keep, seen = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            if (seen == skip) break;
            ++seen;
        }
    }
    return std::string(kEllipsis) + std::string(text.substr(i));
}

std::string redact(std::string_view text) {
    const RE2& re = pattern();
    // Without a working pattern nothing can be recognised, so the whole text is withheld.
    if (!re.ok()) return "<redacted>";
    // The match pieces point into this string and offsets are computed from its data; it must not
    // change until the loop ends.
    auto s = without_controls(text);
    re2::StringPiece input(s);
    re2::StringPiece m[Groups + 1];
    std::string out;
    std::size_t pos = 0;
    // The full text is passed with a position, not a shortened copy, so that \b can still see the
    // character before pos.
    while (pos <= s.size() && re.Match(input, pos, s.size(), RE2::UNANCHORED, m, Groups + 1)) {
        auto start = static_cast<std::size_t>(m[0].data() - s.data());
        out.append(s, pos, start - pos);
        // A group that took no part in the match has null data, which tells the alternatives
        // apart. For a secret the key and separator stay: "token=abc" becomes "token=<secret>".
        if (m[Secret].data()) {
            out.append(m[SecretKey].data(), m[SecretKey].size());
            out.append(m[SecretSep].data(), m[SecretSep].size());
            out += "<secret>";
        } else if (m[Url].data() || m[Host].data()) {
            out += "<url>";
        } else if (m[Email].data()) {
            out += "<email>";
        } else if (m[Path].data()) {
            // The match includes the character before the path, so it is written back: "open
            // /home/u/a.txt failed" becomes "open <path> failed".
            out.append(m[PathLead].data(), m[PathLead].size());
            out += path_label(std::string_view(m[PathBody].data(), m[PathBody].size()));
        } else if (m[Backslash].data()) {
            out += path_label(std::string_view(m[Backslash].data(), m[Backslash].size()));
        } else if (m[Ip].data()) {
            out += "<ip>";
        } else {
            // Only the source alternative gets here; "core/a.cpp:12" is copied as it stands.
            out.append(m[0].data(), m[0].size());
        }
        auto end = start + m[0].size();
        if (end == start) {
            // Never loops on an empty match: the character is copied and the scan goes on after it.
            if (start < s.size()) out += s[start];
            end = start + 1;
        }
        pos = end;
    }
    if (pos < s.size()) out.append(s, pos);
    return single_spaces(out);
}

// Shortens a source path to the part that does not depend on the machine it was built on.
std::string normalize_file(std::string_view raw) {
    std::string path(raw);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view p(path);
    // The C++ library's own headers: from the library's folder on.
    constexpr std::string_view kStdLib = "/include/c++/";
    // "/usr/include/c++/13/bits/x.h" becomes "13/bits/x.h". The length check keeps a path that
    // ends at the folder from becoming empty.
    if (auto at = p.find(kStdLib); at != std::string_view::npos && at + kStdLib.size() < p.size())
        return std::string(p.substr(at + kStdLib.size()));
    const bool absolute = p.starts_with('/') || (p.size() > 1 && p[1] == ':');
    if (!absolute) {
        // The compiler names our sources relative to the build folder ("../core/…").
        while (p.starts_with("../") || p.starts_with("./")) p.remove_prefix(p.find('/') + 1);
        return std::string(p);
    }
    // The earliest marker wins, so "/home/u/core/media/x.cpp" gives "core/media/x.cpp". "/app/" is
    // tried only when no other marker is found, and best + 1 drops the leading slash.
    std::size_t best = std::string_view::npos;
    for (std::string_view marker : {"/core/", "/media/", "/grabber/", "/common/"})
        if (auto at = p.find(marker);
            at != std::string_view::npos && (best == std::string_view::npos || at < best))
            best = at;
    if (best == std::string_view::npos) best = p.find("/app/");
    if (best != std::string_view::npos) return std::string(p.substr(best + 1));
    auto slash = p.find_last_of('/');
    // With no known folder only the file name stays: "/opt/x/y.cpp" becomes "<path>/y.cpp".
    return "<path>/" + std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

PendingCrash crash_from_panic(std::string_view message, const std::optional<SourceLocation>& location,
                              const std::optional<std::string>& thread, std::string_view version,
                              std::int64_t at) {
    PendingCrash p;
    p.app = std::string(version);
    p.crash.kind = "panic";
    // Redaction comes before the cut, because a name or address cut in half might no longer match
    // the pattern.
    p.crash.message = cut_chars(redact(message), 300, true);
    // A single placeholder is enough to replace the whole message: "open <path> failed" is stored
    // as kLeftOut.
    if (!is_safe_text(p.crash.message)) p.crash.message = std::string(kLeftOut);
    // A long location loses its beginning, as the line and column stand at the end.
    if (location)
        p.crash.location = cut_chars(normalize_file(location->file) + ":" + std::to_string(location->line) +
                                         ":" + std::to_string(location->column),
                                     200, false);
    else
        p.crash.location = "unknown";
    if (thread) p.crash.thread = cut_chars(redact(*thread), 40, true);
    // The thread is never left empty, because read_pending refuses a record whose thread has no
    // characters.
    if (p.crash.thread.empty() || !is_safe_text(p.crash.thread)) p.crash.thread = "unnamed";
    p.crash.at = at;
    return p;
}

// An unfinished "x.json.tmp" has the extension ".tmp" and is passed over. A missing folder gives
// an empty list. Names start with the time in seconds, so sorting puts older records first while
// the times have equally many digits.
std::vector<std::filesystem::path> pending(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

bool write_pending(const std::filesystem::path& dir, const PendingCrash& record) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    ::chmod(dir.c_str(), 0700);
    // At the limit the new record is dropped and the older ones stay.
    if (pending(dir).size() >= kMaxRecords) return false;
    unsigned char b[4];
    std::string suffix;
    // The suffix keeps two crashes in the same second apart. GRND_NONBLOCK avoids waiting for the
    // kernel's random pool; if no bytes come, the process id is used.
    if (::getrandom(b, sizeof b, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof b)) {
        suffix = common::text::to_hex(b);
    } else {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(::getpid()));
        suffix = hex;
    }
    auto name = std::to_string(record.crash.at) + "-" + suffix;
    auto final_path = dir / (name + ".json");
    auto tmp = dir / (name + ".json.tmp");
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link.
    auto fd = common::fs::open_private(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!fd) return false;
    bool ok = common::fs::write_all(fd.get(), common::json::write(record)) == 0;
    fd.reset();
    // Renaming inside one folder swaps the name in one step, so pending() lists the record only
    // once it has been written in full. After a failure the temporary file is removed.
    if (ok) ok = ::rename(tmp.c_str(), final_path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

std::optional<PendingCrash> read_pending(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto read = common::json::read<PendingCrash>(*text);
    if (!read) return std::nullopt;
    const auto& c = read->crash;
    // These limits mirror crash_from_panic: 300 characters for the message, 200 for the location
    // and 40 for the thread. Raising one there without raising it here makes the longer records
    // unreadable.
    if (!is_version(read->app) || c.kind != "panic" || char_count(c.message) > 300) return std::nullopt;
    auto loc = char_count(c.location), thread = char_count(c.thread);
    if (loc < 1 || loc > 200 || thread < 1 || thread > 40 || c.at < 1) return std::nullopt;
    // A record left by an older version may hold what remained of a name after redaction.
    if (!is_safe_text(c.message) || !is_safe_text(c.thread)) return std::nullopt;
    return std::move(*read);
}

void clear(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return;
    // The folder goes along with its records; write_pending creates it again when needed.
    std::filesystem::remove_all(dir, ec);
    if (ec)
        log().warn("usage statistics: cannot delete {}: {}", dir.string(), ec.message());
    else
        log().info("usage statistics off: pending crash reports deleted");
}

void record_panic(const std::filesystem::path& app_dir, std::string_view version, const Failure& failure) {
    try {
        if (stats::blocked()) return;
        std::error_code ec;
        // The settings file is the switch: without it no record is made.
        if (!std::filesystem::exists(app_dir / "usage-stats.json", ec)) return;
        auto at = static_cast<std::int64_t>(std::time(nullptr));
        // time() returns -1 on failure, and read_pending refuses a time below 1.
        if (at <= 0) return;
        auto record = crash_from_panic(failure.message ? *failure.message : kNoMessage, failure.location,
                                       current_thread_name(), version, at);
        write_pending(app_dir / "crashes", record);
    } catch (...) {
        // A failure while the program fails raises nothing more.
    }
}

// ---- the fatal-signal record ----------------------------------------------------------------------------

namespace {

// Everything record_signal needs from outside is copied here beforehand, so it builds no paths or
// strings on the heap while the process is failing.
struct SignalRecord {
    bool ready = false;
    char dir[3072];
    char stats_file[3072];
    char version[64];
};
SignalRecord g_signal;

// Appends text at position at and returns the new end, so calls can be chained. Text that does not
// fit is cut, and the result is zero-terminated; at must be below cap on entry.
std::size_t put(char* out, std::size_t at, std::size_t cap, const char* text) {
    while (*text && at + 1 < cap) out[at++] = *text++;
    out[at] = 0;
    return at;
}

// Collects digits from the lowest up, pads with zeros to width, then writes them in reverse. 31 in
// base 16 with width 8 gives "0000001f"; zero still gives one digit.
std::size_t put_number(char* out, std::size_t at, std::size_t cap, unsigned long long v, int base,
                       int width) {
    char digits[24];
    int n = 0;
    do {
        int d = static_cast<int>(v % static_cast<unsigned>(base));
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= static_cast<unsigned>(base);
    } while (v && n < 23);
    while (n < width && n < 23) digits[n++] = '0';
    while (n > 0 && at + 1 < cap) out[at++] = digits[--n];
    out[at] = 0;
    return at;
}

// Reads the folder through the raw system call into a stack buffer, because opendir would
// allocate. A folder that cannot be opened counts as 0.
int count_records(const char* dir) noexcept {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int count = 0;
    alignas(8) char buf[4096];
    while (true) {
        long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<dirent64*>(buf + off);
            std::size_t len = std::strlen(d->d_name);
            // Like the extension test in pending(), this does not count a file named just ".json".
            if (len > 5 && std::memcmp(d->d_name + len - 5, ".json", 5) == 0) ++count;
            // Entries differ in length, so each one tells where the next begins.
            off += d->d_reclen;
        }
    }
    ::close(fd);
    return count;
}

}  // namespace

// Call this from a thread that still carries the process's name, since the name is read from the
// calling thread.
void prepare_signal_record(const std::filesystem::path& app_dir, std::string_view version) {
    // Stays off until all the copies below are done; after an early return record_signal does
    // nothing.
    g_signal.ready = false;
    ::prctl(PR_GET_NAME, g_process_name, 0, 0, 0);
    if (stats::blocked() || !is_version(version)) return;
    auto dir = (app_dir / "crashes").string();
    auto stats_file = (app_dir / "usage-stats.json").string();
    // A path that is too long is refused, not cut, because a cut path would name another place.
    // ">=" leaves room for the closing zero.
    if (dir.size() >= sizeof g_signal.dir || stats_file.size() >= sizeof g_signal.stats_file ||
        version.size() >= sizeof g_signal.version)
        return;
    std::memcpy(g_signal.dir, dir.c_str(), dir.size() + 1);
    std::memcpy(g_signal.stats_file, stats_file.c_str(), stats_file.size() + 1);
    std::memcpy(g_signal.version, version.data(), version.size());
    // A string_view need not end in a zero, so one is added.
    g_signal.version[version.size()] = 0;
    g_signal.ready = true;
}

// Works with system calls, stack buffers and the put helpers alone. signal_name goes into the JSON
// unescaped, so it must hold no quotes, backslashes or control characters.
void record_signal(const char* signal_name) noexcept {
    if (!g_signal.ready || ::access(g_signal.stats_file, F_OK) != 0) return;
    ::mkdir(g_signal.dir, 0700);
    if (count_records(g_signal.dir) >= static_cast<int>(kMaxRecords)) return;
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec <= 0) return;
    unsigned char rnd[4];
    // The process id stands in when no random bytes can be had, as in write_pending.
    unsigned long long tag = static_cast<unsigned>(::getpid());
    if (::syscall(SYS_getrandom, rnd, sizeof rnd, GRND_NONBLOCK) == static_cast<long>(sizeof rnd))
        tag = (static_cast<unsigned long long>(rnd[0]) << 24) | (rnd[1] << 16) | (rnd[2] << 8) | rnd[3];
    // The thread's own name, kept to letters, digits, "-" and "_" (no redaction here).
    char thread[17] = {};
    if (::syscall(SYS_gettid) == ::getpid()) {
        put(thread, 0, sizeof thread, "main");
    } else {
        char raw[17] = {};
        ::prctl(PR_GET_NAME, raw, 0, 0, 0);
        std::size_t k = 0;
        // Dropping other characters also means the name needs no JSON escaping: "io worker#2"
        // becomes "ioworker2".
        for (std::size_t i = 0; raw[i] && k + 1 < sizeof thread; ++i) {
            char c = raw[i];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_')
                thread[k++] = c;
        }
        // The unfiltered name is compared, because g_process_name was not filtered either.
        if (k == 0 || std::strcmp(raw, g_process_name) == 0) put(thread, 0, sizeof thread, "unnamed");
    }
    // The folder takes at most 3071 bytes, and the slash, time, dash, tag and both endings add
    // fewer than 40, so the paths fit uncut.
    char path[3200], tmp[3200], body[512];
    std::size_t n = put(path, 0, sizeof path, g_signal.dir);
    n = put(path, n, sizeof path, "/");
    n = put_number(path, n, sizeof path, static_cast<unsigned long long>(now.tv_sec), 10, 1);
    n = put(path, n, sizeof path, "-");
    n = put_number(path, n, sizeof path, tag, 16, 8);
    n = put(path, n, sizeof path, ".json");
    std::size_t t = put(tmp, 0, sizeof tmp, path);
    put(tmp, t, sizeof tmp, ".tmp");
    // The keys must match what read_pending parses and checks: kind "panic", a location and thread
    // that are not empty, and a time of at least 1.
    std::size_t b = put(body, 0, sizeof body, "{\"app\":\"");
    b = put(body, b, sizeof body, g_signal.version);
    b = put(body, b, sizeof body, "\",\"crash\":{\"kind\":\"panic\",\"message\":\"fatal signal ");
    b = put(body, b, sizeof body, signal_name);
    b = put(body, b, sizeof body, "\",\"location\":\"unknown\",\"thread\":\"");
    b = put(body, b, sizeof body, thread);
    b = put(body, b, sizeof body, "\",\"at\":");
    b = put_number(body, b, sizeof body, static_cast<unsigned long long>(now.tv_sec), 10, 1);
    b = put(body, b, sizeof body, "}}");
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (std::size_t done = 0; done < b;) {
        ssize_t w = ::write(fd, body + done, b - done);
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    // The final name appears only after a complete write; otherwise the temporary file is deleted.
    if (!ok || ::rename(tmp, path) != 0) ::unlink(tmp);
}

}  // namespace jorv::core::crash
