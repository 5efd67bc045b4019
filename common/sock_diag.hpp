#pragma once
// The owner of one TCP socket, asked of the kernel for that socket alone (the sock_diag netlink family): the
// cost does not grow with the machine's socket table, so a peer check stays cheap however many sockets
// other users hold.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

namespace jorv::common::sock_diag {

struct End {
    std::array<unsigned char, 16> address{};  // network order; the first 4 bytes for IPv4
    bool v6 = false;
    std::uint16_t port = 0;
};

End v4(std::array<unsigned char, 4> address, std::uint16_t port);
End v6(const std::array<unsigned char, 16>& address, std::uint16_t port);

// The uid of the TCP socket whose own end is `local` and whose peer is `remote` (both of one family).
// None when there is no such socket, when it belongs to no one any more (TIME_WAIT), or when the kernel
// cannot be asked. An IPv6 socket that reached an IPv4 address through the mapped form is found by its
// IPv4 ends.
std::optional<uid_t> owner_of(const End& local, const End& remote);

}  // namespace jorv::common::sock_diag
