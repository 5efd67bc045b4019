// The download manager with 10,000 and 50,000 stored downloads: the time until a started manager is ready
// in a fresh process (what a user waits for: a new heap, nothing cached by an earlier start) with its peak
// and settled resident memory, the CPU time of one change flush while 100 of them run, and the memory the
// manager holds for them; and the cost of one silent add (a browser's download taken and started at once)
// with 0, 10,000 and 50,000 stored downloads, which should not grow with the list. Measured (real time per
// add): scanning every record, 1.45 ms / 21.5 ms / 103 ms; through the records' index, 0.10 ms / 0.16 ms /
// 0.21 ms. The start's backup copied the database under the store's lock, so the first adds at 50,000 waited
// for the whole copy: 3.45 x an empty store's add. Read over a connection of its own: 0.26-0.67 ms per add at
// 50,000 against 0.19-0.44 ms empty in eight runs at load average 8-13: at most 1.8 x in seven, 3.3 x in one
// whose empty figure was 0.21 ms; under the lock at load 8-9, 0.34-1.54 ms. The rest was SQLite's own
// allocation statistics, whose one mutex the copy and the saves shared: at load 2, 0.26 ms at 50,000 against
// 0.12 ms empty (2.2 x); without them, at load 4-5, 0.12-0.20 ms against 0.11-0.22 ms (at most 1.8 x).
// Ready in a fresh process, at load 1: 166-184 ms with 10,000 and 742-866 ms with 50,000 while a record's
// fields were found by comparing its key with every name in turn; 133 ms and 455 ms once the field after
// the last one read is tried first (records are stored in field order). Each goal is printed beside its
// figure at the end.
#include <benchmark/benchmark.h>
#include <spdlog/fmt/fmt.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "app/commands/bodies.hpp"
#include "app/window_host.hpp"
#include "bench/records.hpp"
#include "common/json.hpp"
#include "core/manager/change_flush.hpp"
#include "core/manager/manager.hpp"
#include "core/rt.hpp"
#include "core/store/store.hpp"

namespace {

using namespace jorv::core;
namespace fs = std::filesystem;

constexpr std::uint64_t kDownloads = 10'000;

DownloadRecord sample(std::uint64_t id, const std::string& url, const fs::path& dir) {
    return jorv::bench::realistic_record(id, url, dir.string());
}

// A data folder's settings (everything into `dl`, no proxy) and `count` downloads from the server at `port`;
// the server's address.
std::string seed_list(const fs::path& data, const fs::path& dl, std::uint16_t port, std::uint64_t count,
                      bool browser = false) {
    fs::create_directories(data);
    auto store = Store::open(data / "jorv.db");
    Settings s;
    s.proxy.mode = "none";
    s.timeout_secs = 600;
    s.default_save_dir = dl.string();
    s.normalize();
    (*store)->set_kv("settings", jorv::common::json::write(s));
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    for (std::uint64_t id = 1; id <= count; ++id)
        (*store)->save_download(browser ? jorv::bench::browser_record(id, url, dl.string())
                                        : sample(id, url, dl));
    return url;
}

// A store of 10,000 downloads, made once per process.
struct Fixture {
    struct Dir {
        fs::path p;
        Dir() {
            char tmpl[] = "/tmp/jorv-bench-XXXXXX";
            p = ::mkdtemp(tmpl);
        }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
        const fs::path& path() const { return p; }
    } dir;
    fs::path data = dir.path() / "data";
    int listener = -1;
    std::uint16_t port = 0;
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(4, 2);

    Fixture() {
        // A server that takes connections and never answers: runs stay connected and waiting.
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1024);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        seed_list(data, dir.path() / "dl", port, kDownloads);
    }
    ~Fixture() {
        runtime->shutdown();
        ::close(listener);
    }

