// Writing and reading a full download record: the codec against nlohmann::json's dump and parse.
#include <benchmark/benchmark.h>

#include "common/json.hpp"
#include "core/model.hpp"

namespace json = jorv::common::json;
using jorv::core::DownloadRecord;

namespace {

// Builds the one record that the four timings share, with plain fixed values so that each run
// handles the same input. The codec goes straight between record and text, while the nlohmann
// cases start from text the codec wrote and work on a generic tree.
DownloadRecord sample() {
    DownloadRecord r;
    r.id = 123456;
    r.url =
        "https://downloads.example.com/releases/v2.4.1/app-2.4.1-linux-x86_64.tar.gz?token=abcdef0123456789";
    r.final_url = "https://cdn-eu-1.example.net/releases/app-2.4.1-linux-x86_64.tar.gz";
    r.file_name = "app-2.4.1-linux-x86_64.tar.gz";
    r.save_dir = "/home/ann/Downloads/Compressed";
    // Exactly 700 MiB (700 * 1,048,576), with the downloaded count below it, as in a transfer
    // under way.
    r.size = 734003200;
    r.downloaded = 123456789;
    r.status = jorv::core::DownloadStatus::Downloading;
    r.resumable = true;
    r.max_connections = 8;
    r.category = "compressed";
    r.queue_id = "main";
    r.referer = "https://example.com/download";
    r.page_url = "https://example.com/download";
    r.cookies = "session=0123456789abcdef0123456789abcdef; theme=dark; consent=yes";
    r.user_agent =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
    r.headers = {{"Accept", "*/*"}, {"Accept-Language", "en-GB,en;q=0.9"}};
    r.mime = "application/gzip";
    // The quotes are part of the value, so JSON writers must escape them and readers must undo
    // that.
    r.etag = "\"5f3c-61a2b3c4d5e6f\"";
    r.last_modified = "Tue, 15 Oct 2024 09:12:44 GMT";
    r.added_at = 1729000000000;
    r.last_try_at = 1729000005000;
    r.temp_path = "/home/ann/Downloads/Compressed/app-2.4.1-linux-x86_64.tar.gz.jorvpart";
    return r;
}

void CodecWrite(benchmark::State& st) {
    // Built before the loop, so only the writing is timed.
    auto r = sample();
    for (auto _ : st) benchmark::DoNotOptimize(json::write(r));
}
BENCHMARK(CodecWrite);

void CodecRead(benchmark::State& st) {
    auto text = json::write(sample());
    for (auto _ : st) benchmark::DoNotOptimize(json::read<DownloadRecord>(text));
}
BENCHMARK(CodecRead);

void NlohmannDump(benchmark::State& st) {
    // This parse is untimed setup; the loop measures dump alone.
    auto v = nlohmann::json::parse(json::write(sample()));
    for (auto _ : st) benchmark::DoNotOptimize(v.dump());
}
BENCHMARK(NlohmannDump);

void NlohmannParse(benchmark::State& st) {
    auto text = json::write(sample());
    // Each pass stops at the tree and fills no DownloadRecord, unlike CodecRead.
    for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(NlohmannParse);

}  // namespace

BENCHMARK_MAIN();
