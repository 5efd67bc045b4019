#pragma once
// A client of the player server for tests and benches: one request per connection, as the server closes
// after each answer, and the output of a shell command (ffmpeg, ffprobe) run on files the caller made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace jorv::tests {

inline std::string run_text(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A connection to 127.0.0.1:port whose reads give up after 30 s.
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// A read of a socket with a receive time-out is not restarted after a signal, not even one nobody
// catches: a child's end while another thread holds it blocked (a spawn does) fails the read with EINTR.
inline ssize_t receive(int fd, char* buf, std::size_t size) {
    for (;;) {
        auto n = ::recv(fd, buf, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// One GET to the player server; the status and the body.
inline std::pair<int, std::string> fetch(std::uint16_t port, const std::string& target) {
    int fd = connect_loopback(port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = receive(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto head_end = out.find("\r\n\r\n");
    if (out.size() < 12 || head_end == std::string::npos) return {0, {}};
    return {std::stoi(out.substr(9, 3)), out.substr(head_end + 4)};
}

}  // namespace jorv::tests
