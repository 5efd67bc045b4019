#include "core/play/peer_owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "common/fs.hpp"

namespace jorv::core::play {

namespace {

constexpr unsigned kTimeWait = 0x06;

template <typename T>
std::optional<T> number(std::string_view text, int base) {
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
        auto start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// "ADDR:PORT" as the kernel prints it: the address as 32-bit words in hex, each in the host's byte order,
// so that written back to memory they give the bytes in network order; the port in hex. An IPv6 address
// counts only in its IPv4-mapped form.
std::optional<SocketEnd> end_of(std::string_view text, bool v6) {
    auto colon = text.find(':');
    if (colon != (v6 ? 32u : 8u)) return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t at = 0; at < colon; at += 8) {
        auto word = number<std::uint32_t>(text.substr(at, 8), 16);
        if (!word) return std::nullopt;
        unsigned char four[4];
        std::memcpy(four, &*word, 4);
        bytes.insert(bytes.end(), four, four + 4);
    }
    auto port = number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!port) return std::nullopt;
    SocketEnd end;
    end.port = *port;
    if (v6) {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // Not an IPv4 peer: it cannot be the end looked for, yet the table is readable.
        if (!std::equal(std::begin(mapped), std::end(mapped), bytes.begin())) return SocketEnd{{}, 0};
        std::copy(bytes.begin() + 12, bytes.end(), end.address.begin());
    } else {
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
    }
    return end;
}

bool same(const SocketEnd& a, const SocketEnd& b) {
    return a.port == b.port && a.address == b.address;
}

std::optional<std::string> read_table(const char* path) {
    common::fs::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        auto n = common::fs::retry([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::vector<uid_t>> socket_owners(std::string_view table, bool v6, SocketEnd from,
                                                SocketEnd to) {
    std::vector<uid_t> owners;
    while (!table.empty()) {
        auto lf = table.find('\n');
        auto line = table.substr(0, lf);
        table.remove_prefix(lf == std::string_view::npos ? table.size() : lf + 1);
        auto f = fields(line);
        if (f.empty() || f[0] == "sl") continue;
        // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
        if (f.size() < 8) return std::nullopt;
        auto local = end_of(f[1], v6);
        auto remote = end_of(f[2], v6);
        auto state = number<unsigned>(f[3], 16);
        auto owner = number<uid_t>(f[7], 10);
        if (!local || !remote || !state || !owner) return std::nullopt;
        if (*state != kTimeWait && same(*local, from) && same(*remote, to)) owners.push_back(*owner);
    }
    return owners;
}

bool socket_is_users(SocketEnd from, SocketEnd to, uid_t uid) {
    int found = 0;
    for (bool v6 : {false, true}) {
        auto text = read_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        // A system without IPv6 has no such table, and no socket in it.
        if (!text) {
            if (v6 && errno == ENOENT) continue;
            return false;
        }
        auto owners = socket_owners(*text, v6, from, to);
        if (!owners) return false;
        for (auto owner : *owners) {
            if (owner != uid) return false;
            ++found;
        }
    }
    return found > 0;
}

}  // namespace jorv::core::play
