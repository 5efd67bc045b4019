// The site grabber: link extraction from an 8 MiB page (on the blocking pool, as the crawler runs it), and a
// crawl of a 2,000-page site on nginx over loopback with 10 pages at once (pages per second reported).
// Targets, printed with their verdicts: at most 1 s for the 8 MiB page; at least 300 pages/s. Measured on a
// machine under a load of about 32 on 8 cores: 2.79 s for the 8 MiB page (about 80,000 links; gumbo's parse
// is most of it), 2,550 pages/s. With gumbo's memory taken from an arena (under a load of about
// 18): 1.52-1.56 s before, 1.15-1.23 s after, peak RSS of the process 327 MiB before, 350 MiB after.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/rt.hpp"
#include "grabber/crawl.hpp"
#include "grabber/links.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using namespace jorv;
namespace crawl = jorv::grabber::crawl;

constexpr int kPages = 2000;
constexpr double kPageGoalSeconds = 1.0;
constexpr double kCrawlGoalPagesPerSecond = 300;

using Clock = std::chrono::steady_clock;

// What the goals are judged on, from the runs that were made (a filter may leave one out).
std::optional<double> page_seconds;  // the mean of the 8 MiB page's runs, as the benchmark's line gives it
std::optional<double> crawl_rate;    // pages a second over all of the crawl's runs

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Counts what a crawl reports.
class Counter : public core::GrabObserver {
  public:
    void file(core::FoundFile) override { files.fetch_add(1); }
    void progress(core::CrawlProgress p) override { explored.store(p.pages_explored); }
    std::atomic<std::uint32_t> files{0}, explored{0};
};

// A page of links and text, 8 MiB long.
std::string big_page() {
    std::string html = "<html><body>";
    for (int i = 0; html.size() < 8 * 1024 * 1024; ++i) {
        html += "<p>Some text of paragraph " + std::to_string(i) + ", with <a href=\"/p/" +
                std::to_string(i % 5000) + ".html\">a link</a> and <img src=\"/i/" + std::to_string(i) +
                ".jpg\" alt=\"x\"></p>\n";
    }
    return html + "</body></html>";
}

void BM_ExtractFrom8MiBPage(benchmark::State& state) {
    auto runtime = core::rt::Runtime::create(2, 2);
    auto html = big_page();
    auto page = *common::url::parse("https://example.com/big.html");
    std::size_t found = 0;
    std::vector<double> runs;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto job = [&] { return grabber::links::extract(page, html).size(); };
        found = core::rt::block_on(*runtime, core::rt::blocking(job));
        runs.push_back(seconds_since(t0));
    }
    page_seconds = std::accumulate(runs.begin(), runs.end(), 0.0) / static_cast<double>(runs.size());
    state.counters["links"] = static_cast<double>(found);
    state.counters["MiB"] = static_cast<double>(html.size()) / (1024.0 * 1024.0);
    runtime->shutdown();
}
BENCHMARK(BM_ExtractFrom8MiBPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Crawl2000Pages(benchmark::State& state) {
    jorv::tests::Sandbox site;
    // Each page links the next ten and one file: a wide, shallow site.
    for (int i = 0; i < kPages; ++i) {
        std::string body = "<html><body>";
        for (int k = 1; k <= 10; ++k)
            body += "<a href=\"/p" + std::to_string((i * 10 + k) % kPages) + ".html\">n</a>";
        body += "<a href=\"/f" + std::to_string(i) + ".pdf\">f</a></body></html>";
        site.write("p" + std::to_string(i) + ".html", body);
    }
    testservers::Nginx web({.root = site.path(), .server_extra = "types { text/html html; }"});
    auto runtime = core::rt::Runtime::create(4, 2);
    core::rt::EnterGuard guard(runtime);
    auto client = *core::http::ClientBuilder().no_proxy().build();
    std::uint32_t explored = 0;
    double crawled = 0, crawl_time = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        core::CrawlOptions o;
        o.start_url = web.url("/p0.html");
        o.file_types = {"pdf"};
        o.depth_limit = 20;
        o.page_limit = kPages;
        o.pages_at_once = 10;
        o.same_site_only = true;
        auto seen = std::make_shared<Counter>();
        auto ended = core::rt::block_on(
            *runtime, crawl::run(client, core::http::base_headers("bench", std::nullopt, {}), o, seen,
                                 core::rt::CancelToken()));
        if (!ended) state.SkipWithError("the crawl failed");
        explored = seen->explored.load();
        crawl_time += seconds_since(t0);
        crawled += explored;
    }
    if (crawl_time > 0) crawl_rate = crawled / crawl_time;
    state.counters["pages"] = explored;
    state.counters["pages/s"] = benchmark::Counter(
        static_cast<double>(explored) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    runtime->shutdown();
}
BENCHMARK(BM_Crawl2000Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::string load_average() {
    std::string one, five, fifteen;
    std::ifstream("/proc/loadavg") >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (page_seconds)
        std::printf("goal links of the 8 MiB page <= %.2f s: %s (%.2f s, the mean of its runs)\n",
                    kPageGoalSeconds, *page_seconds <= kPageGoalSeconds ? "met" : "missed", *page_seconds);
    if (crawl_rate)
        std::printf("goal crawl of %d pages >= %.0f pages/s: %s (%.0f pages/s)\n", kPages,
                    kCrawlGoalPagesPerSecond, *crawl_rate >= kCrawlGoalPagesPerSecond ? "met" : "missed",
                    *crawl_rate);
    std::printf("load average: %s\n", load_average().c_str());
    return 0;
}
