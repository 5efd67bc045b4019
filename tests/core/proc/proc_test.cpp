// The child-process layer against real programs: what reaches the child, how it ends, and its output.
#include "core/proc/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/awaitable_operators.hpp"
#include "core/rt.hpp"
#include "tests/support/sandbox.hpp"

namespace jorv::core::proc {
namespace {

using namespace std::chrono_literals;

class ProcTest : public ::testing::Test {
  protected:
    // Blocks the test thread until the coroutine ends. The lambdas passed in by the tests capture
    // nothing and take what they need as parameters, so their data lives in the coroutine frame.
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(*rt_, std::move(task));
    }
    std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create(2, 2);
};

// The script travels as one argument after -c, so the shell parses it whole. Tests that read
// output piece by piece change out to Output::Stream afterwards.
Command shell(std::string script) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    c.out = Output::Collect;
    return c;
}

// A failed spawn becomes an exception here, so tests using this helper see a plain Exit and need
// not check for a missing child.
Task<Exit> run_to_end(Command c) {
    auto child = Child::spawn(co_await asio::this_coro::executor, std::move(c));
    if (!child) throw std::runtime_error(child.error());
    co_return co_await child->wait();
}

// Signal 0 delivers nothing and just asks whether the pid exists. A zombie still exists, so ESRCH
// means the process has also been reaped. 250 rounds of 20 ms give it about 5 seconds.
bool gone(pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(ProcTest, ChildSeesOnlyItsStandardDescriptors) {
    // Left open without close-on-exec on purpose, as asio's sockets and the lock file are.
    int leaked = ::open("/dev/null", O_RDONLY);
    // A descriptor below 3 would stand in for a standard one, and the listing could not show
    // whether it had leaked.
    ASSERT_GE(leaked, 3);
    auto exit = run(run_to_end(shell("ls /proc/$$/fd")));
    ::close(leaked);
    EXPECT_TRUE(exit.success());
    EXPECT_EQ(lines_of(exit.out), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(ProcTest, StdinIsTheNullDeviceAndArgumentsStayWhole) {
    Command c;
    c.program = "/bin/sh";
    // A shell would split and expand these; the child must get each as one argument.
    c.args = {"-c", "cat; printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*"};
    c.out = Output::Collect;
    auto exit = run(run_to_end(std::move(c)));
    EXPECT_TRUE(exit.success());
    // cat meets end of file at once on the null device, so nothing precedes the arguments. The
    // word sh fills $0, and printf repeats its format for the remaining three.
    EXPECT_EQ(exit.out, "a b|$HOME|*|");
}

TEST_F(ProcTest, OutputLargerThanAPipeDoesNotHoldTheChildUp) {
    // Both outputs at once, each several pipe buffers long.
    auto exit = run(run_to_end(shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; exit 3")));
    // The script writes all of stderr before any stdout and reaches exit 3 after both. Draining
    // stdout alone would leave head blocked on a full stderr pipe.
    EXPECT_EQ(exit.code, 3);
    EXPECT_EQ(exit.out.size(), 1u << 20) << "collected output keeps its last bytes up to the cap";
    EXPECT_EQ(exit.err.size(), 1u << 20);

    Command streamed = shell("head -c 5000000 /dev/zero");
    // A streamed output has no cap: 5000000 bytes are far more than the 1048576 kept when
    // collecting, and all of them must arrive.
    streamed.out = Output::Stream;
    auto total = run([](Command c) -> Task<std::size_t> {
        auto child = Child::spawn(co_await asio::this_coro::executor, std::move(c));
        std::size_t n = 0;
        while (auto chunk = co_await child->read_stdout()) n += chunk->size();
        auto exit = co_await child->wait();
        // A failed exit turns the count into 0, so the single comparison below covers both the
        // byte count and the exit status.
        if (!exit.success()) n = 0;
        co_return n;
    }(streamed));
    EXPECT_EQ(total, 5000000u);
}

TEST_F(ProcTest, StopEndsAChildThatIgnoresSigterm) {
    auto start = std::chrono::steady_clock::now();
    auto exit = run([]() -> Task<Exit> {
        // An ignored signal stays ignored across exec, so sleep disregards SIGTERM just as the
        // shell does. Output is streamed so that the test can wait for the word ready.
        Command c = shell("trap '' TERM; echo ready; sleep 30");
        c.out = Output::Stream;
        auto child = Child::spawn(co_await asio::this_coro::executor, std::move(c));
        co_await child->read_stdout();  // the trap is set
        co_return co_await child->stop(200ms);
    }());
    EXPECT_EQ(exit.signal, SIGKILL);
    // The bound lies well below the 30 seconds of sleep, so merely waiting for the script to
    // finish would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ProcTest, DroppingAGroupLeaderKillsWhatItStarted) {
    auto grandchild = run([]() -> Task<pid_t> {
        // $! is the pid of the background sleep, and wait keeps the shell alive as group leader
        // until the child object is dropped.
        Command c = shell("sleep 60 & echo $!; wait");
        c.own_group = true;
        c.out = Output::Stream;
        auto child = Child::spawn(co_await asio::this_coro::executor, std::move(c));
        auto line = co_await child->read_stdout();
        // stoi stops at the line end. With no output the value is 0, which the assertion below
        // rejects before it reaches kill, where 0 would mean the caller's own process group.
        co_return static_cast<pid_t>(std::stoi(line.value_or("0")));
    }());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone(grandchild));
}

TEST_F(ProcTest, DroppingAPlainChildKillsItAndReapsIt) {
    pid_t pid = run([]() -> Task<pid_t> {
        auto child = Child::spawn(co_await asio::this_coro::executor, shell("sleep 60"));
        // The pid is copied out before the coroutine's locals go. No wait or stop is called, so
        // ending the process is left to the destructor.
        co_return child->pid();
    }());
    // Reaped, not a zombie: the pid no longer exists at all.
    EXPECT_TRUE(gone(pid));
}

TEST_F(ProcTest, AStoppedChildWhoseStreamedOutputNobodyReadsIsReleased) {
    // The reader took one piece and went away, as the player does after buffering ahead: the child's
    // output then fills every buffer on the way, and the end must not wait for a reader.
    struct Case {
        const char* name;
        bool kill;
    };
    for (auto c : {Case{"killed", true}, Case{"stopped", false}}) {
        SCOPED_TRACE(c.name);
        auto ended = run([](bool kill) -> Task<int> {
            using namespace common::awaitable_operators;
            // exec puts cat in the shell's place, so the signal reaches the very process that
            // fills the pipe.
            Command command = shell("exec cat /dev/zero");
            command.out = Output::Stream;
            auto child = Child::spawn(co_await asio::this_coro::executor, std::move(command));
            co_await child->read_stdout();
            asio::steady_timer settle(co_await asio::this_coro::executor);
            // The pause lets cat run on until the unread output blocks it.
            settle.expires_after(300ms);
            co_await settle.async_wait(asio::use_awaitable);
            asio::steady_timer limit(co_await asio::this_coro::executor);
            limit.expires_after(30s);
            if (kill) {
                child->kill();
                // Whichever finishes first decides the index: 0 is the child's exit, 1 the 30
                // second limit. A stuck wait thus yields -1 instead of hanging the test.
                auto first = co_await (child->wait() || limit.async_wait(asio::use_awaitable));
                co_return first.index() == 0 ? std::get<0>(first).signal : -1;
            }
            auto first = co_await (child->stop(200ms) || limit.async_wait(asio::use_awaitable));
            co_return first.index() == 0 ? std::get<0>(first).signal : -1;
        }(c.kill));
        EXPECT_NE(ended, -1) << "the wait for the child never ended";
    }
}

TEST_F(ProcTest, AChildLeftInItsWorkFolderByAnEarlierRunIsEndedBeforeTheNextStarts) {
    tests::Sandbox box;
    auto folder = box.path();
    // flock conflicts between separate opens of a folder even within one process, so this probe
    // works from the test itself. If it does get the lock, closing the descriptor gives it up
    // again.
    auto locked = [&] {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return taken;
    };
    auto [earlier, later] = run([](std::filesystem::path folder) -> Task<std::pair<Exit, Exit>> {
        Command first = shell("echo ready; exec sleep 60");
        first.out = Output::Stream;
        first.work_folder = folder;
        auto left = Child::spawn(co_await asio::this_coro::executor, std::move(first));
        co_await left->read_stdout();
        // The listing shows which descriptors the child has, and readlink names what the fourth
        // one, number 3, points to.
        Command second = shell("ls /proc/$$/fd; readlink /proc/$$/fd/3");
        second.work_folder = folder;
        auto next = Child::spawn(co_await asio::this_coro::executor, std::move(second));
        if (!next) throw std::runtime_error(next.error());
        // Ended before the next one started, not only after.
        auto first_exit = co_await left->wait();
        co_return std::pair{first_exit, co_await next->wait()};
    }(folder));
    // The test never kills the first child, so SIGKILL must come from starting the second in the
    // same folder.
    EXPECT_EQ(earlier.signal, SIGKILL);
    EXPECT_TRUE(later.success());
    // The path is made canonical because a /proc link shows the resolved name, which differs if
    // the sandbox path contains a symlink.
    EXPECT_EQ(later.out, "0\n1\n2\n3\n" + std::filesystem::canonical(folder).string() + "\n")
        << "the child holds the folder's lock";
    EXPECT_FALSE(locked()) << "the lock goes with the child";

    auto held = run([](std::filesystem::path folder) -> Task<bool> {
        Command c = shell("echo ready; exec sleep 60");
        c.out = Output::Stream;
        c.work_folder = folder;
        auto child = Child::spawn(co_await asio::this_coro::executor, std::move(c));
        // Reading the first output proves the child is running before the lock is probed.
        co_await child->read_stdout();
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        co_return taken;
    }(folder));
    EXPECT_TRUE(held) << "a running child holds the lock";
}

TEST_F(ProcTest, KillAllEndsEveryRunningChild) {
    auto exit = run([]() -> Task<Exit> {
        auto child = Child::spawn(co_await asio::this_coro::executor, shell("sleep 60"));
        // No child is passed in, so the running one has to be found by kill_all itself. The wait
        // afterwards collects its exit.
        kill_all();
        co_return co_await child->wait();
    }());
    EXPECT_EQ(exit.signal, SIGKILL);
}

TEST_F(ProcTest, AProgramThatCannotStartIsAnError) {
    auto started = run([]() -> Task<std::string> {
        Command c;
        c.program = "/nonexistent/program";
        auto child = Child::spawn(co_await asio::this_coro::executor, std::move(c));
        co_return child ? std::string("started") : child.error();
    }());
    // The failed exec comes back from spawn as the system's error text, not as an exit code of a
    // started child.
    EXPECT_EQ(started, std::strerror(ENOENT));
}

TEST(ProcLines, SplitsOnLineEnds) {
    // Both \r\n and \n end a line, an empty line in the middle is kept, and the last line counts
    // without a line end.
    EXPECT_EQ(lines_of("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_TRUE(lines_of("").empty());
}

}  // namespace
}  // namespace jorv::core::proc
