// The engine's per-piece and per-decision costs: a limiter debit (once per received piece, from every
// connection at once) and the segment table's choices on a table of many ranges.
#include <benchmark/benchmark.h>

#include "core/engine/limiter.hpp"
#include "core/engine/segments.hpp"

using namespace jorv::core;

static void LimiterDebit(benchmark::State& state) {
    static Limiter limiter(1ull << 40);  // a limit high enough that nobody waits
    for (auto _ : state) benchmark::DoNotOptimize(limiter.debit(16 * 1024));
}
BENCHMARK(LimiterDebit)->Threads(1)->Threads(8);

// What a received piece pays with no limit set: the engine-wide and the download's own limiter asked, as the
// connection asks them. The limiters are hidden from the optimiser each round, so their rates are read again
// instead of once before the loop.
static void LimiterUnlimited(benchmark::State& state) {
    static Limiter global(0);
    Limiter own(0);
    Limiter* limiters[] = {&global, &own};
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiters);
        benchmark::ClobberMemory();
        bool paced = !limiters[0]->unlimited() || !limiters[1]->unlimited();
        benchmark::DoNotOptimize(paced ? limiters[0]->debit(1) : Clock::duration::zero());
    }
}
BENCHMARK(LimiterUnlimited)->Threads(8);

// A table grown to `n` ranges by splits, as 32 connections leave it.
static SegTable grown(std::size_t n) {
    auto t = SegTable::single(std::uint64_t{1} << 34);
    for (std::uint32_t w = 0; t.segments().size() < n; ++w) t.take_work(w, true);
    return t;
}

static void TakeWork(benchmark::State& state) {
    auto base = grown(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto t = base;
        t.release(3);
        benchmark::DoNotOptimize(t.take_work(1000, true));
    }
}
BENCHMARK(TakeWork)->Arg(8)->Arg(32)->Arg(128);

static void PrepareReadAndFarthest(benchmark::State& state) {
    auto base = grown(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint64_t> readers{std::uint64_t{1} << 33};
    for (auto _ : state) {
        auto t = base;
        benchmark::DoNotOptimize(t.prepare_read(readers[0]));
        benchmark::DoNotOptimize(t.farthest_worker(readers[0], readers));
    }
}
BENCHMARK(PrepareReadAndFarthest)->Arg(32)->Arg(128);

BENCHMARK_MAIN();
