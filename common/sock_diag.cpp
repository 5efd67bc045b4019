/*
 * Asks the kernel over a netlink socket which user owns one exact TCP connection. Callers build
 * both ends with v4 and v6; owner_of then sends one request, reads one reply and hands it to
 * owner_in, which gives the uid only if the reply fits that connection. Each query opens its own
 * socket, so calls share no state. A failure at any step gives none.
 */
#include "common/sock_diag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fs.hpp"

namespace jorv::common::sock_diag {
namespace {

// States in which a socket is no connection of anyone's: a listener the kernel falls back to when no
// connection has the ends, a closed connection's remains, a request not yet accepted.
constexpr unsigned char kListen = 10, kTimeWait = 6, kNewSynRecv = 12;

struct Request {
    nlmsghdr head;
    inet_diag_req_v2 body;
};

// Names one socket by its ends; no dump flag is set, so the kernel looks up that socket instead of
// listing many. Ports are converted to network order, which the addresses already have.
Request request_for(const End& local, const End& remote) {
    Request r{};
    r.head.nlmsg_len = sizeof r;
    r.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.head.nlmsg_flags = NLM_F_REQUEST;
    r.head.nlmsg_seq = 1;
    r.body.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
    r.body.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set; owner_in turns away the unwanted states afterwards.
    r.body.idiag_states = ~0u;
    r.body.id.idiag_sport = htons(local.port);
    r.body.id.idiag_dport = htons(remote.port);
    const std::size_t size = local.v6 ? 16 : 4;
    std::memcpy(r.body.id.idiag_src, local.address.data(), size);
    std::memcpy(r.body.id.idiag_dst, remote.address.data(), size);
    // No cookie is known beforehand, so the kernel is told to match without one.
    r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return r;
}

std::optional<uid_t> owner_in(const char* reply, std::size_t size, const End& local, const End& remote) {
    if (size < sizeof(nlmsghdr)) return std::nullopt;
    nlmsghdr head;
    std::memcpy(&head, reply, sizeof head);
    // A failed lookup comes back as an error message of another type, and a reply too short for
    // the socket record must not be read as one.
    if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY || head.nlmsg_len > size ||
        head.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    inet_diag_msg msg;
    std::memcpy(&msg, reply + NLMSG_HDRLEN, sizeof msg);
    if (msg.idiag_state == kListen || msg.idiag_state == kTimeWait || msg.idiag_state == kNewSynRecv)
        return std::nullopt;
    if (ntohs(msg.id.idiag_sport) != local.port || ntohs(msg.id.idiag_dport) != remote.port)
        return std::nullopt;
    return static_cast<uid_t>(msg.idiag_uid);
}

}  // namespace

End v4(std::array<unsigned char, 4> address, std::uint16_t port) {
    End e;
    std::copy(address.begin(), address.end(), e.address.begin());
    e.port = port;
    return e;
}

End v6(const std::array<unsigned char, 16>& address, std::uint16_t port) {
    End e;
    e.address = address;
    e.v6 = true;
    e.port = port;
    return e;
}

std::optional<uid_t> owner_of(const End& local, const End& remote) {
    if (local.v6 != remote.v6) return std::nullopt;
    fs::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    auto request = request_for(local, remote);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    auto sent = fs::retry([&] {
        return ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    });
    if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;
    // The kernel answers while it takes the request: the reply is there once the send returns.
    alignas(nlmsghdr) char reply[8192];
    // Does not wait, so a missing reply gives none instead of blocking the caller.
    auto got = fs::retry([&] { return ::recv(fd.get(), reply, sizeof reply, MSG_DONTWAIT); });
    if (got <= 0) return std::nullopt;
    return owner_in(reply, static_cast<std::size_t>(got), local, remote);
}

}  // namespace jorv::common::sock_diag
