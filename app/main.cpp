// jorv: the desktop program, or with --headless the same program without a display, driven through the
// HTTP test bridge (--http-bridge 127.0.0.1:0).
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/desktop.hpp"
#include "app/i18n.hpp"
#include "app/keyring_secrets.hpp"
#include "app/outside_services.hpp"
#include "app/shell/gtk_platform.hpp"
#include "app/shell/headless.hpp"
#include "app/shell/http_bridge.hpp"
#include "app/version.hpp"
#include "core/stats/report.hpp"

namespace {

using namespace jorv;

// The session signals become exit requests. A handler, not a blocked mask: libraries start threads before
// main, and a signal delivered to one of those would otherwise end the program on the spot.
int g_signal_pipe[2] = {-1, -1};

void on_session_signal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &c, 1);
}

// Every download, browser relay and window holds descriptors; the usual soft limit of 1,024 is far below
// what the system allows the program.
void raise_open_files_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

namespace {

// Nothing of this run (the engine lock, the relay port, the bus connection) reaches the new one.
int start_new_version(const std::filesystem::path& program, char** argv) {
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "Jorv cannot start its new version: %s\n", std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> raw(argv + 1, argv + argc);
#ifdef JORV_TEST_SWITCHES
    constexpr bool test_switches = true;
#else
    constexpr bool test_switches = false;
#endif
#ifdef JORV_TEST_SWITCHES
    // Before anything reads a service address, the uninstall report included.
    for (std::size_t i = 0; i + 1 < raw.size(); ++i)
        if (raw[i] == "--test-services")
            if (auto r = app::use_test_services(raw[i + 1]); !r) {
                std::fprintf(stderr, "jorv: %s\n", r.error().c_str());
                return 2;
            }
#endif
    // Run by a package's removal script or the user: the report and nothing else of the program.
    for (const auto& a : raw)
        if (a == "--report-uninstall") {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            if (auto dir = core::stats::app_data_dir("com.jorv.app")) {
                app::KeyringSecrets secrets("Jorv");
                core::stats::report_uninstall(*dir, std::string(app::program_version()), secrets);
            }
            // The report's thread may still run: the process ends without waiting for it.
            std::fflush(nullptr);
            std::_Exit(0);
        }
    raise_open_files_limit();
    auto args = app::parse_program_args(raw, test_switches);
    if (!args) {
        std::fprintf(stderr, "jorv: %s\n", args.error().c_str());
        return 2;
    }

    // From here on a session signal is a request to quit, however early it comes: it waits in the pipe
    // until the program can act on it (a slow start-up used to end on the default action).
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
        std::perror("jorv: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_session_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);

    app::Desktop::Options options;
    options.args = *args;
    options.pages = app::shell::Pages::from_files(app::shell::embedded_files());
#ifdef JORV_TEST_SWITCHES
    if (args->pages_dir) {
        auto pages = app::shell::Pages::from_folder(*args->pages_dir);
        if (!pages) {
            std::fprintf(stderr, "jorv: %s\n", pages.error().c_str());
            return 2;
        }
        options.pages = std::move(*pages);
    }
    if (args->locales_dir) app::i18n::use_table_folder(*args->locales_dir);
#endif

    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::unique_ptr<app::shell::Platform> platform;
    app::shell::HeadlessPlatform* headless = nullptr;
    if (args->headless) {
        auto h = std::make_unique<app::shell::HeadlessPlatform>();
        headless = h.get();
        platform = std::move(h);
        options.transport = "http";
    } else {
        auto desktop = app::shell::make_desktop_platform({"com.jorv.app", raw});
        if (!desktop) {
            std::fprintf(stderr, "jorv: %s\n", desktop.error().c_str());
            return 1;
        }
        platform = std::move(*desktop);
        // The bridge needs no session bus; the desktop keeps passwords in the user's keyring.
        options.secrets = std::make_shared<app::KeyringSecrets>("Jorv");
    }

    std::shared_ptr<app::shell::HttpBridge> bridge;
    auto program = std::make_unique<app::Desktop>(*platform, std::move(options));
    if (headless && args->http_bridge) {
        auto* shell = program.get();
        // Asked for by the command line only; it starts once the engine holds the data folder.
        shell->set_after_engine([&, shell, address = *args->http_bridge](
                                    const std::filesystem::path& dir) -> std::expected<void, std::string> {
            auto started = app::shell::HttpBridge::start({address, dir}, *headless, *shell, shell->pages());
            if (!started) return std::unexpected(started.error());
            bridge = *started;
            headless->set_sink(bridge);
            return {};
        });
    }

    std::thread signal_thread([p = program.get()] {
        char c = 0;
        while (::read(g_signal_pipe[0], &c, 1) == 1 && c != 0) p->request_exit();
    });

    int status = platform->run(*program);
    if (bridge) bridge->stop();
    program->teardown();
    char stop = 0;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &stop, 1);
    signal_thread.join();
    if (headless) headless->set_sink(nullptr);
    auto restart = program->restart_program();
    program.reset();
    bridge.reset();
    curl_global_cleanup();
    return restart ? start_new_version(*restart, argv) : status;
}
