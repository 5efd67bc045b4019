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
#include "tests/support/wait.hpp"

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
    EXPECT_TRUE(jorv::tests::eventually([&] { return fs::exists(target); }, std::chrono::seconds(2)));

    auto missing = opener->spawn({(dir / "no-such-program").string(), "x"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto nothing = opener->spawn({});
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error(), "no program");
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

// A listening socket without close-on-exec, as the player server's is.
int open_listener() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

// A shell command that tells its pid in `out`, then goes on as a program that keeps whatever it was given.
std::string tell_pid_and_sleep(const fs::path& out) {
    return "echo $$ > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() +
           "' && exec sleep 30";
}

struct Started {
    pid_t pid = 0;
    std::string held;     // its descriptors
    std::string session;  // its session's id
};

// The program that wrote its pid to `out`, once it runs as sleep; killed when it was looked at.
Started look_at(const fs::path& out) {
    Started s;
    jorv::tests::eventually([&] { return fs::exists(out); }, std::chrono::seconds(5));
    std::ifstream in(out);
    if (!(in >> s.pid)) return s;
    // Past the exec: the descriptors are the program's own.
    jorv::tests::eventually(
        [&] {
            std::ifstream comm(fs::path("/proc") / std::to_string(s.pid) / "comm");
            std::string name;
            return comm >> name && name == "sleep";
        },
        std::chrono::seconds(5));
    // The loader opens and closes its libraries just after the exec; what was inherited stays.
    jorv::tests::eventually(
        [&] { return (s.held = descriptors_of(s.pid)) == "0 /dev/null\n1 /dev/null\n2 /dev/null\n"; },
        std::chrono::seconds(5), std::chrono::milliseconds(20));
    std::ifstream stat(fs::path("/proc") / std::to_string(s.pid) / "stat");
    for (int i = 0; i < 6; ++i) stat >> s.session;
    ::kill(s.pid, SIGKILL);
    return s;
}

TEST(DesktopOpener, AStartedProgramHoldsNoneOfOurDescriptorsAndRunsInASessionOfItsOwn) {
    jorv::tests::Sandbox box;
    int listener = open_listener();
    ASSERT_GE(listener, 3);
    auto out = box.path() / "pid";
    ASSERT_TRUE(desktop_opener()->spawn({"/bin/sh", "-c", tell_pid_and_sleep(out)}).has_value());
    auto started = look_at(out);
    ::close(listener);
    ASSERT_NE(started.pid, 0);
    EXPECT_EQ(started.held, "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    EXPECT_EQ(started.session, std::to_string(started.pid)) << "its own session";
}

// The application the desktop has for a folder, started the way any program of ours is: it must not hold
// the player server's socket or our terminal, nor share the session a Ctrl-C in that terminal reaches.
TEST(DesktopOpener, TheDefaultApplicationGetsNoneOfOurDescriptorsAndOutlivesOurSession) {
    jorv::tests::Sandbox box;
    ::setenv("HOME", (box / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (box / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (box / "data").c_str(), 1);
    // Only the sandbox's applications: none of the machine's can be the default.
    ::setenv("XDG_DATA_DIRS", (box / "none").c_str(), 1);
    auto out = box / "pid";
    auto args = box / "args";
    auto viewer = box.write("bin/viewer", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\n" +
                                              tell_pid_and_sleep(out) + "\n");
    fs::permissions(viewer, fs::perms::owner_all);
    box.write("data/applications/viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + viewer.string() + " %f\n");
    box.write("config/mimeapps.list", "[Default Applications]\ninode/directory=viewer.desktop\n");
    auto folder = box / "a folder";
    fs::create_directories(folder);

    int listener = open_listener();
    ASSERT_GE(listener, 3);
    auto opened = desktop_opener()->open(folder);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto started = look_at(out);
    ::close(listener);
    ASSERT_NE(started.pid, 0);
    std::ifstream given(args);
    std::string arg;
    std::getline(given, arg);
    EXPECT_EQ(arg, folder.string());
    EXPECT_EQ(started.held, "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    EXPECT_NE(started.session, std::to_string(::getsid(0)));

    // A file nothing is registered for is refused in the desktop's words, and nothing starts.
    fs::remove(out);
    auto refused = desktop_opener()->open(box.write("blob.unknown-kind", std::string(64, '\0')));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "No application is registered as handling this file");
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace jorv::app::commands
