// Who is at the other end of a loopback connection: rows of the kernel's socket tables as they are
// printed, and a real connection found in the live tables.
#include "core/play/peer_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using namespace jorv::core::play;

namespace {

const char* const kHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row(const std::string& local, const std::string& remote, const std::string& state, int uid) {
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
}

// The words are printed in the host's byte order; these tables are the ones an x86 or ARM kernel prints.
const SocketEnd kClient{{127, 0, 0, 1}, 50000};  // 0100007F:C350
const SocketEnd kServer{{127, 0, 0, 1}, 8080};   // 0100007F:1F90

}  // namespace

TEST(PeerOwner, RowsOfTheTables) {
    struct Case {
        const char* what;
        bool v6;
        std::string rows;
        std::optional<std::vector<uid_t>> want;
    } cases[] = {
        {"the client's row, beside the listener and the server's own end", false,
         row("0100007F:1F90", "00000000:0000", "0A", 0) + row("0100007F:C350", "0100007F:1F90", "01", 65534) +
             row("0100007F:1F90", "0100007F:C350", "01", 0),
         std::vector<uid_t>{65534}},
        {"a closed connection in TIME_WAIT belongs to no one", false,
         row("0100007F:C350", "0100007F:1F90", "06", 0), std::vector<uid_t>{}},
        {"the same port from another loopback address is another socket", false,
         row("0200007F:C350", "0100007F:1F90", "01", 1000), std::vector<uid_t>{}},
        {"half closed by the client: still its socket", false, row("0100007F:C350", "0100007F:1F90", "05", 7),
         std::vector<uid_t>{7}},
        {"an IPv6 socket reaching 127.0.0.1 through a mapped address", true,
         row("0000000000000000FFFF00000100007F:C350", "0000000000000000FFFF00000100007F:1F90", "01", 1001) +
             row("00000000000000000000000001000000:C350", "00000000000000000000000001000000:1F90", "01", 5),
         std::vector<uid_t>{1001}},
        {"a row cut short", false, "   0: 0100007F:C350 0100007F:1F90 01\n", std::nullopt},
        {"an IPv6 address in the IPv4 table", false,
         row("0000000000000000FFFF00000100007F:C350", "0100007F:1F90", "01", 5), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(socket_owners(kHead + c.rows, c.v6, kClient, kServer), c.want);
    }
}

TEST(PeerOwner, ARealConnectionIsFoundWithItsOwner) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in c{};
    len = sizeof c;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
    SocketEnd from{{127, 0, 0, 1}, ntohs(c.sin_port)}, to{{127, 0, 0, 1}, ntohs(a.sin_port)};

    EXPECT_TRUE(socket_is_users(from, to, ::geteuid()));
    EXPECT_FALSE(socket_is_users(from, to, ::geteuid() + 1));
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
            SocketEnd mapped{{127, 0, 0, 1}, ntohs(mine.sin6_port)};
            EXPECT_TRUE(socket_is_users(mapped, to, ::geteuid()));
            EXPECT_FALSE(socket_is_users(mapped, to, ::geteuid() + 1));
        }
        ::close(six);
    }
    ::close(client);
    ::close(listener);
}
