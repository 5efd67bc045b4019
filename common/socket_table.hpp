#pragma once
// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6), read line by line: who owns which
// socket, in which state, between which ends. Every user of the machine can reach 127.0.0.1, so the
// owner of a loopback socket is what tells our own peers from anyone else's.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::common::socket_table {

enum class Family { V4, V6 };

inline constexpr unsigned kListen = 0x0A;
inline constexpr unsigned kTimeWait = 0x06;

// One socket's line. The ends stay as the kernel wrote them ("ADDR:PORT"); `end_of` reads one.
struct Row {
    std::string_view local, remote;
    unsigned state = 0;
    uid_t uid = 0;
};

// The rows of one table's text, its heading left out; none when a line cannot be read.
std::optional<std::vector<Row>> rows(std::string_view table);

struct End {
    std::vector<unsigned char> address;  // 4 or 16 bytes, network order
    std::uint16_t port = 0;
};

// "ADDR:PORT" as the kernel prints it: the address as 32-bit words in hex, each in the host's byte order
// (written back to memory as they are, they give the bytes in network order), then the port in hex.
std::optional<End> end_of(std::string_view text, Family family);

// The text of a table, or the errno of what failed (ENOENT for tcp6: a system without IPv6).
std::expected<std::string, int> read_table(const std::string& path);

}  // namespace jorv::common::socket_table
