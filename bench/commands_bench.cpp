// The command door's hot answers: the whole list as JSON, the list in the stretches the main window asks for
// at its start, and one change event of the 250 ms flush.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "app/commands/bodies.hpp"
#include "app/events.hpp"
#include "app/window_host.hpp"
#include "bench/records.hpp"
#include "core/manager/manager.hpp"
#include "core/play/hub.hpp"
#include "core/rt.hpp"
#include "core/store/store.hpp"

namespace {

using namespace jorv;
namespace fs = std::filesystem;

core::DownloadRecord sample(std::uint64_t id) {
    auto r = bench::realistic_record(id, "https://downloads.example.com", "/home/user/Downloads/Compressed");
    // A quote in a text the list answer escapes.
    r.referer = "https://example.com/download \"page\"";
    return r;
}

// Members are destroyed in reverse order, so runtime comes first: the guard, dispatcher and
// manager all go before the last reference held here. The process id in the directory name keeps
// two benchmark processes running at once from sharing a database.
struct Engine {
    std::shared_ptr<core::rt::Runtime> runtime = core::rt::Runtime::create(2, 2);
    core::rt::EnterGuard entered{runtime};
    fs::path dir = fs::temp_directory_path() / ("jorv-commands-bench-" + std::to_string(::getpid()));
    std::optional<core::Manager> manager;
    std::optional<app::commands::Dispatcher> dispatcher;

    explicit Engine(std::uint64_t downloads) {
        // Clears whatever an earlier process with the same id left behind, so the store starts
        // with exactly the rows written below.
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            // The inner scope ends this handle on the store before the manager is created on the
            // same directory.
            auto store = core::Store::open(dir / "jorv.db");
            for (std::uint64_t id = 1; id <= downloads; ++id) (*store)->save_download(sample(id));
        }
        core::ManagerOptions o;
        o.data_dir = dir;
        o.version = "0.1.0";
        o.secrets = std::make_shared<core::MemorySecretStore>();
        o.play = std::make_shared<core::PlayHub>();
        manager.emplace(std::move(*core::Manager::create(std::move(o))));
        // The dispatcher takes the manager's inner object, so the manager has to exist by now; the
        // bodies must be bound before the first invoke.
        dispatcher.emplace(
            app::commands::Env{manager->inner(), std::make_shared<app::NoWindows>(), nullptr, runtime});
        app::commands::bind_engine_bodies(*dispatcher);
    }
    ~Engine() {
        // The order matters: the dispatcher refers to the manager's inner object and goes first,
        // the manager closes while the runtime still runs, and the directory is removed once
        // nothing works in it.
        dispatcher.reset();
        manager->close();
        manager.reset();
        runtime->shutdown();
        fs::remove_all(dir);
    }
};

void BM_ListDownloads10k(benchmark::State& state) {
    Engine engine(10000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        // The resolver writes into a local that is read right after invoke returns, so this form
        // suits only a command that answers before invoke returns.
        engine.dispatcher->invoke(
            "list_downloads", nlohmann::json::object(), "main",
            app::commands::Resolver([&](app::commands::Answer a) { text = std::move(*a); }));
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListDownloads10k)->Unit(benchmark::kMillisecond);

// As the main window loads 50,000 downloads: the first screen's 200 rows with the whole list's counts, then
// the rest in stretches of 5,000. "first_ms" is what the first screen waits for.
void BM_ListDownloadsPages50k(benchmark::State& state) {
    Engine engine(50000);
    auto ask = [&](nlohmann::json args) {
        std::string text;
        engine.dispatcher->invoke(
            "list_downloads_page", std::move(args), "main",
            app::commands::Resolver([&](app::commands::Answer a) { text = std::move(*a); }));
        return text;
    };
    double first_ms = 0;
    std::size_t bytes = 0, rounds = 0;
    for (auto _ : state) {
        // Only the first request lies between the two clock readings; the benchmark's own time
        // covers the whole load.
        const auto t0 = std::chrono::steady_clock::now();
        auto page = ask({{"limit", 200}});
        first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Assigned here and added to below, so the counter ends as the size of one full load, not
        // the sum over rounds.
        bytes = page.size();
        // Ten requests, with after = 200, 5200, ... 45200; the last finds 4,800 rows left of the
        // 5,000 it asks for.
        for (std::uint64_t after = 200; after < 50000; after += 5000) {
            auto stretch = ask({{"after", after}, {"limit", 5000}});
            bytes += stretch.size();
            benchmark::DoNotOptimize(stretch);
        }
        ++rounds;
    }
    // A plain counter is reported as it stands, so the mean over the rounds is worked out here.
    state.counters["first_ms"] = first_ms / static_cast<double>(rounds);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListDownloadsPages50k)->Unit(benchmark::kMillisecond);

void BM_DownloadsChanged100(benchmark::State& state) {
    Engine engine(100);
    core::CoreEvent::DownloadsChanged changed;
    changed.items = engine.manager->inner()->list();
    // The engine holds ids 1 to 100, so these two are in no listed item and the event carries both
    // changed and removed entries.
    changed.removed = {10001, 10002};
    core::CoreEvent event{changed};
    for (auto _ : state) {
        auto page = app::page_event(event, *engine.manager->inner());
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_DownloadsChanged100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
