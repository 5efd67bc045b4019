// jorv-selftest-server: the site the self-test window drives the program against. Prints "port N" once it
// listens on 127.0.0.1 and serves until SIGTERM, SIGINT or the end of stdin.
//
//   /file/NAME?size=N[&bps=B]   N bytes (a fixed pattern), ranges honoured, B bytes per second at most
//   /                           a page linking test files of the types the grabber looks for
//   /media/...                  files made with ffmpeg and zip at start: hls/master.m3u8 (two variants with
//                               sound), hls2/master.m3u8 (video variants and an audio rendition), src.mp4,
//                               test.zip (alpha.bin, docs/beta.dat, readme.txt of 11 bytes)
//   /dbg?TEXT                   answered 200; TEXT is printed as a line "dbg TEXT" on stdout
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "common/async.hpp"
#include "tests/servers/listener.hpp"

namespace {

using asio::ip::tcp;
using jorv::common::Task;
using jorv::common::use_tuple;
namespace fs = std::filesystem;

// Shared by main's thread, which prints the port, and the server's thread, which prints the /dbg
// lines; without it their output could mix.
std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    // std::endl flushes, so a parent reading stdout through a pipe gets the line at once instead
    // of when a buffer fills.
    std::cout << line << std::endl;
}

// Accepts decimal digits and nothing else: "2048" gives 2048, while an empty string, "12x", "-1"
// and a value past 64 bits give nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Gives the raw value, not percent-decoded, of the first item made of the key and '='. For bps in
// "size=2048&bps=100" the first item is passed over and "100" returned; "size=" gives an empty
// string, which number() rejects.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto item = query.substr(0, amp);
        // The '=' test keeps "sizes=1" from matching the key "size"; the length test before it
        // keeps item[key.size()] inside the item.
        if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=')
            return std::string(item.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits: "a%20b" becomes "a b", while "%4" and "%zz" are copied
        // as they stand.
        if (s[i] == '%' && i + 2 < s.size()) {
            unsigned v = 0;
            auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            if (r.ec == std::errc{} && r.ptr == s.data() + i + 3) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i] == '+' ? ' ' : s[i];
    }
    return out;
}

// Compares the end of the name, case included, so callers pass the path without its query:
// /file/site-a.zip gives application/zip, while .exe and .iso get the default.
std::string content_type(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".zip", "application/zip"},
        {".pdf", "application/pdf"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".ts", "video/mp2t"},
        {".html", "text/html; charset=utf-8"},
    };
    for (auto [ext, type] : types)
        if (name.ends_with(ext)) return std::string(type);
    return "application/octet-stream";
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The page the grabber crawls: one file of each type it is asked for, and a page one link further.
constexpr std::string_view kIndex =
    "<!doctype html><html><head><title>Jorv self-test site</title></head><body>\n"
    "<a href=\"/file/site-a.zip?size=2048\">zip</a>\n"
    "<a href=\"/file/site-b.pdf?size=2048\">pdf</a>\n"
    "<a href=\"/file/site-c.mp3?size=2048\">mp3</a>\n"
    "<a href=\"/file/site-d.exe?size=2048\">exe</a>\n"
    "<a href=\"/file/site-e.iso?size=2048\">iso</a>\n"
    "<a href=\"/media/test.zip\">test.zip</a>\n"
    "</body></html>\n";

// The answer to one target before a range is applied. With `pattern` set, `fixed` stays empty and
// the bytes are computed while sending; otherwise body_for makes `size` the length of `fixed`. A
// `bps` of 0 means no throttle.
struct Body {
    int status = 200;
    std::string type;
    std::uint64_t size = 0;
    std::string fixed;  // else the pattern of `size` bytes
    bool pattern = false;
    std::uint64_t bps = 0;
};

// One Site serves all connections. Each session reads a request head, takes the range out of it
// with range_of and passes both to answer, which gets the content from body_for and writes it.
// media_ is not changed after construction, so sessions share no changing state here.
class Site {
  public:
    explicit Site(fs::path media) : media_(std::move(media)) {}

    Task<void> session(tcp::socket sock) {
        std::string buf;
        for (;;) {
            // The read may take in bytes past the blank line. n counts up to and including that
            // line, so only n bytes are erased and the rest stays in buf as the start of the next
            // request.
            auto [ec, n] =
                co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", use_tuple);
            if (ec) co_return;
            std::string head = buf.substr(0, n);
            buf.erase(0, n);
            auto line = std::string_view(head).substr(0, head.find("\r\n"));
            auto sp1 = line.find(' ');
            auto sp2 = line.rfind(' ');
            // The target lies between the first and the last space: in "GET /x HTTP/1.1" these are
            // at 3 and 6, which leaves 2 characters. A line with fewer than two spaces closes the
            // connection.
            if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
            std::string method(line.substr(0, sp1));
            std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
            if (!co_await answer(sock, method, target, range_of(head))) co_return;
        }
    }

