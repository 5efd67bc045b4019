// Proxy lookups per second through a typical proxy auto-config script of 40 rules (domain suffixes,
// shell patterns, plain names, address blocks), answered from the lookup cache and by the script.
#include <benchmark/benchmark.h>

#include <string>

#include "core/net/pac.hpp"

using namespace jorv::core;

namespace {

// 40 rules in the shape company scripts have; no rule needs name resolution, so the figures are the
// runtime's own.
std::string forty_rules() {
    std::string s =
        "function FindProxyForURL(url, host) {\n"
        "  host = host.toLowerCase();\n"
        "  if (isPlainHostName(host)) return 'DIRECT';\n"
        "  var literal = /^[0-9.]+$/.test(host);\n";
    for (int i = 0; i < 12; ++i)
        s += "  if (dnsDomainIs(host, '.intranet" + std::to_string(i) + ".example')) return 'DIRECT';\n";
    for (int i = 0; i < 12; ++i)
        s += "  if (shExpMatch(url, 'http*://*.cdn" + std::to_string(i) +
             ".example/*')) return 'PROXY cache.example:3128';\n";
    for (int i = 0; i < 8; ++i)
        s += "  if (literal && isInNet(host, '10." + std::to_string(i) +
             ".0.0', '255.255.0.0')) return 'DIRECT';\n";
    for (int i = 0; i < 6; ++i)
        s += "  if (localHostOrDomainIs(host, 'portal" + std::to_string(i) +
             ".example.com')) return 'DIRECT';\n";
    s += "  if (shExpMatch(host, '*.partner.example')) return 'SOCKS socks.example:1080';\n";
    s += "  return 'PROXY proxy.example:8080; DIRECT';\n}\n";
    return s;
}

pac::Pac& resolver() {
    static pac::Pac p = *pac::Pac::from_script(forty_rules());
    return p;
}

void BM_LookupCached(benchmark::State& state) {
    auto& p = resolver();
    auto url = *jorv::common::url::parse("https://downloads.vendor.example/files/setup.exe");
    p.find_proxy(url);
    for (auto _ : state) benchmark::DoNotOptimize(p.find_proxy(url));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCached);

void BM_LookupThroughTheScript(benchmark::State& state) {
    auto& p = resolver();
    std::uint64_t n = 0;
    // Distinct addresses, so that every lookup runs the script (http keeps the path in the key).
    for (auto _ : state) {
        state.PauseTiming();
        auto url = *jorv::common::url::parse("http://www.site.example/item/" + std::to_string(n++) + "/" +
                                             std::to_string(state.iterations()));
        state.ResumeTiming();
        benchmark::DoNotOptimize(p.find_proxy(url));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupThroughTheScript)->UseRealTime();

void BM_LookupThroughTheScriptFromFourThreads(benchmark::State& state) {
    auto& p = resolver();
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto url =
            *jorv::common::url::parse("http://t" + std::to_string(state.thread_index()) + ".example/x/" +
                                      std::to_string(n++) + "/" + std::to_string(state.iterations()));
        state.ResumeTiming();
        benchmark::DoNotOptimize(p.find_proxy(url));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupThroughTheScriptFromFourThreads)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
