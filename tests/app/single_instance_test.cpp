// The hidden start's check for a running program: ipc.json names a process and a port, and only a living
// process whose port accepts a connection counts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/desktop.hpp"
#include "tests/support/sandbox.hpp"

namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back; port
// keeps it in host byte order. The kernel completes connections from the listen backlog, so the
// port answers although nothing here calls accept.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback listener");
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// The child exits at once and waitpid reaps it. Without the wait it would stay a zombie and its
// pid would still exist.
pid_t ended_process() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(SingleInstance, OnlyALivingProcessWithAnAnsweringPortCounts) {
    jorv::tests::Sandbox box;
    const auto& dir = box.path();
    Listener open;
    Listener closed;
    auto closed_port = closed.port;
    ::close(closed.fd);
    // The port was free a moment ago and now has no listener. The -1 keeps the destructor from
    // closing a descriptor number that may have been given out again.
    closed.fd = -1;
    pid_t parent = ::getppid();  // alive, and not this process
    struct Case {
        const char* what;
        long long pid;
        std::uint16_t port;
        bool answers;
    } cases[] = {
        {"living process, listening port", parent, open.port, true},
        {"ended process, port answered by another program", ended_process(), open.port, false},
        {"living process, nothing on the port", parent, closed_port, false},
        {"this very process", ::getpid(), open.port, false},
        {"no process", 0, open.port, false},
    };
    for (const auto& c : cases) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the check reads it.
        std::ofstream(dir / "ipc.json")
            << "{\"pid\":" << c.pid << ",\"port\":" << c.port << ",\"token\":\"t\"}";
        EXPECT_EQ(jorv::app::other_instance_answers(dir), c.answers) << c.what;
    }
    std::filesystem::remove(dir / "ipc.json");
    EXPECT_FALSE(jorv::app::other_instance_answers(dir)) << "no ipc.json";
}

}  // namespace
