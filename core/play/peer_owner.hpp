#pragma once
// Who is at the other end of a loopback TCP connection, asked of the kernel for that one socket: every user
// of the machine can reach 127.0.0.1, and a player address shown on a command line must not open anything
// for anyone but this program's user.
#include <sys/types.h>

#include <array>
#include <cstdint>

namespace jorv::core::play {

struct SocketEnd {
    std::array<unsigned char, 4> address{};  // IPv4, network order
    std::uint16_t port = 0;
};

// Whether the socket at `from` connected to `to` is found and is `uid`'s; a socket in TIME_WAIT belongs to
// no one any more.
bool socket_is_users(SocketEnd from, SocketEnd to, uid_t uid);

}  // namespace jorv::core::play
