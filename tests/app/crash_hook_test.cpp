// The crash hook in a child process: a fatal signal, an escaping exception and a failed check leave their
// line in the log and one crash record that names nothing of the user's, and the process still ends the
// way it would have without the hook.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "app/crash_hook.hpp"
#include "common/panic.hpp"
#include "core/rt.hpp"
#include "core/stats/crash.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/sandbox.hpp"

namespace jorv::app {
namespace {

struct Ended {
    int signal = 0;
    std::string log;
};

template <class F>
Ended run_child(F crash, const std::filesystem::path& data_dir = "/nonexistent/jorv-data") {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);  // the hook also writes to stderr
        install_crash_hook(fds[1], data_dir, "2.0.0");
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
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int overflow(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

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

// A failure that names a home folder, an address, an e-mail, an IPv4 address, a password and our own
// sources.
constexpr const char* kTelling =
    "cannot open /home/alice/film.mkv from https://example.com/x for alice@example.com at 10.1.2.3 "
    "password=hunter2 (core/manager/runs.cpp:120:7)";

std::vector<core::PendingCrash> records(const std::filesystem::path& dir) {
    std::vector<core::PendingCrash> out;
    for (const auto& p : core::crash::pending(dir / "crashes"))
        if (auto r = core::crash::read_pending(p)) out.push_back(*r);
    return out;
}

TEST(CrashHook, EachKindOfFailureLeavesOneRedactedRecord) {
    struct Case {
        const char* what;
        std::function<void()> crash;
        int signal;
        std::string message;
        std::string location_start;
    };
    // A message that named anything of the user's is left out whole: what redaction would leave of a name
    // with spaces could still say who.
    const std::string left_out = "message left out: it named a file, an address or a secret";
    const Case cases[] = {
        {"a fatal signal", [] { raise(SIGSEGV); }, SIGSEGV, "fatal signal SIGSEGV", "unknown"},
        {"an escaping exception", [] { std::thread([] { throw std::runtime_error(kTelling); }).join(); },
         SIGABRT, "std::runtime_error", "unknown"},
        {"an escaping file system error",
         [] {
             std::thread([] {
                 throw std::filesystem::filesystem_error(
                     "cannot open", "/home/alice/Videos/My Holiday 2024.mkv",
                     std::make_error_code(std::errc::no_such_file_or_directory));
             }).join();
         },
         SIGABRT, "std::filesystem::__cxx11::filesystem_error: No such file or directory", "unknown"},
        {"a failed check", [] { JORV_PANIC(kTelling); }, SIGABRT, left_out, "tests/app/crash_hook_test.cpp:"},
        {"a failed check with a plain message", [] { JORV_PANIC("the queue lost a run"); }, SIGABRT,
         "the queue lost a run", "tests/app/crash_hook_test.cpp:"},
    };
    for (const auto& c : cases) {
        jorv::tests::Sandbox dir;
        std::ofstream(dir.path() / "usage-stats.json") << "{}";
        auto ended = run_child(c.crash, dir.path());
        EXPECT_EQ(ended.signal, c.signal) << c.what;
        auto found = records(dir.path());
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(core::crash::pending(dir.path() / "crashes").size(), 1u) << c.what;
        EXPECT_EQ(found[0].app, "2.0.0");
        EXPECT_EQ(found[0].crash.message, c.message) << c.what;
        // A build that names its sources by absolute path loses "tests/" to the shell folder's marker.
        const auto& at = found[0].crash.location;
        EXPECT_TRUE(at.starts_with(c.location_start) ||
                    (c.location_start.starts_with("tests/") && at.starts_with(c.location_start.substr(6))))
            << at;
        // The exception escapes an unnamed thread of its own.
        EXPECT_EQ(found[0].crash.thread,
                  c.signal == SIGABRT && c.location_start == "unknown" ? "unnamed" : "main")
            << c.what;
    }
}

TEST(CrashHook, NoRecordWithoutStatisticsOrBeyondTwenty) {
    jorv::tests::Sandbox off;
    run_child([] { JORV_PANIC("x"); }, off.path());
    EXPECT_TRUE(core::crash::pending(off.path() / "crashes").empty());

    jorv::tests::Sandbox blocked;
    std::ofstream(blocked.path() / "usage-stats.json") << "{}";
    setenv("JORV_NO_STATS", "1", 1);
    run_child([] { raise(SIGSEGV); }, blocked.path());
    run_child([] { std::thread([] { throw std::runtime_error("x"); }).join(); }, blocked.path());
    unsetenv("JORV_NO_STATS");
    EXPECT_TRUE(core::crash::pending(blocked.path() / "crashes").empty());

    jorv::tests::Sandbox full;
    std::ofstream(full.path() / "usage-stats.json") << "{}";
    auto one = core::crash::crash_from_panic("old", std::nullopt, std::nullopt, "2.0.0", 100);
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(core::crash::write_pending(full.path() / "crashes", one));
    run_child([] { raise(SIGSEGV); }, full.path());
    EXPECT_EQ(core::crash::pending(full.path() / "crashes").size(), 20u);
    run_child([] { JORV_PANIC("x"); }, full.path());
    run_child([] { raise(SIGSEGV); }, full.path());
    EXPECT_EQ(core::crash::pending(full.path() / "crashes").size(), 20u);
}

}  // namespace
}  // namespace jorv::app
