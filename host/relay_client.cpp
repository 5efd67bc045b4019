/*
 * Finds the running program through the JSON file it leaves behind and talks to it over loopback
 * TCP, one JSON object per line. The file gives the port, token and process id; opening a
 * connection checks these against the live system before and after connecting, and then sends the
 * token and waits for the answer. Both ways of reading share one buffer of received bytes, so what
 * follows a returned line is kept for the next call. A failed send or a failed timed read closes
 * the connection, while the blocking line reader leaves it open.
 */
#include "host/relay_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/json_nesting.hpp"
#include "common/spawn.hpp"
#include "host/loopback_listeners.hpp"

namespace jorv::host {

namespace fs = std::filesystem;

fs::path app_data_dir() {
    // A relative XDG_DATA_HOME is ignored, and without a usable HOME the path starts at the
    // current folder.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / "com.jorv.app";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".local" / "share" / "com.jorv.app";
}

std::optional<IpcInfo> read_ipc_info(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    // The false turns exceptions off, so broken text comes back as a discarded value.
    auto v = nlohmann::json::parse(s.str(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto port = v.find("port");
    if (port == v.end() || !port->is_number()) return std::nullopt;
    // Read as a double so that 8080.0 passes and 8080.5 does not; the range test must come before
    // the cast to 16 bits.
    double p = port->get<double>();
    if (!(p >= 1 && p <= 65535) || std::floor(p) != p) return std::nullopt;
    auto token = v.find("token");
    if (token == v.end() || !token->is_string()) return std::nullopt;
    IpcInfo info;
    info.port = static_cast<std::uint16_t>(p);
    info.token = token->get<std::string>();
    if (auto exe = v.find("exe"); exe != v.end() && exe->is_string()) info.exe = exe->get<std::string>();
    // A bad pid is left out without rejecting the file, but open() then refuses to connect. Zero
    // and negative values must not get through, because kill() takes them as process groups.
    if (auto pid = v.find("pid"); pid != v.end() && pid->is_number_integer() &&
                                  pid->get<std::int64_t>() > 0 &&
                                  pid->get<std::int64_t>() <= std::numeric_limits<pid_t>::max())
        info.pid = static_cast<pid_t>(pid->get<std::int64_t>());
    return info;
}

// Text and line feed go out in one write call, which keeps them together; a failed or short write
// is ignored.
void log_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    (void)!::write(2, line.data(), line.size());
}

bool program_is_running(const IpcInfo& info) {
    // Signal 0 delivers nothing and just tests that the process exists and may be signalled, so
    // another user's process normally gives false here.
    return info.pid && ::kill(*info.pid, 0) == 0 && only_uid_listens(info.port, ::geteuid());
}

bool Connection::open(const IpcInfo& info, const std::optional<std::string>& role) {
    close();
    if (!program_is_running(info)) return false;
    common::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(info.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // The listener can have changed hands since the first look.
    if (!program_is_running(info)) return false;
    // Set only after the second check, so the early returns leave the object unconnected and the
    // token unsent.
    fd_ = std::move(fd);
    pending_.clear();
    nlohmann::json auth{{"type", "auth"}, {"token", info.token}};
    if (role) auth["role"] = *role;
    std::vector<nlohmann::json> got;
    auto is_auth = [](const nlohmann::json& m) { return m.value("type", nlohmann::json()) == "auth"; };
    // read() also returns true when the time runs out, hence the look at the last object. Objects
    // that arrive before the answer are dropped with `got`.
    bool ok = write(auth) && read(is_auth, 5.0, got) && !got.empty() && is_auth(got.back()) &&
              got.back().value("ok", nlohmann::json()) == true;
    if (!ok) close();
    return ok;
}

void Connection::close() {
    fd_.reset();
    // Leftover bytes would otherwise be taken for the start of the next connection's first line.
    pending_.clear();
}

bool Connection::write_line(std::string_view text) {
    if (!fd_) return false;
    std::string bytes(text);
    bytes.push_back('\n');
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // send() may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
        // a vanished peer into an error instead of a SIGPIPE that ends the process.
        auto n = common::fs::retry([&] { return ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL); });
        if (n <= 0) {
            close();
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Connection::write(const nlohmann::json& value) {
    if (!fd_) return false;
    std::string text;
    try {
        text = value.dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return write_line(text);
}

bool Connection::read(const std::function<bool(const nlohmann::json&)>& until, double seconds,
                      std::vector<nlohmann::json>& into) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[65536];
    for (;;) {
        // Buffered lines are served before the clock or socket is looked at, so they are delivered
        // even with no time left. Lines after the matching one stay in pending_.
        for (auto lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n')) {
            auto line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            auto v = common::json::parse_line(line);
            if (v.is_discarded() || !v.is_object()) continue;
            into.push_back(std::move(v));
            if (until && until(into.back())) return true;
        }
        auto remaining = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (remaining <= 0 || !fd_) return static_cast<bool>(fd_);
        pollfd p{fd_.get(), POLLIN, 0};
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a busy loop of zero
        // waits.
        int wait = std::max(1, static_cast<int>(std::ceil(remaining * 1000)));
        int r = ::poll(&p, 1, wait);
        if (r == 0) return true;
        if (r < 0) {
            // The next round works out the remaining time afresh, so signals do not extend the
            // deadline.
            if (errno == EINTR) continue;
            close();
            return false;
        }
        auto n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            close();
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> Connection::next_line() {
    char buffer[65536];
    for (;;) {
        if (auto lf = pending_.find('\n'); lf != std::string::npos) {
            auto line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return line;
        }
        if (!fd_) return std::nullopt;
        auto n = common::fs::retry([&] { return ::recv(fd_.get(), buffer, sizeof buffer, 0); });
        // Text without a final line feed is not returned; it stays in pending_.
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void Connection::end_writing() {
    // Only sending stops: read() and next_line() can still collect what the peer answers.
    if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

std::optional<std::string> start_detached(const fs::path& program, const std::vector<std::string>& args) {
    // Its own session: the program outlives the browser's process group and this host.
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto started = common::spawn::start_detached(argv, false); !started) return started.error();
    return std::nullopt;
}

std::optional<fs::path> own_folder() {
    std::error_code ec;
    // The link names the running executable whatever the current folder or argv[0] is.
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return std::nullopt;
    return self.parent_path();
}

}  // namespace jorv::host
