// The crash hook in a child process: a fatal signal and an escaping exception leave their line in the log
// and the process still ends the way it would have without the hook.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/crash_hook.hpp"
#include "core/rt.hpp"

namespace jorv::app {
namespace {

struct Ended {
    int signal = 0;
    std::string log;
};

template <class F>
Ended run_child(F crash) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);  // the hook also writes to stderr
        install_crash_hook(fds[1]);
        crash();
        _exit(0);
    }
    close(fds[1]);
    Ended out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.log.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

TEST(CrashHook, FatalSignalsAreLoggedAndStillFatal) {
    for (int sig : {SIGSEGV, SIGFPE, SIGBUS}) {
        auto ended = run_child([sig] { raise(sig); });
        EXPECT_EQ(ended.signal, sig);
        EXPECT_NE(ended.log.find("panic: fatal SIG"), std::string::npos) << ended.log;
    }
}

// Deep enough to overflow any thread's stack; not a tail call, so it is not made a loop.
int overflow(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[0];
}

TEST(CrashHook, AStackOverflowOnAnEngineThreadIsLogged) {
    auto ended = run_child([] {
        auto runtime = core::rt::Runtime::create(1, 1);
        asio::post(runtime->executor(), [] { overflow(0); });
        std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    EXPECT_EQ(ended.signal, SIGSEGV);
    EXPECT_NE(ended.log.find("panic: fatal SIGSEGV"), std::string::npos) << ended.log;
}

TEST(CrashHook, AnEscapingExceptionEndsInAbort) {
    auto ended = run_child([] { std::thread([] { throw std::runtime_error("boom"); }).join(); });
    EXPECT_EQ(ended.signal, SIGABRT);
    EXPECT_NE(ended.log.find("panic: fatal SIGABRT"), std::string::npos) << ended.log;
}

}  // namespace
}  // namespace jorv::app
