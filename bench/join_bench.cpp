// Joining a stream's pieces against `cat` doing the same: 1 GiB in 256 pieces of 4 MiB on tmpfs, joined into
// one file on tmpfs. The target is a join at least 0.8 times as fast as cat; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "media/engine.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace jorv::media;

// 256 × 4,194,304 bytes = 1,073,741,824, the length every join is checked against.
constexpr std::size_t kPieces = 256;
constexpr std::size_t kPieceBytes = 4 << 20;

// The files, the track's pieces and cat's arguments are filled in one loop, so both sides join the
// same bytes in the same order.
struct Pieces {
    jorv::tests::Sandbox dir{"/dev/shm"};
    Track track{"video", Container::Ts, {}, {}, {}};
    std::string cat_command;
    Pieces() {
        // A fixed seed gives the same contents in every run.
        std::mt19937_64 rng(1);
        std::string bytes(kPieceBytes, '\0');
        cat_command = "cat";
        for (std::size_t i = 0; i < kPieces; ++i) {
            for (auto& c : bytes) c = static_cast<char>(rng());
            auto file = engine::piece_file(dir.path(), track.name, i);
            // The stream is a temporary, closed at the end of this statement, so each piece is
            // fully written before anything reads it.
            std::ofstream(file, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            track.pieces.push_back(
                Piece{1.0, std::nullopt, *jorv::common::url::parse("http://h/p.ts"), false});
            cat_command += " '" + file.string() + "'";
        }
        cat_command += " > '" + (dir.path() / "cat.out").string() + "'";
    }
    // Built on the first call and kept until the program exits, so both benchmarks read one set of
    // pieces. They call this before their loops, which keeps the writing of 1 GiB out of the
    // times.
    static Pieces& shared() {
        static Pieces p;
        return p;
    }
};

// The fastest run of each.
double join_seconds = 0;
double cat_seconds = 0;
void keep_fastest(double& best, std::chrono::steady_clock::time_point since) {
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    // Zero stands for no run yet: runs of 0.50, 0.45 and 0.60 s leave 0.50, 0.45 and 0.45.
    best = best == 0 ? took : std::min(best, took);
}

void BM_JoinTrack1GiB(benchmark::State& state) {
    auto& p = Pieces::shared();
    auto out = p.dir.path() / "joined.out";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto n = engine::join_track(p.dir.path(), p.track, out);
        keep_fastest(join_seconds, t0);
        if (!n || *n != kPieces * kPieceBytes) state.SkipWithError("join failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPieces * kPieceBytes));
    // Files on tmpfs take up memory, so the 1 GiB result is dropped once the runs are over.
    fs::remove(out);
}
BENCHMARK(BM_JoinTrack1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Cat1GiB(benchmark::State& state) {
    auto& p = Pieces::shared();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // The time includes starting the shell and cat; the redirection truncates the output file
        // on each run.
        if (std::system(p.cat_command.c_str()) != 0) state.SkipWithError("cat failed");
        keep_fastest(cat_seconds, t0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPieces * kPieceBytes));
    fs::remove(p.dir.path() / "cat.out");
}
// cat works in a child process, whose CPU time is not counted as this one's, so wall time is the
// measure.
BENCHMARK(BM_Cat1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter may leave one benchmark out; its time is then still 0 and no ratio is printed.
    if (join_seconds > 0 && cat_seconds > 0) {
        // Speed is the inverse of time, so cat's time goes on top: cat at 0.36 s and the join at
        // 0.40 s give 0.9, which meets the target.
        double speed = cat_seconds / join_seconds;
        std::cout << "join speed / cat speed (fastest runs): " << speed
                  << " (target >= 0.8: " << (speed >= 0.8 ? "met" : "MISSED") << ")\n";
    }
    return 0;
}