    Manager start() {
        ManagerOptions o;
        o.data_dir = data;
        o.version = "1.0.0";
        o.secrets = std::make_shared<MemorySecretStore>();
        auto m = Manager::create(std::move(o));
        if (!m) throw std::runtime_error(m.error().text);
        return std::move(*m);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::uint64_t status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stoull(line.substr(std::strlen(key)));
    }
    return 0;
}

// A data folder of `count` stored downloads, seeded through the store, made once per count.
struct StoredList {
    Fixture::Dir dir;
    fs::path data = dir.path() / "data";
    std::string url;

    StoredList(std::uint64_t count, std::uint16_t port, bool browser = false)
        : url(seed_list(data, dir.path() / "dl", port, count, browser)) {}
};

// The stored JSON of one seeded download.
std::size_t record_bytes() {
    return jorv::common::json::write_stored(
               sample(kDownloads, "http://127.0.0.1:40000", "/tmp/jorv-bench-abcdef/dl"))
        .size();
}

// Goals and what each run measured, printed once every benchmark has run.
std::map<std::string, std::string>& goals() {
    static std::map<std::string, std::string> g;
    return g;
}

const char* verdict(bool met) {
    return met ? "met" : "missed";
}

// Resident memory once it stops moving (the start's backup thread, the first flush): read every quarter
// second until two reads are within 1% of each other, for five seconds at most.
std::uint64_t settled_kb() {
    auto last = status_kb("VmRSS:");
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto now = status_kb("VmRSS:");
        if (now <= last + last / 100 && last <= now + now / 100) return now;
        last = now;
    }
    return last;
}

// One full list answer through the command door, as the page asks for it; the answer's size.
std::size_t answer_list(const std::shared_ptr<Inner>& inner, const std::shared_ptr<rt::Runtime>& runtime) {
    jorv::app::commands::Dispatcher door(
        jorv::app::commands::Env{inner, std::make_shared<jorv::app::NoWindows>(), nullptr, runtime});
    jorv::app::commands::bind_engine_bodies(door);
    std::size_t bytes = 0;
    door.invoke("list_downloads", nlohmann::json::object(), "main",
                jorv::app::commands::Resolver([&](jorv::app::commands::Answer a) {
                    if (a) bytes = a->size();
                }));
    return bytes;
}

// The child's side of the fresh-process benchmarks: start a manager on `dir`, print the milliseconds to
// ready, the peak and the settled resident memory, the resident memory just before and just after the
// start, in KiB, and the size of the list answer given once settled (`answer`), or 0. The peak is read last,
// so that it holds what the start's own work after ready and the answer took.
int start_once(const char* dir, bool answer) {
    auto runtime = rt::Runtime::create(4, 2);
    {
        rt::EnterGuard guard(runtime);
        ManagerOptions o;
        o.data_dir = dir;
        o.version = "1.0.0";
        o.secrets = std::make_shared<MemorySecretStore>();
        auto before = status_kb("VmRSS:");
        auto t0 = std::chrono::steady_clock::now();
        auto m = Manager::create(std::move(o));
        auto t1 = std::chrono::steady_clock::now();
        auto after = status_kb("VmRSS:");
        if (!m) {
            std::fprintf(stderr, "%s\n", m.error().text.c_str());
            return 1;
        }
        auto settled = settled_kb();
        std::size_t bytes = answer ? answer_list(m->inner(), runtime) : 0;
        auto peak = status_kb("VmHWM:");
        std::printf("%.3f %llu %llu %llu %llu %zu\n",
                    std::chrono::duration<double, std::milli>(t1 - t0).count(),
                    static_cast<unsigned long long>(peak), static_cast<unsigned long long>(settled),
                    static_cast<unsigned long long>(before), static_cast<unsigned long long>(after), bytes);
        std::fflush(stdout);
        m->close();
    }
    runtime->shutdown();
    return 0;
}

std::string& self_path() {
    static std::string p;
    return p;
}

