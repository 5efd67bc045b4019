// What a capped grabber run (100,000 files) keeps of its files: as the list of records runs used to hold,
// in the run's compact form while it is the newest, and once it is spilled to its file. Heap in use before
// and after, so the figures are what stays, with the allocator's own overhead. Measured (addresses of about
// 50 characters): 37.8 MB as records, 19.4 MB compact, 0.77 MB spilled (the index of where each file begins).
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/manager/grabber_runs.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using namespace jorv::core;

constexpr std::size_t kFiles = 100'000;

double heap_mb() {
    auto m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

FoundFile file(std::size_t i) {
    auto name = "photo-" + std::to_string(i) + ".jpg";
    return {"https://pictures.example/albums/2026/summer/" + name, name, "jpg", 123456 + i,
            "https://pictures.example/albums/2026/summer/page-" + std::to_string(i / 50) + ".html"};
}

void BM_CappedRunHeld(benchmark::State& state) {
    jorv::tests::Sandbox dir;
    for (auto _ : state) {
        auto before = heap_mb();
        {
            std::vector<FoundFile> records;
            for (std::size_t i = 0; i < kFiles; ++i) records.push_back(file(i));
            state.counters["records_mb"] = heap_mb() - before;
        }
        before = heap_mb();
        FoundFiles files;
        for (std::size_t i = 0; i < kFiles; ++i) files.push(file(i));
        files.shrink();
        state.counters["compact_mb"] = heap_mb() - before;
        if (!files.spill(dir.path() / "run.json")) state.SkipWithError("the spill failed");
        state.counters["spilled_mb"] = heap_mb() - before;
        files.drop();
    }
}
BENCHMARK(BM_CappedRunHeld)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
