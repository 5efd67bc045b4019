// A running program for the relay's client tests until they drive the real one: the engine with its
// relay server on $XDG_DATA_HOME/com.jorv.app, which appends its arguments to "starts.log" beside that
// folder and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/manager/manager.hpp"
#include "core/relay/hub.hpp"
#include "core/rt.hpp"
#include "host/relay_client.hpp"

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const auto data = jorv::host::app_data_dir();
    std::filesystem::create_directories(data);
    {
        std::ofstream log(data.parent_path() / "starts.log", std::ios::app);
        std::string line;
        for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
        log << line << '\n';
    }
    auto runtime = jorv::core::rt::Runtime::create(2, 2);
    jorv::core::rt::EnterGuard entered(runtime);
    jorv::core::ManagerOptions options;
    options.data_dir = data;
    options.version = "9.9.9";
    options.relay = std::make_shared<jorv::core::IpcHub>();
    auto manager = jorv::core::Manager::create(std::move(options));
    if (!manager) {
        std::fprintf(stderr, "relay harness: %s\n", manager.error().text.c_str());
        return 1;
    }
    auto events = manager->take_events();
    int sig = 0;
    sigwait(&set, &sig);
    manager->close();
    runtime->shutdown();
    return 0;
}
