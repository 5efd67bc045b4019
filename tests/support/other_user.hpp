#pragma once
// Loopback connections held by another user: a forked child that drops to nobody (uid 65534) opens them,
// says its first bytes on each and keeps them open until the object goes. Only root can drop to another
// user; tests skip their other-user part otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace jorv::tests {

inline constexpr uid_t kNobody = 65534;

class OtherUserConnections {
  public:
    static bool possible() { return ::geteuid() == 0; }

    // `count` connections to 127.0.0.1:`port`; `ports()` gives the local port of each (0 for one that
    // failed).
    OtherUserConnections(std::uint16_t port, int count, const std::string& greeting = {}) {
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            child(port, count, greeting, report[1], hold[0]);
        }
        ::close(report[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        for (int i = 0; i < count; ++i) {
            std::uint16_t p = 0;
            if (::read(report[0], &p, sizeof p) != sizeof p) break;
            ports_.push_back(p);
        }
        ::close(report[0]);
    }
    ~OtherUserConnections() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    OtherUserConnections(const OtherUserConnections&) = delete;
    OtherUserConnections& operator=(const OtherUserConnections&) = delete;

    const std::vector<std::uint16_t>& ports() const { return ports_; }

  private:
    // Raw system calls: after a fork of a threaded test only this thread exists, and it alone changes user.
    [[noreturn]] static void child(std::uint16_t port, int count, const std::string& greeting, int report,
                                   int hold) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, kNobody) != 0 ||
            ::syscall(SYS_setuid, kNobody) != 0)
            ::_exit(3);
        for (int i = 0; i < count; ++i) {
            std::uint16_t local = 0;
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                if (!greeting.empty()) (void)!::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
                sockaddr_in mine{};
                socklen_t len = sizeof mine;
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
                local = ntohs(mine.sin_port);
            }
            (void)!::write(report, &local, sizeof local);
        }
        char byte;
        while (::read(hold, &byte, 1) > 0) {
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int hold_ = -1;
    std::vector<std::uint16_t> ports_;
};

}  // namespace jorv::tests
