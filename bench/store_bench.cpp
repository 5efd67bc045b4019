// Progress checkpoints: 100 running downloads of 32 (and of 1) segments each, written round-robin into a
// real database file (under $JORV_BENCH_DIR, else /tmp). The engine checkpoints a running download at
// most every 3 s; counting one every 2 s, 100 downloads ask for 50 checkpoints a second, and
// "core_pct_at_100" is the share of one core (process CPU time, kernel included) that costs.
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/records.hpp"
#include "common/log.hpp"
#include "core/store/store.hpp"

namespace fs = std::filesystem;
using jorv::core::DownloadRecord;
using jorv::core::Store;
using jorv::core::StoredSegment;

namespace {

constexpr int kDownloads = 100;
constexpr double kCheckpointsPerSecondAt100 = kDownloads / 2.0;

void BM_Checkpoint(benchmark::State& state) {
    const int segment_count = static_cast<int>(state.range(0));
    jorv::common::log::set_filter("warn");
    const char* base = std::getenv("JORV_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/jorv-store-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir = tmpl;
    auto opened = Store::open(dir / "jorv.db");
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    auto& store = **opened;

    std::vector<DownloadRecord> records(kDownloads);
    std::vector<std::vector<StoredSegment>> segments(kDownloads);
    const std::uint64_t piece = 64ull << 20;
    for (int i = 0; i < kDownloads; ++i) {
        auto& r = records[i];
        r = jorv::bench::realistic_record(static_cast<std::uint64_t>(i + 1), "https://downloads.example.test",
                                          "/home/user/Downloads");
        r.size = piece * segment_count;
        r.downloaded = 0;
        r.status = jorv::core::DownloadStatus::Stopped;
        r.completed_at.reset();
        for (int s = 0; s < segment_count; ++s) segments[i].push_back({piece * s, piece * (s + 1) - 1, 0});
        store.save_download(r);
    }

    auto seconds = [](clockid_t clock) {
        timespec ts{};
        ::clock_gettime(clock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    std::size_t n = 0;
    const double wall0 = seconds(CLOCK_MONOTONIC), cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (auto _ : state) {
        const auto i = n++ % kDownloads;
        for (auto& seg : segments[i]) seg.downloaded += 4096;
        records[i].downloaded += 4096 * segment_count;
        store.save_progress(records[i], segments[i]);
    }
    const double wall = seconds(CLOCK_MONOTONIC) - wall0, cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double cpu_per_checkpoint = n ? cpu / static_cast<double>(n) : 0;
    state.counters["checkpoints_per_s"] = static_cast<double>(n) / wall;
    state.counters["cpu_us_per_checkpoint"] = cpu_per_checkpoint * 1e6;
    state.counters["core_pct_at_100"] = kCheckpointsPerSecondAt100 * cpu_per_checkpoint * 100.0;

    opened->reset();
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_Checkpoint)->Arg(32)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK_MAIN();
