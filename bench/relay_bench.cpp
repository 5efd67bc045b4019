// The relay's round trips: a ping straight over one connection, and a ping through a jorv-host process
// as a browser would send it (framed stdin to framed stdout).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/manager/manager.hpp"
#include "core/rt.hpp"
#include "host/relay_client.hpp"
#include "tests/host/child.hpp"

namespace {

using namespace jorv;
namespace fs = std::filesystem;
using nlohmann::json;

struct Program {
    fs::path dir = fs::temp_directory_path() / ("jorv-relay-bench-" + std::to_string(::getpid()));
    std::shared_ptr<core::rt::Runtime> runtime = core::rt::Runtime::create(2, 2);
    core::rt::EnterGuard entered{runtime};
    std::optional<core::Manager> manager;
    host::IpcInfo info;

    Program() {
        fs::remove_all(dir);
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        core::ManagerOptions o;
        o.data_dir = dir / "com.jorv.app";
        o.version = "bench";
        o.serve_relay = true;
        manager.emplace(std::move(*core::Manager::create(o)));
        for (int i = 0; i < 500; ++i) {
            if (auto got = host::read_ipc_info(o.data_dir / "ipc.json")) {
                info = *got;
                return;
            }
            ::usleep(10000);
        }
        std::abort();
    }
    ~Program() {
        manager->close();
        runtime->shutdown();
        fs::remove_all(dir);
    }
};

Program& program() {
    static Program p;
    return p;
}

void BM_PingOverOneConnection(benchmark::State& state) {
    host::Connection c;
    if (!c.open(program().info)) state.SkipWithError("cannot connect");
    std::vector<json> got;
    auto pong = [](const json& m) { return m.value("type", "") == "pong"; };
    for (auto _ : state) {
        got.clear();
        c.write(json{{"type", "ping"}, {"id", 1}});
        if (!c.read(pong, 5.0, got) || got.empty()) state.SkipWithError("no pong");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingOverOneConnection)->UseRealTime();

void BM_PingThroughJorvHost(benchmark::State& state) {
    program();
    testing::Child host({std::string(JORV_BINARY_DIR) + "/bin/jorv-host", "chrome-extension://bench/"});
    const std::string body = R"({"id":1,"type":"ping"})";
    std::string frame{static_cast<char>(body.size()), 0, 0, 0};
    frame += body;
    for (auto _ : state) {
        host.write(frame);
        auto head = host.read(4, std::chrono::seconds(5));
        if (!head) {
            state.SkipWithError("no answer from jorv-host");
            break;
        }
        auto n = static_cast<unsigned char>((*head)[0]) | (static_cast<unsigned char>((*head)[1]) << 8);
        host.read(n, std::chrono::seconds(5));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingThroughJorvHost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
