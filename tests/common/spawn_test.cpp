// Starting programs, against real processes: what a child is given, that a tool child ends with the
// program however the program ends, and that a detached one outlives it.
#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace jorv::common::spawn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test program started again as a stand-in for Jorv: it starts a shell as a tool child or detached,
// as the variable says, writes its pid to stdout, and waits to be killed. The shell answers once the test
// asks, in the folder JORV_SPAWN_FOLDER names, and then sleeps.
[[maybe_unused]] const bool stand_in = [] {
    const char* how = std::getenv("JORV_SPAWN_STAND_IN");
    const char* folder = std::getenv("JORV_SPAWN_FOLDER");
    if (!how || !folder) return false;
    Launch l;
    l.program = "/bin/sh";
    l.argv = {"sh", "-c",
              "while [ ! -e \"$0/ask\" ]; do /bin/sleep 0.01; done; : > \"$0/answer\"; exec /bin/sleep 60",
              folder};
    l.tied = std::string_view(how) == "tied";
    l.own_session = !l.tied;
    auto pid = start(l);
    std::string line = std::to_string(pid ? *pid : 0) + "\n";
    if (::write(1, line.data(), line.size()) < 0) std::_Exit(1);
    for (;;) ::pause();
}();

// Ended: no longer there, or a zombie that is not ours to reap.
bool gone(pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Starts the stand-in, reads the pid of its child, and kills the stand-in as a crash would.
pid_t child_of_a_killed_stand_in(const char* how, const fs::path& folder) {
    int out[2];
    if (::pipe(out) != 0) return 0;
    std::string variable = std::string("JORV_SPAWN_STAND_IN=") + how;
    std::string where = "JORV_SPAWN_FOLDER=" + folder.string();
    char* env[] = {variable.data(), where.data(), nullptr};
    pid_t stand_in = ::fork();
    if (stand_in == 0) {
        ::dup2(out[1], 1);
        ::execle("/proc/self/exe", "spawn_test", static_cast<char*>(nullptr), env);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') text += c;
    ::close(out[0]);
    ::kill(stand_in, SIGKILL);
    ::waitpid(stand_in, nullptr, 0);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

TEST(Spawn, AToolChildEndsWithTheProgramAndADetachedOneOutlivesIt) {
    tests::Sandbox box;
    pid_t tool = child_of_a_killed_stand_in("tied", box.path());
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(gone(tool)) << "the tool child outlived the program that started it";

    pid_t kept = child_of_a_killed_stand_in("detached", box.path());
    ASSERT_GT(kept, 0);
    // A signal for the program's end would have come before it was reaped: a child that answers a question
    // asked after that lives on.
    box.write("ask", "");
    EXPECT_TRUE(tests::eventually([&] { return fs::exists(box / "answer"); }))
        << "the detached child is gone";
    EXPECT_EQ(::kill(kept, 0), 0) << "a program the user opened ended with ours";
    ::kill(kept, SIGKILL);
}

// Runs `script` in a shell through start() and gives back what it wrote to the pipe on its stdout.
std::string output_of(Launch l, const std::string& script) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "(no pipe)";
    l.program = "/bin/sh";
    l.argv = {"sh", "-c", script};
    l.stdio[1] = out[1];
    auto pid = start(l);
    ::close(out[1]);
    if (!pid) {
        ::close(out[0]);
        return "(not started)";
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(*pid, nullptr, 0);
    return text;
}

TEST(Spawn, TheChildGetsOnlyWhatItIsGiven) {
    tests::Sandbox box;
    // Open without close-on-exec, as asio's and GLib's descriptors may be.
    int stray = ::open("/dev/null", O_RDONLY);
    int held = ::open(box.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(stray, 3);
    // Ignored here, as a program ignores SIGPIPE: the child must start with the default.
    auto old = ::signal(SIGINT, SIG_IGN);
    struct Case {
        const char* name;
        Launch launch;
        std::string script;
        std::string expected;
    };
    Launch plain;
    Launch holding;
    holding.hold = held;
    Launch elsewhere;
    elsewhere.cwd = box.path().string();
    Launch with_env;
    with_env.env = std::vector<std::string>{"ONLY=this"};
    const Case cases[] = {
        {"nothing above 2", plain, "ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/2",
         "0\n1\n2\n/dev/null\n/dev/null\n"},
        {"the held descriptor as 3", holding, "readlink /proc/$$/fd/3; [ -e /proc/$$/fd/4 ] || echo no-4",
         box.path().string() + "\nno-4\n"},
        {"the folder", elsewhere, "pwd", box.path().string() + "\n"},
        {"the environment", with_env, "env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_='",
         "ONLY=this\n"},
        // The reader's own status: the shell blocks every signal for a moment around each fork it makes.
        {"default signals", plain, "exec grep -e SigBlk -e SigIgn /proc/self/status",
         "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(output_of(c.launch, c.script), c.expected);
    }
    ::signal(SIGINT, old);
    ::close(stray);
    ::close(held);
}

template <class T, class E>
E error_of(const std::expected<T, E>& r, E otherwise) {
    return r ? otherwise : r.error();
}

TEST(Spawn, WhatCannotStartIsTheSystemsError) {
    Launch missing;
    missing.program = "/nonexistent/program";
    missing.argv = {"program"};
    EXPECT_EQ(error_of(start(missing), 0), ENOENT);
    Launch unsearched = missing;
    unsearched.program = "no-such-program-anywhere";
    unsearched.search = true;
    EXPECT_EQ(error_of(start(unsearched), 0), ENOENT);
    Launch nowhere;
    nowhere.program = "/bin/true";
    nowhere.argv = {"true"};
    nowhere.cwd = "/nonexistent/folder";
    EXPECT_EQ(error_of(start(nowhere), 0), ENOENT);
    EXPECT_EQ(error_of(start_detached({"/nonexistent/program"}), std::string()), "No such file or directory");

    auto status = run_and_wait({"sh", "-c", "exit 7"});
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
}

// A NUL ends a C string: the child would run with the part before it and never see the rest.
TEST(Spawn, AnArgumentOrVariableWithANulIsRefusedNotCut) {
    const std::string cut("exit 0\0exit 3", 13);
    Launch in_arg;
    in_arg.program = "/bin/sh";
    in_arg.argv = {"sh", "-c", cut};
    EXPECT_EQ(error_of(start(in_arg), 0), EINVAL);
    Launch in_env = in_arg;
    in_env.argv = {"sh", "-c", "exit 0"};
    in_env.env = std::vector<std::string>{std::string("A=1\0B=2", 7)};
    EXPECT_EQ(error_of(start(in_env), 0), EINVAL);
    Launch in_program = in_env;
    in_program.env.reset();
    in_program.program = std::string("/bin/sh\0x", 9);
    EXPECT_EQ(error_of(start(in_program), 0), EINVAL);
}

// Both outputs are read at once: a child that fills the one we are not reading from must still end.
TEST(Spawn, ARunThatIsWaitedForHandsBackBothOutputsAndItsStatus) {
    auto ran = run_collecting(
        {"sh", "-c",
         "head -c 300000 /dev/zero | tr '\\0' e >&2; printf 'out'; read -r x; echo \"[$x]\"; exit 3"});
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 3);
    EXPECT_EQ(ran->out, "out[]\n") << "stdin is the null device";
    EXPECT_EQ(ran->err, std::string(300000, 'e'));
    EXPECT_EQ(error_of(run_collecting({"no-such-program-anywhere"}), 0), ENOENT);
}

}  // namespace
}  // namespace jorv::common::spawn
