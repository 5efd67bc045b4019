// The owner of one socket, asked of the kernel: real loopback connections of this user and of nobody, over
// IPv4 and IPv6, and ends that name no connection.
#include "common/sock_diag.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/other_user.hpp"

using namespace jorv::common::sock_diag;

namespace {

// A listener on the loopback address of one family, and the ends of the connections it takes.
class Listener {
  public:
    explicit Listener(bool six) : six_(six) {
        fd_ = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage a = address(0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size()) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen");
        socklen_t len = size();
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(six ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                          : reinterpret_cast<sockaddr_in&>(a).sin_port);
    }
    ~Listener() {
        for (int fd : taken_) ::close(fd);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    End end(std::uint16_t port) const {
        if (!six_) return v4({127, 0, 0, 1}, port);
        std::array<unsigned char, 16> loopback{};
        loopback[15] = 1;
        return v6(loopback, port);
    }
    int connect_from_here() const {
        int fd = ::socket(six_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage a = address(port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), size()) != 0) throw std::runtime_error("connect");
        return fd;
    }
    // The peer's port of the next connection taken.
    std::uint16_t take() {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
        if (fd < 0) throw std::runtime_error("accept");
        taken_.push_back(fd);
        return ntohs(six_ ? reinterpret_cast<sockaddr_in6&>(peer).sin6_port
                          : reinterpret_cast<sockaddr_in&>(peer).sin_port);
    }

  private:
    sockaddr_storage address(std::uint16_t port) const {
        sockaddr_storage s{};
        if (six_) {
            auto& a = reinterpret_cast<sockaddr_in6&>(s);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(s);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
        }
        return s;
    }
    socklen_t size() const { return six_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    bool six_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> taken_;
};

}  // namespace

TEST(SockDiag, OurOwnConnectionIsOursOnBothFamilies) {
    for (bool six : {false, true}) {
        SCOPED_TRACE(six ? "IPv6" : "IPv4");
        std::optional<Listener> l;
        try {
            l.emplace(six);
        } catch (const std::exception&) {
            if (six) continue;  // a system without IPv6
            throw;
        }
        int client = l->connect_from_here();
        auto from = l->take();
        EXPECT_EQ(owner_of(l->end(from), l->end(l->port())), ::geteuid());
        // The listener's own end, asked as if it were a connection: the kernel's fallback is no answer.
        EXPECT_EQ(owner_of(l->end(l->port()), l->end(from == 1 ? 2 : 1)), std::nullopt);
        // Ends that no socket has.
        EXPECT_EQ(owner_of(l->end(from), l->end(l->port() == 65535 ? 1 : l->port() + 1)), std::nullopt);
        ::close(client);
    }
}

TEST(SockDiag, AnotherUsersConnectionIsTheirs) {
    if (!jorv::tests::OtherUserConnections::possible()) GTEST_SKIP() << "acting as another user needs root";
    Listener l(false);
    jorv::tests::OtherUserConnections theirs(l.port(), 2);
    ASSERT_EQ(theirs.ports().size(), 2u);
    int mine = l.connect_from_here();
    std::vector<std::uint16_t> taken{l.take(), l.take(), l.take()};
    for (auto from : taken) {
        bool is_theirs =
            std::find(theirs.ports().begin(), theirs.ports().end(), from) != theirs.ports().end();
        EXPECT_EQ(owner_of(l.end(from), l.end(l.port())), is_theirs ? jorv::tests::kNobody : ::geteuid())
            << from;
    }
    ::close(mine);
}
