/*
 * Supplies random hex strings and works out where downloads go. Both random paths fill a byte
 * buffer and end in the same hex conversion, but differ on failure: random_hex_with turns to the
 * clock and still answers, while random_token returns an error. The folder search is split in two:
 * downloads_dir reads the environment, the user database and the config file, then passes plain
 * strings to downloads_dir_from, which decides without touching the system.
 */
#include "core/util.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace jorv::core::util {
namespace detail {

// The entropy source and the time are passed in, so both the normal and the fallback result can be
// produced at will.
std::string random_hex_with(std::size_t n, const EntropyFn& entropy, std::int64_t now) {
    std::vector<unsigned char> buf(n, 0);
    bool ok = true;
    // getentropy gives at most 256 bytes a call.
    for (std::size_t off = 0; off < n && ok; off += 256) {
        ok = entropy(std::span(buf).subspan(off, std::min<std::size_t>(256, n - off)));
    }
    // One failed piece discards the pieces already read: the whole buffer is written anew. With n
    // = 2 and now = 0x0102 the bytes are 0x00 ^ 0x02 and 0x1f ^ 0x01, giving "021e". A negative
    // time counts as 0.
    if (!ok) {
        auto t = static_cast<std::uint64_t>(now < 0 ? 0 : now);
        for (std::size_t i = 0; i < n; ++i) {
            auto clock_byte = static_cast<unsigned char>(t >> (8 * (i % 8)));
            buf[i] = static_cast<unsigned char>((i * 31) % 256) ^ clock_byte;
        }
    }
    return common::text::to_hex(buf);
}

// The first usable line wins. An unusable one is skipped rather than ending the search, so a later
// line can still count.
std::filesystem::path downloads_dir_from(const std::string& home, const std::string& user_dirs) {
    // user-dirs.dirs lines look like: XDG_DOWNLOAD_DIR="$HOME/Downloads"
    std::istringstream in(user_dirs);
    std::string line;
    while (std::getline(in, line)) {
        static constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (!line.starts_with(key)) continue;
        std::string v = line.substr(key.size());
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size())
                out += v[++i];
            else
                out += v[i];
        }
        // With home "/home/u", "$HOME/Downloads" becomes "/home/u/Downloads". Without a home the
        // line cannot be resolved.
        if (out.starts_with("$HOME")) {
            if (home.empty()) continue;
            out = home + out.substr(5);
        }
        // A download folder that is the home itself means "not configured" to the XDG tools.
        while (out.size() > 1 && out.back() == '/') out.pop_back();
        std::string home_trimmed = home;
        while (home_trimmed.size() > 1 && home_trimmed.back() == '/') home_trimmed.pop_back();
        if (out.empty() || out.front() != '/' || out == home_trimmed) continue;
        return std::filesystem::path(out);
    }
    if (!home.empty()) return std::filesystem::path(home) / "Downloads";
    return std::filesystem::path(".") / "Downloads";
}

}  // namespace detail

std::string random_hex(std::size_t n) {
    return detail::random_hex_with(
        n, [](std::span<unsigned char> piece) { return ::getentropy(piece.data(), piece.size()) == 0; },
        common::fs::now_ms());
}

std::expected<std::string, std::string> random_token(std::size_t n) {
    std::vector<unsigned char> buf(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = common::fs::retry([&] { return ::getrandom(buf.data() + got, n - got, 0); });
        if (r < 0) break;
        got += static_cast<std::size_t>(r);
    }
    // Bytes already delivered by getrandom are kept; the device only supplies the rest.
    if (got < n) {
        common::fs::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected("no source of randomness is available");
        while (got < n) {
            ssize_t r = common::fs::retry([&] { return ::read(fd.get(), buf.data() + got, n - got); });
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (got < n) return std::unexpected("no source of randomness is available");
    }
    return common::text::to_hex(buf);
}

std::filesystem::path downloads_dir() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    }
    std::string user_dirs;
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config. An unreadable file leaves the
    // text empty, which leads to the Downloads default.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
        config = x;
    else if (!home.empty())
        config = std::filesystem::path(home) / ".config";
    if (!config.empty()) {
        std::ifstream f(config / "user-dirs.dirs");
        if (f) user_dirs.assign(std::istreambuf_iterator<char>(f), {});
    }
    return detail::downloads_dir_from(home, user_dirs);
}

}  // namespace jorv::core::util
