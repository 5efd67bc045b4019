#pragma once
// A plain blocking client of the relay protocol for tests: reads ipc.json, connects on 127.0.0.1,
// writes raw bytes and reads lines with a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace jorv::testing {

inline std::optional<nlohmann::json> read_ipc_json(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    auto v = nlohmann::json::parse(s.str(), nullptr, false);
    if (v.is_discarded() || !v.is_object() || !v.contains("port")) return std::nullopt;
    return v;
}

// Waits for ipc.json to name a port.
inline nlohmann::json wait_ipc_json(const std::filesystem::path& file,
                                    std::chrono::milliseconds max = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < end) {
        if (auto v = read_ipc_json(file)) return *v;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("no ipc.json at " + file.string());
}

// Ends the program that ipc.json names (unless it is `except`), one a launcher started in a session of
// its own, and waits until it is gone or a zombie: a program still shutting down would write into the
// test's folder while it is being removed.
inline void end_published_program(const std::filesystem::path& ipc, pid_t except = 0,
                                  std::chrono::milliseconds max = std::chrono::seconds(10)) {
    auto info = read_ipc_json(ipc);
    if (!info || !info->contains("pid")) return;
    const pid_t pid = info->at("pid").get<pid_t>();
    if (pid <= 0 || pid == except || ::kill(pid, SIGTERM) != 0) return;
    const auto stat = "/proc/" + std::to_string(pid) + "/stat";
    for (auto end = std::chrono::steady_clock::now() + max; std::chrono::steady_clock::now() < end;) {
        std::ifstream in(stat);
        std::string line;
        if (!std::getline(in, line)) return;
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class RelayClient {
  public:
    explicit RelayClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to the relay");
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RelayClient() { close(); }
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send_line(const nlohmann::json& v) { send(v.dump() + "\n"); }
    void end_writing() { ::shutdown(fd_, SHUT_WR); }

    // The next line, or none when the deadline passed or the server closed first (see closed()).
    std::optional<std::string> line(std::chrono::milliseconds max = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + max;
        for (;;) {
            if (auto lf = buf_.find('\n'); lf != std::string::npos) {
                auto l = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return l;
            }
            if (!more(end)) return std::nullopt;
        }
    }
    // Exactly n bytes (a body after its headers), or none when the deadline passed or the server closed.
    std::optional<std::string> take(std::size_t n, std::chrono::milliseconds max = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + max;
        while (buf_.size() < n) {
            if (!more(end)) return std::nullopt;
        }
        auto out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }
    std::optional<nlohmann::json> message(std::chrono::milliseconds max = std::chrono::seconds(10)) {
        auto l = line(max);
        if (!l) return std::nullopt;
        return nlohmann::json::parse(*l);
    }
    // The next message that answers one sent: a settings change or the program's language being set
    // pushes a "config" to every connection that said hello, at any moment.
    std::optional<nlohmann::json> reply(std::chrono::milliseconds max = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + max;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = message(left);
            if (!m || (*m)["type"] != "config") return m;
        }
    }
    // True once the server ended the stream (after whatever lines it sent).
    bool closed(std::chrono::milliseconds max = std::chrono::seconds(10)) {
        while (line(max)) {
        }
        return eof_;
    }

    bool authenticate(const std::string& token) {
        send_line({{"type", "auth"}, {"token", token}});
        auto reply = line();
        return reply && *reply == R"({"type":"auth","ok":true})";
    }

  private:
    // Waits for more bytes; false once the deadline passed or the stream ended.
    bool more(std::chrono::steady_clock::time_point end) {
        if (eof_) return false;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
        char tmp[65536];
        auto n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

}  // namespace jorv::testing