// One start in a fresh process (`self --start-once DIR` or `--start-and-list DIR`): what start_once
// printed, or nullopt.
struct FreshStart {
    double ms = 0;
    unsigned long long peak = 0, settled = 0, before = 0, after = 0;
    std::size_t answer = 0;
};
std::optional<FreshStart> start_fresh(const fs::path& data, bool answer = false) {
    std::string cmd =
        "'" + self_path() + (answer ? "' --start-and-list '" : "' --start-once '") + data.string() + "'";
    FILE* child = ::popen(cmd.c_str(), "r");
    if (!child) return std::nullopt;
    FreshStart got;
    bool read = std::fscanf(child, "%lf %llu %llu %llu %llu %zu", &got.ms, &got.peak, &got.settled,
                            &got.before, &got.after, &got.answer) == 6;
    ::pclose(child);
    if (!read) return std::nullopt;
    return got;
}

void BM_ReadyInFreshProcess(benchmark::State& state) {
    auto& f = fixture();
    const auto count = static_cast<std::uint64_t>(state.range(0));
    static std::map<std::uint64_t, std::unique_ptr<StoredList>> lists;
    auto& list = lists[count];
    if (!list) list = std::make_unique<StoredList>(count, f.port);
    std::vector<double> ready;
    double peak_mb = 0, settled_mb = 0;
    for (auto _ : state) {
        auto got = start_fresh(list->data);
        if (!got) {
            state.SkipWithError("the fresh process did not start a manager");
            return;
        }
        state.SetIterationTime(got->ms / 1000.0);
        ready.push_back(got->ms);
        peak_mb = std::max(peak_mb, static_cast<double>(got->peak) / 1024.0);
        settled_mb = static_cast<double>(got->settled) / 1024.0;
    }
    std::sort(ready.begin(), ready.end());
    double median = ready[ready.size() / 2];
    state.counters["peak_rss_MB"] = peak_mb;
    state.counters["settled_rss_MB"] = settled_mb;
    state.counters["peak_over_settled"] = peak_mb / settled_mb;
    auto limit = count <= 10'000 ? 150 : 750;
    goals()["ready " + std::to_string(count)] = fmt::format(
        "manager ready with {} stored downloads in a fresh process: median {:.0f} ms (goal <= {} ms): {}",
        count, median, limit, verdict(median <= limit));
    if (count >= 50'000)
        goals()["rss " + std::to_string(count)] = fmt::format(
            "peak resident memory at {}: {:.1f} MB, {:.2f} x the settled {:.1f} MB (goal <= 1.2 x): {}",
            count, peak_mb, peak_mb / settled_mb, settled_mb, verdict(peak_mb <= 1.2 * settled_mb));
}
BENCHMARK(BM_ReadyInFreshProcess)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_FlushWith100Running(benchmark::State& state) {
    auto& f = fixture();
    rt::EnterGuard guard(f.runtime);
    auto m = f.start();
    std::vector<std::uint64_t> running;
    for (std::uint64_t id = 1; running.size() < 100; ++id) {
        if (id % 3 != 0) running.push_back(id);
    }
    m.inner()->start(running);
    auto events = m.take_events();
    for (auto _ : state) {
        m.inner()->change_flush().flush();
        while (events.try_recv()) {
        }
    }
    state.counters["running"] = static_cast<double>(m.inner()->active_count());
    m.close();
}
BENCHMARK(BM_FlushWith100Running)->Unit(benchmark::kMicrosecond);

// Measured in a fresh process: on this one's heap, which the earlier benchmarks grew, the manager's memory
// comes from pages already resident and the growth reads as nearly nothing.
void BM_MemoryOf10000Downloads(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto got = start_fresh(f.data);
        if (!got) {
            state.SkipWithError("the fresh process did not start a manager");
            return;
        }
        auto growth_mb = static_cast<double>(got->after - got->before) / 1024.0;
        state.counters["rss_growth_MB"] = growth_mb;
        state.counters["peak_rss_MB"] = static_cast<double>(got->peak) / 1024.0;
        goals()["memory"] = fmt::format(
            "memory the manager holds for {} stored downloads of {} bytes each, in a fresh process: "
            "{:.1f} MB ({:.0f} bytes a download), peak {:.1f} MB",
            kDownloads, record_bytes(), growth_mb, growth_mb * 1024 * 1024 / kDownloads,
            static_cast<double>(got->peak) / 1024.0);
    }
}
BENCHMARK(BM_MemoryOf10000Downloads)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100,000 stored downloads in a fresh process: the memory each takes once the start has settled, and the
// peak over the start and one full list answer given after it (the main window's first list, or a client
// of the command door asking for all of it), against that settled figure.
void BM_MemoryOf100000Downloads(benchmark::State& state) {
    constexpr std::uint64_t count = 100'000;
    constexpr double per_download_goal_kib = 2.0, peak_goal = 1.5;
    auto& f = fixture();
    static std::unique_ptr<StoredList> list;
    if (!list) list = std::make_unique<StoredList>(count, f.port);
    for (auto _ : state) {
        auto got = start_fresh(list->data, true);
        if (!got || got->answer == 0) {
            state.SkipWithError("the fresh process did not start a manager and answer the list");
            return;
        }
        const double per_kib = static_cast<double>(got->settled - got->before) / static_cast<double>(count);
        const double ratio = static_cast<double>(got->peak) / static_cast<double>(got->settled);
        state.counters["settled_KiB_per_download"] = per_kib;
        state.counters["peak_over_settled"] = ratio;
        state.counters["answer_MB"] = static_cast<double>(got->answer) / (1024.0 * 1024.0);
        goals()["memory 100000"] = fmt::format(
            "memory per stored download at {} in a fresh process, settled: {:.2f} KiB (goal <= {:.1f} KiB): "
            "{}",
            count, per_kib, per_download_goal_kib, verdict(per_kib <= per_download_goal_kib));
        goals()["peak 100000"] = fmt::format(
            "peak resident memory at {} after one full list answer of {:.1f} MB: {:.1f} MB, {:.2f} x the "
            "settled "
            "{:.1f} MB (goal <= {:.1f} x): {}",
            count, static_cast<double>(got->answer) / (1024.0 * 1024.0),
            static_cast<double>(got->peak) / 1024.0, ratio, static_cast<double>(got->settled) / 1024.0,
            peak_goal, verdict(ratio <= peak_goal));
    }
}
BENCHMARK(BM_MemoryOf100000Downloads)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100,000 downloads as a browser captures them, in a fresh process each time: what each holds once settled
// above what an empty store's start holds, on the first open of a store no manager opened yet (a copy of the
// seeded folder) and on a reopen of that same folder; medians of 3.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::optional<double> settled_of(const fs::path& data) {
    auto got = start_fresh(data);
    if (!got) return std::nullopt;
    return static_cast<double>(got->settled);
}

