// The desktop opener's program start: an argument vector handed to the program as it is, never a shell.
#include "app/commands/opener.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace jorv::app::commands {
namespace {

namespace fs = std::filesystem;

TEST(DesktopOpener, SpawnsTheProgramWithItsArgumentsAsGiven) {
    jorv::tests::Sandbox box;
    const fs::path& dir = box.path();
    // A name a shell would expand or split: the program must get it byte for byte.
    fs::path target = dir / "a b;$(echo x)*.txt";
    auto opener = desktop_opener();
    ASSERT_TRUE(opener->spawn({"touch", target.string()}).has_value());
    for (int i = 0; i < 200 && !fs::exists(target); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(target));

    auto missing = opener->spawn({(dir / "no-such-program").string(), "x"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(opener->spawn({}).has_value());
}

// What a running process holds: each descriptor with where it leads.
std::string descriptors_of(pid_t pid) {
    std::string out;
    auto dir = fs::path("/proc") / std::to_string(pid) / "fd";
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator(dir)) fds.push_back(std::stoi(entry.path().filename()));
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
        std::error_code gone;  // one the program closed meanwhile
        auto to = fs::read_symlink(dir / std::to_string(fd), gone);
        if (!gone) out += std::to_string(fd) + " " + to.string() + "\n";
    }
    return out;
}

TEST(DesktopOpener, AStartedProgramHoldsNoneOfOurDescriptorsAndRunsInASessionOfItsOwn) {
    jorv::tests::Sandbox box;
    // A listening socket without close-on-exec, as the player server's is.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 3);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    auto out = box.path() / "pid";
    // Tells its pid, then goes on as a program that keeps whatever it was given.
    std::string script = "echo $$ > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" +
                         out.string() + "' && exec sleep 30";
    ASSERT_TRUE(desktop_opener()->spawn({"/bin/sh", "-c", script}).has_value());
    for (int i = 0; i < 500 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    // Past the exec: the descriptors are the program's own.
    for (int i = 0; i < 500; ++i) {
        std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
        std::string name;
        if (comm >> name && name == "sleep") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loader opens and closes its libraries just after the exec; what was inherited stays.
    std::string held;
    for (int i = 0; i < 250 && (held = descriptors_of(pid)) != "0 /dev/null\n1 /dev/null\n2 /dev/null\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string field;
    for (int i = 0; i < 6; ++i) stat >> field;
    ::kill(pid, SIGKILL);
    ::close(listener);
    EXPECT_EQ(held, "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    EXPECT_EQ(field, std::to_string(pid)) << "its own session";
}

}  // namespace
}  // namespace jorv::app::commands