  private:
    static std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range_of(
        std::string_view head) {
        // Header names match in any case. Lowering keeps the length, so a position found in the
        // copy also holds in head.
        std::string lower(head);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        auto at = lower.find("\r\nrange: bytes=");
        if (at == std::string::npos) return std::nullopt;
        // 15 is the length of the searched text, with its leading line break.
        auto spec = std::string_view(head).substr(at + 15);
        spec = spec.substr(0, spec.find("\r\n"));
        auto dash = spec.find('-');
        // Nullopt makes answer send the whole body. That goes for several ranges at once and, as
        // the start is then empty, for a suffix range such as "-500"; "100-" is kept, with an open
        // end.
        if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
        auto from = number(spec.substr(0, dash));
        if (!from) return std::nullopt;
        return std::pair{*from, number(spec.substr(dash + 1))};
    }

    Body body_for(std::string_view target) const {
        auto q = target.find('?');
        auto path = target.substr(0, q);
        auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
        Body b;
        if (path == "/") {
            b.type = "text/html; charset=utf-8";
            b.fixed = kIndex;
        } else if (path.starts_with("/dbg")) {
            say("dbg " + percent_decode(query));
            b.type = "text/plain";
            b.fixed = "ok";
        } else if (path.starts_with("/file/") && path.size() > 6) {
            b.type = content_type(path);
            // A missing or malformed size counts as 0 and gives an empty body; bps treated the
            // same way means full speed.
            b.size = number(query_value(query, "size").value_or("0")).value_or(0);
            b.bps = number(query_value(query, "bps").value_or("0")).value_or(0);
            b.pattern = true;
        } else if (path.starts_with("/media/") && path.find("..") == std::string_view::npos &&
                   fs::is_regular_file(media_ / path.substr(7))) {
            b.type = content_type(path);
            b.fixed = read_all(media_ / path.substr(7));
        } else {
            b.status = 404;
            b.type = "text/plain";
            b.fixed = "not found";
        }
        if (!b.pattern) b.size = b.fixed.size();
        return b;
    }

    // False when the connection is to be closed.
    Task<bool> answer(tcp::socket& sock, std::string_view method, std::string_view target,
                      std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range) {
        Body b = body_for(target);
        // `to` is the last byte sent, not one past it. An empty body has no last byte, so 0 stands
        // in and the length below is worked out separately.
        std::uint64_t from = 0, to = b.size ? b.size - 1 : 0;
        int status = b.status;
        // For a size of 2048, "100-199" sends 100 bytes, and "2000-" ends at 2047 and sends 48. A
        // start at or past the end leaves the status at 200 with the whole body.
        if (status == 200 && range && range->first < b.size) {
            from = range->first;
            to = std::min(range->second.value_or(b.size - 1), b.size - 1);
            status = 206;
        }
        std::uint64_t length = b.size ? to - from + 1 : 0;
        std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 404 ? " Not Found" : " OK") +
                           "\r\nContent-Type: " + b.type + "\r\nContent-Length: " + std::to_string(length) +
                           "\r\nAccept-Ranges: bytes\r\n";
        if (status == 206)
            head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                    std::to_string(b.size) + "\r\n";
        head += "\r\n";
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), use_tuple);
        if (ec) co_return false;
        // HEAD gets the Content-Length of the body it leaves out. An empty body must stop here
        // too: from and to are both 0, so the loop would send one byte.
        if (method == "HEAD" || length == 0) co_return true;
        // Tenths of a second at the throttle's rate, else 64 KiB at a time.
        std::uint64_t piece = b.bps ? std::max<std::uint64_t>(b.bps / 10, 1) : 65536;
        asio::steady_timer timer(sock.get_executor());
        for (std::uint64_t at = from; at <= to;) {
            std::uint64_t count = std::min(piece, to - at + 1);
            std::string chunk;
            if (b.pattern) {
                chunk.resize(count);
                // Each byte depends on its offset in the whole file, not in this answer, so parts
                // fetched by range join into the same file as one full download. A block misplaced
                // by 65536 bytes shows, since 65536 % 251 is 25, not 0.
                for (std::uint64_t i = 0; i < count; ++i) chunk[i] = static_cast<char>((at + i) % 251);
            } else {
                chunk = b.fixed.substr(at, count);
            }
            auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(chunk), use_tuple);
            if (wec) co_return false;
            at += count;
            // No pause after the last piece. The wait is awaited, not slept, because all sessions
            // share one thread; time spent writing comes on top of it, which only lowers the rate.
            if (b.bps && at <= to) {
                timer.expires_after(std::chrono::milliseconds(100));
                co_await timer.async_wait(use_tuple);
            }
        }
        co_return true;
    }

    fs::path media_;
};