void BM_BrowserRecordsFirstOpenAndReopen(benchmark::State& state) {
    constexpr std::uint64_t count = 100'000;
    constexpr double goal_kib = 2.1;
    constexpr int runs = 3;
    auto& f = fixture();
    static std::unique_ptr<StoredList> seeded, empty;
    if (!seeded) seeded = std::make_unique<StoredList>(count, f.port, true);
    if (!empty) empty = std::make_unique<StoredList>(0, f.port, true);
    for (auto _ : state) {
        std::vector<double> base, first, again;
        for (int i = 0; i < runs; ++i) {
            Fixture::Dir copy;
            fs::copy(seeded->data, copy.path() / "data", fs::copy_options::recursive);
            auto e = settled_of(empty->data);
            auto a = settled_of(copy.path() / "data");
            auto b = settled_of(copy.path() / "data");
            if (!e || !a || !b) {
                state.SkipWithError("the fresh process did not start a manager");
                return;
            }
            base.push_back(*e);
            first.push_back(*a);
            again.push_back(*b);
        }
        const double empty_kb = median_of(base);
        const double first_kib = (median_of(first) - empty_kb) / static_cast<double>(count);
        const double again_kib = (median_of(again) - empty_kb) / static_cast<double>(count);
        state.counters["first_open_KiB_per_download"] = first_kib;
        state.counters["reopen_KiB_per_download"] = again_kib;
        goals()["browser first"] = fmt::format(
            "first open <= {:.1f} KiB: {:.2f} KiB a download as a browser captures it at {}, above an empty "
            "store's {:.1f} MB: {}",
            goal_kib, first_kib, count, empty_kb / 1024.0, verdict(first_kib <= goal_kib));
        goals()["browser reopen"] = fmt::format("reopen <= {:.1f} KiB: {:.2f} KiB a download: {}", goal_kib,
                                                again_kib, verdict(again_kib <= goal_kib));
        // Within 1%: the medians of equal starts differ by up to half of that from run to run.
        goals()["browser same"] =
            fmt::format("first open <= reopen: {:.3f} KiB against {:.3f} KiB (within 1%): {}", first_kib,
                        again_kib, verdict(first_kib <= again_kib * 1.01));
    }
}
BENCHMARK(BM_BrowserRecordsFirstOpenAndReopen)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SilentAddWithStored(benchmark::State& state) {
    auto& f = fixture();
    const auto count = static_cast<std::uint64_t>(state.range(0));
    static std::map<std::uint64_t, std::unique_ptr<StoredList>> lists;
    auto& list = lists[count];
    if (!list) list = std::make_unique<StoredList>(count, f.port);
    rt::EnterGuard guard(f.runtime);
    ManagerOptions o;
    o.data_dir = list->data;
    o.version = "1.0.0";
    o.secrets = std::make_shared<MemorySecretStore>();
    auto m = Manager::create(std::move(o));
    if (!m) {
        state.SkipWithError(m.error().text.c_str());
        return;
    }
    auto events = m->take_events();
    std::uint64_t n = 0;
    auto added_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        AddRequest req;
        req.url = list->url + "/added/" + std::to_string(count) + "-" + std::to_string(n++) + ".bin";
        auto got = m->inner()->pending().offer(std::move(req), PendingSource::Browser, std::nullopt, true);
        if (!got || !*got) state.SkipWithError("the add was refused");
        while (events.try_recv()) {
        }
    }
    auto added_end = std::chrono::steady_clock::now();
    state.counters["stored"] = static_cast<double>(count);
    static std::map<std::uint64_t, double> per_add;
    per_add[count] = std::chrono::duration<double, std::milli>(added_end - added_start).count() /
                     static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (per_add.contains(0) && per_add.contains(50'000))
        goals()["add"] = fmt::format(
            "one silent add with 50,000 stored downloads: {:.2f} ms, {:.2f} x the {:.2f} ms of an empty "
            "store (goal <= 2 x): {}",
            per_add[50'000], per_add[50'000] / per_add[0], per_add[0],
            verdict(per_add[50'000] <= 2 * per_add[0]));
    // The added downloads go, so the next run starts from the seeded list again.
    std::vector<std::uint64_t> added;
    for (const auto& d : m->inner()->list()) {
        if (d.id > count) added.push_back(d.id);
    }
    m->inner()->stop_all();
    m->inner()->delete_downloads(added, false);
    m->close();
}
BENCHMARK(BM_SilentAddWithStored)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--start-once") return start_once(argv[2], false);
    if (argc == 3 && std::string_view(argv[1]) == "--start-and-list") return start_once(argv[2], true);
    if (argc == 4 && std::string_view(argv[1]) == "--seed-browser") {
        seed_list(fs::path(argv[2]) / "data", fs::path(argv[2]) / "dl", 9, std::stoull(argv[3]), true);
        return 0;
    }
    self_path() = std::filesystem::read_symlink("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf("\nload average at the end: %.2f\n", load[0]);
    for (const auto& [key, line] : goals()) std::printf("%s\n", line.c_str());
    return 0;
}
