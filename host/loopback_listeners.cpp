#include "host/loopback_listeners.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>

#include "common/fs.hpp"

namespace jorv::host {

namespace {

constexpr unsigned kListen = 0x0A;

template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The kernel prints an address as 32-bit words in hex, each in the host's byte order: written back to
// memory as they are, they give the address's bytes in network order.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
    if (hex.empty() || hex.size() % 8 != 0) return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t at = 0; at < hex.size(); at += 8) {
        auto word = parse_number<std::uint32_t>(hex.substr(at, 8), 16);
        if (!word) return std::nullopt;
        unsigned char four[4];
        std::memcpy(four, &*word, 4);
        bytes.insert(bytes.end(), four, four + 4);
    }
    return bytes;
}

bool takes_loopback(const std::vector<unsigned char>& a, TableFamily family) {
    if (family == TableFamily::V4) {
        static constexpr std::array<unsigned char, 4> any{0, 0, 0, 0}, loopback{127, 0, 0, 1};
        return std::equal(a.begin(), a.end(), any.begin()) ||
               std::equal(a.begin(), a.end(), loopback.begin());
    }
    // "::", and the IPv4-mapped forms of 127.0.0.1 and of the IPv4 wildcard.
    static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::all_of(a.begin(), a.end(), [](unsigned char b) { return b == 0; })) return true;
    if (!std::equal(mapped.begin(), mapped.end(), a.begin())) return false;
    return (a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1) ||
           (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
}

std::expected<std::string, int> read_table(const std::string& path) {
    common::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        auto n = common::fs::retry([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Whether the listeners of one table are all `uid`'s; `found` counts them. A missing IPv6 table means
// the system has no IPv6, so nothing can listen there.
bool table_is_own(const std::string& path, TableFamily family, std::uint16_t port, uid_t uid, int& found) {
    auto text = read_table(path);
    if (!text) return family == TableFamily::V6 && text.error() == ENOENT;
    auto uids = loopback_listener_uids(*text, family, port);
    if (!uids) return false;
    for (auto owner : *uids) {
        if (owner != uid) return false;
        ++found;
    }
    return true;
}

}  // namespace

std::optional<std::vector<uid_t>> loopback_listener_uids(std::string_view table, TableFamily family,
                                                         std::uint16_t port) {
    const std::size_t address_digits = family == TableFamily::V4 ? 8 : 32;
    std::vector<uid_t> owners;
    while (!table.empty()) {
        auto lf = table.find('\n');
        auto line = table.substr(0, lf);
        table.remove_prefix(lf == std::string_view::npos ? table.size() : lf + 1);
        auto f = fields(line);
        if (f.empty() || f[0] == "sl") continue;
        // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
        if (f.size() < 8) return std::nullopt;
        auto colon = f[1].find(':');
        if (colon != address_digits) return std::nullopt;
        auto address = address_bytes(f[1].substr(0, colon));
        auto local_port = parse_number<std::uint16_t>(f[1].substr(colon + 1), 16);
        auto state = parse_number<unsigned>(f[3], 16);
        auto owner = parse_number<uid_t>(f[7], 10);
        if (!address || !local_port || !state || !owner) return std::nullopt;
        if (*state == kListen && *local_port == port && takes_loopback(*address, family))
            owners.push_back(*owner);
    }
    return owners;
}

bool only_uid_listens(std::uint16_t port, uid_t uid) {
    int found = 0;
    std::string v4 = "/proc/net/tcp", v6 = "/proc/net/tcp6";
    if (!table_is_own(v4, TableFamily::V4, port, uid, found) ||
        !table_is_own(v6, TableFamily::V6, port, uid, found))
        return false;
#ifdef JORV_TEST_HOOKS
    // Tests that cannot listen as another user add a prepared table: "<prefix>tcp" and "<prefix>tcp6".
    if (const char* extra = std::getenv("JORV_TEST_EXTRA_NET_TABLES"); extra && *extra) {
        if (!table_is_own(std::string(extra) + "tcp", TableFamily::V4, port, uid, found) ||
            !table_is_own(std::string(extra) + "tcp6", TableFamily::V6, port, uid, found))
            return false;
    }
#endif
    return found > 0;
}

}  // namespace jorv::host
