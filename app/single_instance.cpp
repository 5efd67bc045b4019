/*
 * Reads a process id and port from ipc.json and tells whether that process exists and the port
 * takes a loopback connection. The file and process checks come first, so a socket is opened only
 * for a plausible entry; nothing is sent over it.
 */
#include "app/single_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"

namespace jorv::app {

using nlohmann::json;

bool other_instance_answers(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "ipc.json");
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed text gives a discarded value, which is no object.
    auto v = json::parse(text.str(), nullptr, false);
    if (!v.is_object()) return false;
    // A missing, negative or non-integer value reads as 0, which is refused below.
    auto whole = [&](const char* key) -> std::uint64_t {
        auto it = v.find(key);
        if (it == v.end() || !it->is_number_unsigned()) return 0;
        return it->get<std::uint64_t>();
    };
    auto pid = static_cast<std::uint32_t>(whole("pid"));
    auto port = static_cast<std::uint16_t>(whole("port"));
    if (pid == 0 || port == 0 || pid == static_cast<std::uint32_t>(::getpid())) return false;
    // The file of a program that has ended may name a port some other program now answers on.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    common::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        // The socket is non-blocking, so this wait bounds the connect at 500 ms. A refused
        // connection also wakes poll; SO_ERROR tells the two apart.
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 500) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    return ok;
}

}  // namespace jorv::app
