// The stream readers on large inputs: HLS playlists of 20,000 segments, of 500,000 (the piece budget)
// and of 2.5 million (refused), DASH manifests whose
// timelines expand to 500,000 pieces and to one more than the budget, and the XML tree of a 10 MB
// manifest, and an HLS master with 120,000 audio renditions. Targets: 20,000 segments under 100 ms;
// 120,000 renditions under 1 s; 500,000 pieces under 3 s with a peak RSS under
// 400 MB, and the refused manifest within the same bounds. The "peak_rss_mb" counter is the process's
// peak so far. "held_per_piece" at the budget, before the pieces' addresses were indexes into a shared
// table and after: 152 -> 126 bytes (one folder), 472 -> 106 (two long folders), DASH 157 -> 117.
#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <string>

#include "media/dash.hpp"
#include "media/hls.hpp"
#include "media/xml.hpp"

namespace {

using namespace jorv::media;

const jorv::common::url::Url& base() {
    static const auto url = *jorv::common::url::parse("https://cdn.example/stream/manifest");
    return url;
}

double peak_rss_mb() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_maxrss) / 1024.0;
}

std::string hls_playlist(int segments) {
    std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < segments; ++i)
        s += "#EXTINF:6.006,\nsegment_" + std::to_string(i) + ".ts?token=abcdef\n";
    return s + "#EXT-X-ENDLIST\n";
}

// One video representation whose timeline gives `pieces` media segments (split over several S elements).
std::string dash_timeline(std::uint64_t pieces) {
    std::string s =
        R"(<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static"><Period><AdaptationSet contentType="video">)"
        R"(<Representation id="v1" bandwidth="1000000" height="720"><SegmentTemplate timescale="1000" media="seg-$RepresentationID$-$Number%06d$.m4s"><SegmentTimeline>)";
    for (std::uint64_t left = pieces; left > 0;) {
        auto n = std::min<std::uint64_t>(left, 100000);
        s += "<S d=\"2000\" r=\"" + std::to_string(n - 1) + "\"/>";
        left -= n;
    }
    return s + "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>";
}

// About 10 MB of SegmentList entries with attributes, entities and white space.
std::string big_manifest() {
    std::string s =
        "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">\n <Period>\n  "
        "<AdaptationSet>\n";
    int rep = 0;
    while (s.size() < 10 * 1000 * 1000) {
        s += "   <Representation id=\"r" + std::to_string(rep++) + "\" bandwidth=\"500000\"><SegmentList>\n";
        for (int i = 0; i < 100; ++i)
            s += "    <SegmentURL media=\"chunk-" + std::to_string(i) + ".m4s?a=1&amp;b=2\" mediaRange=\"" +
                 std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 999) + "\"/>\n";
        s += "   </SegmentList></Representation>\n";
    }
    return s + "  </AdaptationSet>\n </Period>\n</MPD>\n";
}

void BM_HlsParse20000(benchmark::State& state) {
    auto text = hls_playlist(20000);
    for (auto _ : state) {
        auto p = hls::parse(text, base());
        if (!p) state.SkipWithError(p.error().display().c_str());
        benchmark::DoNotOptimize(p);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_HlsParse20000)->Unit(benchmark::kMillisecond);

// Audio renditions over eight groups, each with a variant: every rendition kept once, with its group's codec.
std::string hls_master(int renditions) {
    std::string s = "#EXTM3U\n";
    for (int i = 0; i < renditions; ++i)
        s += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g" + std::to_string(i % 8) + "\",NAME=\"a" +
             std::to_string(i) + "\",URI=\"audio/" + std::to_string(i) + ".m3u8\"\n";
    for (int i = 0; i < 8; ++i)
        s += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(100000 + i) +
             ",CODECS=\"avc1.64001e,mp4a.40.2\",AUDIO=\"g" + std::to_string(i) + "\"\nvideo/" +
             std::to_string(i) + ".m3u8\n";
    return s;
}

void BM_HlsMasterRenditions(benchmark::State& state) {
    auto text = hls_master(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto p = hls::parse(text, base());
        if (!p) state.SkipWithError(p.error().display().c_str());
        benchmark::DoNotOptimize(p);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_HlsMasterRenditions)->Arg(40000)->Arg(120000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Heap bytes in use now, large blocks of their own included.
double heap_in_use() {
    auto m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

// A playlist at the piece budget, and one of 2.5 million segments in 32.5 MB (the fetch cap) refused.
// "held_per_piece" is what the parsed playlist keeps, in bytes per piece.
void BM_HlsPlaylistAtBudget(benchmark::State& state) {
    auto text = hls_playlist(500000);
    for (auto _ : state) {
        auto before = heap_in_use();
        auto p = hls::parse(text, base());
        if (!p) state.SkipWithError(p.error().display().c_str());
        state.counters["held_per_piece"] = (heap_in_use() - before) / 500000.0;
        benchmark::DoNotOptimize(p);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_HlsPlaylistAtBudget)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same at the budget with pieces alternating between two folders of 200 characters, as a playlist of
// two mirrors or of numbered folders has them.
void BM_HlsPlaylistAtBudgetTwoFolders(benchmark::State& state) {
    const std::string folders[] = {"https://cdn.example/" + std::string(200, 'a') + "/",
                                   "https://cdn.example/" + std::string(200, 'b') + "/"};
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n";
    for (int i = 0; i < 500000; ++i)
        text += "#EXTINF:6.006,\n" + folders[i % 2] + "s" + std::to_string(i) + ".ts\n";
    text += "#EXT-X-ENDLIST\n";
    for (auto _ : state) {
        auto before = heap_in_use();
        auto p = hls::parse(text, base());
        if (!p) state.SkipWithError(p.error().display().c_str());
        state.counters["held_per_piece"] = (heap_in_use() - before) / 500000.0;
        benchmark::DoNotOptimize(p);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_HlsPlaylistAtBudgetTwoFolders)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HlsPlaylistOverBudget(benchmark::State& state) {
    std::string text = "#EXTM3U\n";
    for (int i = 0; i < 2500000; ++i) text += "#EXTINF:1,\na\n";
    text += "#EXT-X-ENDLIST\n";
    for (auto _ : state) {
        auto p = hls::parse(text, base());
        if (p) state.SkipWithError("the playlist over the budget was accepted");
        benchmark::DoNotOptimize(p);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_HlsPlaylistOverBudget)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DashTimeline500000(benchmark::State& state) {
    auto text = dash_timeline(500000);
    for (auto _ : state) {
        auto before = heap_in_use();
        auto d = dash::parse(text, base());
        if (!d) state.SkipWithError(d.error().display().c_str());
        state.counters["held_per_piece"] = (heap_in_use() - before) / 500000.0;
        benchmark::DoNotOptimize(d);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_DashTimeline500000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DashTimelineOverBudget(benchmark::State& state) {
    auto text = dash_timeline(500001);
    for (auto _ : state) {
        auto d = dash::parse(text, base());
        if (d) state.SkipWithError("the manifest over the budget was accepted");
        benchmark::DoNotOptimize(d);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_DashTimelineOverBudget)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_XmlParse10MB(benchmark::State& state) {
    auto text = big_manifest();
    for (auto _ : state) {
        auto root = xml::parse(text);
        if (!root) state.SkipWithError(root.error().c_str());
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_XmlParse10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
