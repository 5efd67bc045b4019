// The relay's round trips: a ping straight over one connection, and a ping through a jorv-host process
// as a browser would send it (framed stdin to framed stdout); and 1,000 silent downloads sent back to back
// on one connection, each added at once, with the messages per second and each message's latency.
// The thousand silent downloads, 3 rounds: 572 per second (p50 768 ms) while each add scanned every record,
// 1,080 per second (p50 437 ms) with the records' index.
// Usage statistics write their state file on every finished download. The rounds alternate between
// statistics off, as before they were counted, and on; each half has its own rate, and the second half's
// shortfall is reported (goal: at most 10 %). Three runs of six rounds under a load of about 12 on 8 cores:
// 1,217-1,358 per second off, 991-1,019 on, 18-25 % slower, while the state file was written on the async
// worker that finishes each download, between the adds. With the write on the blocking pool (three runs
// under a load of about 25): 775-795 off, 729-1,056 on, from 7 % slower to 36 % faster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/manager/inner.hpp"
#include "core/manager/manager.hpp"
#include "core/relay/hub.hpp"
#include "core/rt.hpp"
#include "host/relay_client.hpp"
#include "tests/host/child.hpp"
#include "tests/servers/launchers.hpp"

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
        // The downloads folder and everything else the engine finds through HOME stay in the bench's folder.
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        core::ManagerOptions o;
        o.data_dir = dir / "com.jorv.app";
        o.version = "bench";
        o.relay = std::make_shared<core::IpcHub>();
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

constexpr int kDownloads = 1000;

void BM_ThousandSilentDownloads(benchmark::State& state) {
    auto& p = program();
    auto& stats = p.manager->inner()->stats();
    double seconds_by_mode[2] = {0, 0};
    int rounds_by_mode[2] = {0, 0};
    jorv::tests::Sandbox site;
    testservers::write_file(site.path() / "one.bin", std::string(1024, 'j'));
    // Every address is a name of its own (no duplicates), all served by the one file.
    testservers::Nginx web({.root = site.path(), .server_extra = "rewrite ^/f/ /one.bin last;"});
    host::Connection c;
    if (!c.open(p.info)) {
        state.SkipWithError("cannot connect");
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> latencies_ms;
    double seconds = 0;
    int round = 0;
    for (auto _ : state) {
        const int counted = round % 2;
        state.PauseTiming();
        stats.set_enabled(counted != 0);
        state.ResumeTiming();
        std::vector<Clock::time_point> sent(kDownloads);
        std::vector<std::string> lines(kDownloads);
        for (int i = 0; i < kDownloads; ++i) {
            auto url = web.url("/f/" + std::to_string(round) + "-" + std::to_string(i) + ".bin");
            lines[i] =
                json{{"type", "download"}, {"id", i}, {"url", url}, {"source", "menu"}, {"silent", true}}
                    .dump();
        }
        const auto start = Clock::now();
        std::thread writer([&] {
            for (int i = 0; i < kDownloads; ++i) {
                sent[i] = Clock::now();
                c.write_line(lines[i]);
            }
        });
        int answered = 0, refused = 0;
        std::vector<json> got;
        while (answered < kDownloads) {
            got.clear();
            auto verdict = [](const json& m) { return m.value("type", "") == "verdict"; };
            if (!c.read(verdict, 10.0, got) || got.empty() || !verdict(got.back())) break;
            auto now = Clock::now();
            const auto& v = got.back();
            int id = v.value("id", -1);
            if (id < 0 || id >= kDownloads) continue;
            ++answered;
            if (!v.value("accepted", false)) ++refused;
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - sent[id]).count());
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += took;
        seconds_by_mode[counted] += took;
        ++rounds_by_mode[counted];
        writer.join();
        if (answered < kDownloads || refused > 0) {
            state.SkipWithError("not every download was accepted");
            break;
        }
        // The next round starts once this one's downloads are done.
        state.PauseTiming();
        for (int wait = 0; wait < 6000; ++wait) {
            auto list = p.manager->inner()->list();
            if (std::all_of(list.begin(), list.end(), [](const auto& d) {
                    return d.status == core::DownloadStatus::Completed ||
                           d.status == core::DownloadStatus::Failed;
                }))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ++round;
        state.ResumeTiming();
    }
    if (latencies_ms.empty()) return;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
    state.counters["msgs_per_s"] = kDownloads * round / seconds;
    if (rounds_by_mode[0] > 0 && rounds_by_mode[1] > 0) {
        const double off = kDownloads * rounds_by_mode[0] / seconds_by_mode[0];
        const double on = kDownloads * rounds_by_mode[1] / seconds_by_mode[1];
        state.counters["msgs_per_s_stats_off"] = off;
        state.counters["msgs_per_s_stats_on"] = on;
        state.counters["stats_on_slower_pct"] = (1.0 - on / off) * 100.0;
        state.counters["stats_file"] = fs::exists(p.dir / "com.jorv.app" / "usage-stats.json") ? 1 : 0;
    }
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latencies_ms.back();
    state.SetItemsProcessed(static_cast<std::int64_t>(kDownloads) * round);
}
BENCHMARK(BM_ThousandSilentDownloads)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
