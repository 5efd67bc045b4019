// Who is at the other end of a loopback connection: a real connection found with its owner.
#include "core/play/peer_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace jorv::core::play;

// The process holds both ends itself, so its own effective user id is the true owner and the next
// id up must be refused. Nothing calls accept: the kernel completes the handshake from the listen
// backlog, which is enough for the connection to be found.
TEST(PeerOwner, ARealConnectionIsFoundWithItsOwner) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname then writes it back
    // into a, and both connect calls and the expected far end depend on that.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in c{};
    len = sizeof c;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
    // getsockname leaves ports in network byte order, hence ntohs on each.
    SocketEnd from{{127, 0, 0, 1}, ntohs(c.sin_port)}, to{{127, 0, 0, 1}, ntohs(a.sin_port)};

    EXPECT_TRUE(socket_is_users(from, to, ::geteuid()));
    EXPECT_FALSE(socket_is_users(from, to, ::geteuid() + 1));
    // Same port, other loopback address: matching the port alone is not enough.
    EXPECT_FALSE(socket_is_users({{127, 0, 0, 2}, from.port}, to, ::geteuid()));

    // A client on an IPv6 socket reaches the IPv4 listener through the mapped address.
    int six = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (six >= 0) {
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = a.sin_port;
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &b.sin6_addr);
        if (::connect(six, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
            sockaddr_in6 mine{};
            len = sizeof mine;
            ::getsockname(six, reinterpret_cast<sockaddr*>(&mine), &len);
            // The mapped local address written in its IPv4 form, with the IPv6 socket's own port.
            SocketEnd mapped{{127, 0, 0, 1}, ntohs(mine.sin6_port)};
            EXPECT_TRUE(socket_is_users(mapped, to, ::geteuid()));
            EXPECT_FALSE(socket_is_users(mapped, to, ::geteuid() + 1));
        }
        ::close(six);
    }
    ::close(client);
    ::close(listener);
}
