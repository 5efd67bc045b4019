#pragma once
// A server for answers no well-behaved server sends: every connection on 127.0.0.1 gets fixed bytes,
// chosen by the request's target, and is closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace jorv::testservers {

// A listening socket on 127.0.0.1 at an ephemeral port, which `port` receives.
inline int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// What a client sent up to the end of its request head (all of it when the connection ended first).
inline std::string read_request_head(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    return request;
}

// A loopback port that takes connections into its backlog and never says a word.
class SilentPort {
  public:
    SilentPort() { fd_ = listen_loopback(port_); }
    ~SilentPort() { ::close(fd_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class RawServer {
  public:
    explicit RawServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            auto request = read_request_head(c);
            auto target = request.substr(4, request.find(' ', 4) - 4);
            auto it = answers_.find(target);
            std::string_view out = it == answers_.end() ? std::string_view("HTTP/1.1 404 Not Found\r\n\r\n")
                                                        : std::string_view(it->second);
            while (!out.empty()) {
                auto n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                out.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(c);
        }
    }

    std::map<std::string, std::string> answers_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace jorv::testservers
