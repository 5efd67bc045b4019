#include "app/crash_hook.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/signal_stack.hpp"
#include "core/stats/crash.hpp"

namespace jorv::app {
namespace {

int g_log_fd = -1;
std::terminate_handler g_previous = nullptr;
std::filesystem::path g_data_dir;
std::string g_version;
// Set once a failure was recorded: the abort that follows it must not leave a second record.
std::atomic<bool> g_recorded{false};

void write_all(int fd, const char* text, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Async-signal-safe: fixed texts and write(2) only.
void on_fatal_signal(int sig) {
    const char* name = "signal";
    switch (sig) {
        case SIGSEGV:
            name = "SIGSEGV";
            break;
        case SIGBUS:
            name = "SIGBUS";
            break;
        case SIGFPE:
            name = "SIGFPE";
            break;
        case SIGILL:
            name = "SIGILL";
            break;
        case SIGABRT:
            name = "SIGABRT";
            break;
    }
    static const char head[] = "panic: fatal ";
    for (int fd : {g_log_fd, 2}) {
        if (fd < 0) continue;
        write_all(fd, head, sizeof head - 1);
        write_all(fd, name, strlen(name));
        write_all(fd, "\n", 1);
    }
    if (!g_recorded.exchange(true)) core::crash::record_signal(name);
    // The default action (a core dump, the status the parent sees) follows.
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_terminate() {
    std::string what = "terminate called without an exception";
    auto e = std::current_exception();
    if (e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
            what = "an unknown exception";
        }
    }
    // The log is the user's own and keeps the whole text; the record, which may be sent, names the
    // exception's type only.
    if (!g_recorded.exchange(true))
        core::crash::record_panic(g_data_dir, g_version, {core::crash::exception_message(e), std::nullopt});
    auto& log = common::log::get("jorv");
    log.error("panic: {}", what);
    log.flush();
    if (g_previous) g_previous();
    std::abort();
}

void on_panic(std::string_view message, const std::source_location& where) {
    if (!g_recorded.exchange(true))
        core::crash::record_panic(
            g_data_dir, g_version,
            {std::string(message),
             core::crash::SourceLocation{where.file_name(), where.line(), where.column()}});
    auto& log = common::log::get("jorv");
    log.error("panic: {} at {}:{}", message, where.file_name(), where.line());
    log.flush();
}

}  // namespace

void install_crash_hook(int log_fd, const std::filesystem::path& data_dir, const std::string& version) {
    g_log_fd = log_fd;
    g_data_dir = data_dir;
    g_version = version;
    core::crash::prepare_signal_record(data_dir, version);
    common::set_panic_hook(&on_panic);
    g_previous = std::set_terminate(on_terminate);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // On the alternate stack, so that a stack overflow still leaves its line.
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    common::use_signal_stack();
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace jorv::app
