// jorv: the desktop program, or with --headless the same program without a display, driven through the
// HTTP test bridge (--http-bridge 127.0.0.1:0).
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/desktop.hpp"
#include "app/keyring_secrets.hpp"
#include "app/shell/headless.hpp"
#include "app/shell/http_bridge.hpp"

namespace {

using namespace jorv;

// Stops the session signals in every thread; one thread takes them and turns them into an exit request.
sigset_t session_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2);  // ends the thread that waits for them
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> raw(argv + 1, argv + argc);
    // Sent by the uninstaller; nothing else of the program starts.
    for (const auto& a : raw)
        if (a == "--report-uninstall") return 0;
    auto args = app::parse_program_args(raw);
    if (!args) {
        std::fprintf(stderr, "jorv: %s\n", args.error().c_str());
        return 2;
    }

    app::Desktop::Options options;
    options.args = *args;
    options.pages = app::shell::Pages::from_files(app::shell::embedded_files());
#ifdef JORV_TEST_PAGES
    if (args->pages_dir) {
        auto pages = app::shell::Pages::from_folder(*args->pages_dir);
        if (!pages) {
            std::fprintf(stderr, "jorv: %s\n", pages.error().c_str());
            return 2;
        }
        options.pages = std::move(*pages);
    }
#endif

    sigset_t signals = session_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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

    std::thread signal_thread([&signals, p = program.get()] {
        int sig = 0;
        while (sigwait(&signals, &sig) == 0) {
            if (sig == SIGUSR2) return;  // the program is ending
            p->request_exit();
        }
    });

    int status = platform->run(*program);
    if (bridge) bridge->stop();
    program->teardown();
    pthread_kill(signal_thread.native_handle(), SIGUSR2);
    signal_thread.join();
    if (headless) headless->set_sink(nullptr);
    program.reset();
    bridge.reset();
    curl_global_cleanup();
    return status;
}
