// Parses per second for addresses of the kinds the engine meets: downloads, CDN links with long signed
// queries, FTP, IDN hosts, IPv4 and IPv6 literals, and relative links resolved against a page.

#include <benchmark/benchmark.h>

#include <string_view>

#include "common/url.hpp"

namespace {

namespace u = jorv::common::url;

constexpr std::string_view kAbsolute[] = {
    "https://download.example.com/releases/v2.4.1/tool-2.4.1-x86_64.tar.gz",
    "https://github.com/owner/project/releases/download/v1.0.0/project-1.0.0-linux-amd64.zip",
    "https://objects.githubusercontent.com/github-production-release-asset-2e65be/123456/"
    "abcd?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAEXAMPLE%2F20240101%2Fus-east-1%2Fs3%2Faws4_"
    "request&X-Amz-Date=20240101T000000Z&X-Amz-Expires=300&X-Amz-Signature=0123456789abcdef&X-Amz-"
    "SignedHeaders=host&actor_id=0&key_id=0&repo_id=123456&response-content-disposition=attachment%3B%"
    "20filename%3Dproject.zip",
    "http://ftp.debian.org/debian/pool/main/c/curl/curl_7.88.1-10+deb12u5_amd64.deb",
    "ftp://ftp.gnu.org/gnu/emacs/emacs-29.1.tar.xz",
    "ftp://anonymous:guest@ftp.example.org:2121/pub/README",
    "https://cdn.jsdelivr.net/npm/package@1.2.3/dist/bundle.min.js",
    "https://d1234abcd.cloudfront.net/videos/2024/03/"
    "clip_1080p.mp4?Policy=eyJTdGF0ZW1lbnQiOlt7&Signature=abc~def&Key-Pair-Id=APKAEXAMPLE",
    "https://storage.googleapis.com/bucket-name/path/to/object%20with%20spaces.bin",
    "https://example-bucket.s3.eu-west-1.amazonaws.com/archive/2023/"
    "backup.7z?versionId=3HL4kqtJlcpXroDTDmJ%2BrmSpXd3dIbrHY",
    "https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL1234567890&index=3&t=42s",
    "https://video.example.com/hls/"
    "master.m3u8?token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc&expires=1700000000",
    "https://media.example.net/dash/stream/manifest.mpd",
    "https://Example.COM:443/Some/Path/../Other/./file.iso",
    "http://user:p%40ss@intranet.local:8080/share/report.pdf",
    "http://192.168.1.10:8000/files/movie.mkv",
    "http://10.0.0.1/firmware.bin",
    "http://[2001:db8::1]:8080/pkg/app.AppImage",
    "http://[::ffff:192.168.0.1]/index.html",
    "https://[2606:4700:4700::1111]/dns-query?name=example.com",
    "https://bücher.example/katalog/buch.epub",
    "https://münchen.de/stadtplan.pdf",
    "https://пример.рф/files/документ.docx",
    "https://例え.テスト/ダウンロード/file.zip",
    "https://xn--mnchen-3ya.de/plan.pdf",
    "https://mirror.example.org/ubuntu-releases/24.04/ubuntu-24.04-desktop-amd64.iso",
    "https://dl.google.com/linux/direct/google-chrome-stable_current_amd64.deb",
    "https://download.mozilla.org/?product=firefox-latest-ssl&os=linux64&lang=en-US",
    "https://sourceforge.net/projects/sevenzip/files/7-Zip/23.01/7z2301-x64.exe/download",
    "https://files.pythonhosted.org/packages/ab/cd/0123456789/package-1.0-py3-none-any.whl",
    "https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz",
    "https://www.example.com/search?q=c%2B%2B+url+parser&hl=en&start=10#results",
    "https://shop.example.com/product/12345?utm_source=newsletter&utm_medium=email&utm_campaign=spring_sale",
    "https://docs.example.com/manual/chapter 3/section?id=4#part two",
    "https://api.example.com/v1/files/abc123/content?alt=media&key=AIzaSyEXAMPLE",
    "https://drive.example.com/uc?export=download&id=1A2b3C4d5E6f7G8h9I0j",
    "https://wetransfer.com/downloads/0123456789abcdef0123456789abcdef20240101000000/abcdef",
    "https://www.dropbox.com/s/abc123def456/file.zip?dl=1",
    "https://onedrive.live.com/download?cid=0123456789ABCDEF&resid=0123456789ABCDEF%21123&authkey=!AbCdEf",
    "https://cdn.example.com/assets/img/logo@2x.png?v=20240101",
    "https://static.example.com/fonts/Inter-Regular.woff2",
    "https://a.b.c.d.e.example.co.uk/deep/path/with/many/segments/file.txt",
    "https://example.com/path%2Fwith%2Fencoded%2Fslashes/file",
    "https://example.com/%E2%9C%93/%F0%9F%98%80.png",
    "https://example.com/ünïcödé/päth/файл.txt",
    "https://example.com:8443/port/and/query?a=1&b=2&c=3&d=4&e=5",
    "http://localhost:3000/api/download?id=42",
    "http://127.0.0.1:6800/jsonrpc",
    "file:///home/user/Downloads/list.txt",
    "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=file",
    "data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==",
    "mailto:someone@example.com?subject=Download",
};

constexpr std::string_view kRelative[] = {
    "file.zip",
    "../releases/v2/file.tar.gz",
    "/downloads/setup.exe",
    "?page=2",
    "#top",
    "//cdn.example.net/lib.js",
    "images/photo%201.jpg",
    "./a/b/../c.pdf",
    "https://other.example/x.iso",
    "sub/dir/index.html?x=1&y=2",
};

void BM_ParseAbsolute(benchmark::State& state) {
    std::size_t parsed = 0;
    for (auto _ : state) {
        for (const auto text : kAbsolute) {
            auto r = u::parse(text);
            benchmark::DoNotOptimize(r);
            parsed += r.has_value();
        }
    }
    if (parsed != state.iterations() * std::size(kAbsolute)) state.SkipWithError("an address did not parse");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(kAbsolute)));
}
BENCHMARK(BM_ParseAbsolute);

void BM_ParseAsciiOnly(benchmark::State& state) {
    // The same list without the IDN hosts, which pay for the IDNA library.
    std::vector<std::string_view> ascii;
    for (const auto text : kAbsolute) {
        const auto r = u::parse(text);
        if (r && r->hostname().find("xn--") == std::string_view::npos) ascii.push_back(text);
    }
    for (auto _ : state) {
        for (const auto text : ascii) {
            auto r = u::parse(text);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ascii.size()));
}
BENCHMARK(BM_ParseAsciiOnly);

void BM_ParseIdn(benchmark::State& state) {
    for (auto _ : state) {
        auto r = u::parse("https://bücher.example/katalog/buch.epub");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseIdn);

void BM_ResolveRelative(benchmark::State& state) {
    const auto base = u::parse("https://www.example.com/downloads/latest/index.html?lang=en");
    for (auto _ : state) {
        for (const auto text : kRelative) {
            auto r = u::parse(text, *base);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(kRelative)));
}
BENCHMARK(BM_ResolveRelative);

}  // namespace

BENCHMARK_MAIN();
