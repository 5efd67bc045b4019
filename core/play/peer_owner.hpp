#pragma once
// Who is at the other end of a loopback TCP connection, read from the kernel's socket tables: every user
// of the machine can reach 127.0.0.1, and a player address shown on a command line must not open anything
// for anyone but this program's user.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace jorv::core::play {

struct SocketEnd {
    std::array<unsigned char, 4> address{};  // IPv4, network order
    std::uint16_t port = 0;
};

// The owners of the sockets in one table (the text of /proc/net/tcp, or of tcp6 with `v6`) whose local end
// is `from` and remote end `to`; sockets in TIME_WAIT, which belong to no one any more, are left out. None
// when the table cannot be read.
std::optional<std::vector<uid_t>> socket_owners(std::string_view table, bool v6, SocketEnd from,
                                                SocketEnd to);

// Whether the socket at `from` connected to `to` is found and is `uid`'s, in both of the kernel's tables.
bool socket_is_users(SocketEnd from, SocketEnd to, uid_t uid);

}  // namespace jorv::core::play