// ffmpeg-made streams and a zip, a few seconds' work; the folder goes when the server ends.
bool make_media(const fs::path& dir) {
    const std::string script = R"SH(set -e
cd "$1"
ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
hls() { ff "$@" -f hls -hls_time 1 -hls_playlist_type vod; }
ff -f lavfi -i testsrc=size=640x360:rate=24:duration=3 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 \
   -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 24 -keyint_min 24 -sc_threshold 0 \
   -c:a aac -b:a 64k -shortest -movflags +faststart src.mp4
mkdir -p hls/v0 hls/v1 hls2/v0 hls2/a0 zip/docs
hls -i src.mp4 -c copy -hls_segment_filename hls/v0/seg%d.ts hls/v0/index.m3u8
hls -i src.mp4 -vf scale=320:180 -c:v libx264 -preset ultrafast -g 24 -keyint_min 24 -sc_threshold 0 -c:a copy \
    -hls_segment_filename hls/v1/seg%d.ts hls/v1/index.m3u8
hls -i src.mp4 -map 0:v -c copy -hls_segment_filename hls2/v0/seg%d.ts hls2/v0/index.m3u8
hls -i src.mp4 -map 0:a -c copy -hls_segment_filename hls2/a0/seg%d.ts hls2/a0/index.m3u8
cat > hls/master.m3u8 <<'M3U'
#EXTM3U
#EXT-X-VERSION:3
#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,CODECS="avc1.64001e,mp4a.40.2"
v0/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=320x180,CODECS="avc1.64000d,mp4a.40.2"
v1/index.m3u8
M3U
cat > hls2/master.m3u8 <<'M3U'
#EXTM3U
#EXT-X-VERSION:3
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="a0/index.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,CODECS="avc1.64001e,mp4a.40.2",AUDIO="aud"
v0/index.m3u8
M3U
head -c 4096 /dev/zero > zip/alpha.bin
head -c 2048 /dev/zero > zip/docs/beta.dat
printf 'hello world' > zip/readme.txt
(cd zip && zip -q -r ../test.zip alpha.bin docs readme.txt)
)SH";
    // The script goes through a file: quoting it for sh -c would be fragile.
    auto script_path = dir / "make.sh";
    // The temporary stream is destroyed at the end of this statement, so the script is written out
    // and closed before sh opens it.
    std::ofstream(script_path) << script;
    std::string run = "sh '" + script_path.string() + "' '" + dir.string() + "'";
    // `set -e` ends the script at the first command that fails, so a zero status means the media
    // were made to the end.
    return std::system(run.c_str()) == 0;
}

}  // namespace

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Threads started later inherit this mask, which leaves both signals to sigwait. A thread with
    // them unblocked could take one, and its default action would end the process with the folder
    // still there. A SIGTERM sent while the media are made waits until sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts

    std::string templ = (fs::temp_directory_path() / "jorv-selftest-site-XXXXXX").string();
    // mkdtemp puts the real name in place of the X's inside templ, so the path is built from it
    // only afterwards.
    if (!::mkdtemp(templ.data())) {
        std::cerr << "jorv-selftest-server: cannot make a folder\n";
        return 1;
    }
    fs::path media(templ);
    if (!make_media(media)) {
        std::cerr << "jorv-selftest-server: ffmpeg or zip failed\n";
        fs::remove_all(media);
        return 1;
    }
    int sig = 0;
    {
        // Declared before the listener and so destroyed after it: open sessions hold a pointer to
        // this Site until the listener has joined its thread and dropped their frames.
        Site site(media);
        jorv::testservers::Listener listener("127.0.0.1",
                                             [&site](tcp::socket s) { return site.session(std::move(s)); });
        say("port " + std::to_string(listener.port()));
        // Turns the end of stdin, or a read error, into the SIGTERM that sigwait takes, so every
        // way to stop runs the same cleanup. With stdin at /dev/null the server therefore ends
        // right after it starts.
        std::thread watcher([] {
            char buf[256];
            while (::read(0, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        });
        // Detached because a blocked read could not be joined when a signal comes first. The
        // thread captures nothing, so it may outlive this block.
        watcher.detach();
        sigwait(&signals, &sig);
    }
    // Runs after the block has ended the listener, so no session is still reading from the folder.
    fs::remove_all(media);
    return 0;
}
