// The player's server and remux over a real manager, each figure printed with its goal beside it:
//   serve   a finished 1 GiB file on tmpfs read with curl through the player server and from nginx serving
//           the same file: throughputs, their ratio and each server's CPU time (reported, no goal);
//   piece   a player waiting at the position a running download writes next: from the moment the origin
//           sends a piece to the moment its bytes reach the player (p95 <= 120 ms);
//   seek    a 1080p H.264 and AC-3 Matroska film remuxed from a point in its middle, the video copied: the
//           time from the remux command to its first chunk, and to the first chunk holding media (<= 1.5 s);
//   unread  a remux run whose chunks nobody fetches: the growth of this process's resident memory against the
//           bound of the run's queue;
//   status  play_status of a stopped download of 5,000 stored pieces (p95 <= 10 ms);
//   peers   with 18,000 loopback sockets held open, a request whose peer the server checks and turns away
//           with a 404 (p95 <= 5 ms), beside one read of /proc/net/tcp, which the check no longer needs.
// Fixtures are made at run time (random bytes, ffmpeg -f lavfi) in one folder of the run's own on
// tmpfs (under $JORV_BENCH_DIR when set), which also holds the manager's data and the servers' files and
// goes at the end; servers listen on 127.0.0.1.
// Measured at load average 12-17 on 8 cores: serve 1149 against 1186 MiB/s with curl (0.97; curl's small
// reads bound both), 1114 against 1369 MiB/s read 4 MiB a call (0.81), the player server spending 0.62 s of
// CPU on the GiB against nginx's 0.27 s: it copies each MiB from the file and into the socket where nginx
// sends the file's pages (perf: the kernel's copies and the buffer's clearing, nothing of its own); piece
// p95 77 ms, which is the server's 80 ms poll; seek 351 ms median, 485 ms at most to the first media;
// unread 1.1 MiB; status p95 1.45 ms; peers p95 0.36 ms with 18,000 sockets open, where one read of
// /proc/net/tcp alone took 33 ms (4.1 MiB).
//
//   cmake --build build --target play_bench && build/bin/bench/play_bench            # every part
//   build/bin/bench/play_bench piece seek                                             # some of them
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/socket_table.hpp"
#include "core/manager/inner.hpp"
#include "core/play/file_view.hpp"
#include "core/play/hub.hpp"
#include "core/play/media.hpp"
#include "core/play/remux_run.hpp"
#include "core/play/server.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/core/play/player_client.hpp"
#include "tests/servers/raw_server.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = jorv::testservers;
using Clock = std::chrono::steady_clock;
using jorv::tests::connect_loopback;
using jorv::tests::fetch;
using jorv::tests::receive;
using jorv::tests::run_text;

std::vector<std::string> report;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

double own_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc.
double cpu_seconds_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto after = text.rfind(')');
    if (after == std::string::npos) return 0;
    std::istringstream fields(text.substr(after + 2));
    std::string f;
    double utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A child of this process by its command name.
int child_named(std::string_view name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && text.substr(open + 1, close - open - 1) == name) return std::stoi(pid);
    }
    return 0;
}

void write_random(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : block) w = gen();
        auto n = std::min<std::uint64_t>(size - done, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// The settings of a bench: the test settings with Debian's ffmpeg.
void seed_settings(ManagerEnv& env) {
    auto s = env.settings();
    s.ffmpeg_path = "/usr/bin/ffmpeg";
    env.seed_settings(s);
}

DownloadRecord finished(const ManagerEnv& env, std::uint64_t id, const fs::path& file) {
    auto rec = env.download(id, "http://127.0.0.1:9/" + file.filename().string(), file.filename().string());
    rec.save_dir = file.parent_path().string();
    rec.status = DownloadStatus::Completed;
    rec.size = fs::file_size(file);
    rec.downloaded = *rec.size;
    return rec;
}

std::string path_of(const Inner& inner, std::uint64_t id, const std::string& route) {
    return "/" + play::hub(inner).secret(id) + "/" + std::to_string(id) + "/" + route;
}

// ---- serve ----------------------------------------------------------------------------------------------

struct Transfer {
    double seconds = 0;
    double cpu = 0;  // the server's
};

// curl's transfer time of the whole answer.
double curl_seconds(const std::string& url, std::uint64_t expected) {
    auto out = run_text("curl -s -o /dev/null -w '%{size_download} %{time_total}' '" + url + "'");
    std::istringstream in(out);
    std::uint64_t bytes = 0;
    double seconds = 0;
    in >> bytes >> seconds;
    if (bytes != expected) throw std::runtime_error(fmt::format("curl got {} of {} bytes", bytes, expected));
    return seconds;
}

// The same read by a client that takes 4 MiB a call, which curl's small buffer cannot keep up with.
double plain_seconds(std::uint16_t port, const std::string& target, std::uint64_t expected) {
    int fd = connect_loopback(port);
    auto t0 = Clock::now();
    send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::vector<char> buf(4 << 20);
    std::uint64_t got = 0;
    for (ssize_t n; (n = receive(fd, buf.data(), buf.size())) > 0;) got += static_cast<std::uint64_t>(n);
    auto seconds = ms_between(t0, Clock::now()) / 1000.0;
    ::close(fd);
    if (got < expected)
        throw std::runtime_error(fmt::format("the plain read got {} of {} bytes", got, expected));
    return seconds;
}

// The run's own folder. TMPDIR points into it, so that every sandbox of the fixtures (the manager's data, the
// servers' files) is made inside and nothing is left in the shared temporary folders.
const fs::path& run_dir() {
    static jorv::tests::Sandbox dir = [] {
        const char* base = std::getenv("JORV_BENCH_DIR");
        return jorv::tests::Sandbox(base ? fs::path(base) : fs::path("/dev/shm"));
    }();
    return dir.path();
}

void serve() {
    constexpr std::uint64_t kSize = 1ull << 30;
    constexpr int kRounds = 3;
    jorv::tests::Sandbox shm(run_dir());
    auto file = shm.path() / "film.mkv";
    write_random(file, kSize);
    ManagerEnv env;
    seed_settings(env);
    env.seed(finished(env, 1, file));
    env.play = std::make_shared<jorv::core::PlayHub>();
    auto m = env.start();
    auto inner = m.inner();
    auto port = play::play_address(inner);
    if (!port || !inner->play_open(1)) throw std::runtime_error("no player server");
    ts::Nginx web({.root = shm.path(), .server_extra = {}, .http_extra = {}});
    int nginx = child_named("nginx");
    if (!nginx) throw std::runtime_error("nginx's process not found");
    auto ours = fmt::format("http://127.0.0.1:{}{}", *port, path_of(*inner, 1, "file/film.mkv"));

    std::vector<Transfer> player, origin;
    for (int i = 0; i < kRounds; ++i) {
        auto cpu = cpu_seconds_of(nginx);
        auto seconds = curl_seconds(web.url("/film.mkv"), kSize);
        origin.push_back({seconds, cpu_seconds_of(nginx) - cpu});
        cpu = own_cpu_seconds();
        seconds = curl_seconds(ours, kSize);
        player.push_back({seconds, own_cpu_seconds() - cpu});
    }
    std::vector<Transfer> player_plain, origin_plain;
    for (int i = 0; i < kRounds; ++i) {
        origin_plain.push_back({plain_seconds(web.port(), "/film.mkv", kSize), 0});
        player_plain.push_back({plain_seconds(*port, path_of(*inner, 1, "file/film.mkv"), kSize), 0});
    }
    auto median = [](std::vector<Transfer> v) {
        std::sort(v.begin(), v.end(),
                  [](const Transfer& a, const Transfer& b) { return a.seconds < b.seconds; });
        return v[v.size() / 2];
    };
    auto p = median(player), o = median(origin);
    constexpr double kMiB = 1024.0 * 1024.0;
    auto rate = [&](const Transfer& t) { return static_cast<double>(kSize) / kMiB / t.seconds; };
    report.push_back(
        fmt::format("a finished 1 GiB file from tmpfs, median of {} curl reads: "
                    "player server {:.0f} MiB/s, nginx {:.0f} MiB/s, ratio {:.2f} (no goal: reported)",
                    kRounds, rate(p), rate(o), rate(p) / rate(o)));
    report.push_back(fmt::format(
        "  CPU for the GiB: player server (this process) {:.2f} s, nginx {:.2f} s, {:.1f} x nginx's", p.cpu,
        o.cpu, o.cpu > 0 ? p.cpu / o.cpu : 0.0));
    auto pp = median(player_plain), op = median(origin_plain);
    report.push_back(fmt::format(
        "  read 4 MiB a call (median of {}): player server {:.0f} MiB/s, nginx {:.0f} MiB/s, ratio {:.2f}",
        kRounds, rate(pp), rate(op), rate(pp) / rate(op)));
}

// ---- piece ----------------------------------------------------------------------------------------------

// An origin whose body goes out when the bench says: it answers the engine's request with the length of the
// whole file and no ranges, then sends pieces one at a time.
class Feed {
  public:
    explicit Feed(std::uint64_t total) : total_(total) {
        fd_ = ts::listen_loopback(port_);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Feed() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        std::lock_guard lock(mutex_);
        for (int c : open_) ::close(c);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/film.mp4", port_); }

    // Waits for the engine's body connection.
    bool connected(std::chrono::seconds max) {
        std::unique_lock lock(mutex_);
        return ready_.wait_for(lock, max, [&] { return body_ >= 0; });
    }
    bool send(std::string_view bytes) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = body_;
        }
        return send_all(fd, bytes);
    }

  private:
    void accept_loop() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            auto request = ts::read_request_head(c);
            send_all(c,
                     fmt::format("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: {}\r\n\r\n",
                                 total_));
            std::lock_guard lock(mutex_);
            open_.push_back(c);
            if (request.starts_with("GET ") && body_ < 0) {
                body_ = c;
                ready_.notify_all();
            }
        }
    }

    std::uint64_t total_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<int> open_;
    int body_ = -1;
};

// Reads an answer until `want` body bytes came; when they did.
std::optional<Clock::time_point> receive_body(int fd, std::size_t want) {
    std::string got;
    char buf[65536];
    std::size_t body_at = std::string::npos;
    for (;;) {
        auto n = receive(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<std::size_t>(n));
        if (body_at == std::string::npos) {
            auto end = got.find("\r\n\r\n");
            if (end != std::string::npos) body_at = end + 4;
        }
        if (body_at != std::string::npos && got.size() - body_at >= want) return Clock::now();
    }
}

void piece() {
    constexpr std::size_t kPiece = 256 * 1024;
    constexpr int kSamples = 80;
    const std::string bytes(kPiece, 'p');
    Feed feed((kSamples + 2) * kPiece);
    ManagerEnv env;
    seed_settings(env);
    auto rec = env.download(2, feed.url(), "film.mp4");
    rec.max_connections = 1;
    env.seed(rec);
    env.play = std::make_shared<jorv::core::PlayHub>();
    auto m = env.start();
    auto inner = m.inner();
    auto port = play::play_address(inner);
    if (!port || !inner->play_open(2)) throw std::runtime_error("no player");
    if (!feed.connected(30s)) throw std::runtime_error("the engine never asked the origin");

    std::mt19937 gen(7);
    std::uniform_int_distribution<int> pause_ms(40, 240);
    std::vector<double> waits;
    for (int i = 0; i <= kSamples; ++i) {
        // The player asks from the next byte on, as a media element does, and waits there.
        int fd = connect_loopback(*port);
        auto target = path_of(*inner, 2, "file/film.mp4");
        send_all(fd,
                 fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nRange: bytes={}-\r\n\r\n", target, i * kPiece));
        auto arrived = std::async(std::launch::async, [fd] { return receive_body(fd, kPiece); });
        // A pause of its own each time, so that the piece lands anywhere in the server's wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(gen)));
        auto sent = Clock::now();
        if (!feed.send(bytes)) throw std::runtime_error("the origin's connection closed");
        auto got = arrived.get();
        ::close(fd);
        if (!got) throw std::runtime_error("the player's answer ended early");
        if (i > 0) waits.push_back(ms_between(sent, *got));  // the first one waited for the run to start
    }
    auto p95 = percentile(waits, 0.95);
    report.push_back(fmt::format(
        "a 256 KiB piece's arrival to the waiting player's bytes, {} pieces: "
        "p50 {:.0f} ms, p95 {:.0f} ms, max {:.0f} ms (goal p95 <= 120 ms): {}",
        waits.size(), percentile(waits, 0.5), p95, percentile(waits, 1.0), p95 <= 120 ? "met" : "missed"));
}

// ---- seek and unread ------------------------------------------------------------------------------------

// A 1080p film: H.264 with a key frame every two seconds and AC-3 sound, in Matroska.
fs::path make_film(const fs::path& dir, int seconds) {
    auto path = dir / "film.mkv";
    auto cmd = fmt::format(
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
        "testsrc2=size=1920x1080:rate=24:duration={0} "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration={0} -c:v libx264 -preset ultrafast "
        "-profile:v high -pix_fmt yuv420p -g 48 -c:a ac3 -ac 6 '{1}'",
        seconds, path.string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the film");
    return path;
}

struct Player {
    ManagerEnv env;
    std::optional<Manager> m;
    std::shared_ptr<Inner> inner;
    std::uint16_t port = 0;
    RemuxRequest request;

    explicit Player(const fs::path& film) {
        seed_settings(env);
        env.seed(finished(env, 3, film));
        env.play = std::make_shared<jorv::core::PlayHub>();
        m.emplace(env.start());
        inner = m->inner();
        auto p = play::play_address(inner);
        if (!p || !inner->play_open(3)) throw std::runtime_error("no player");
        port = *p;
        auto probe = rt::block_on(*inner->runtime(), play::play_probe(inner, 3));
        if (!probe || !probe->video || probe->audio.empty())
            throw std::runtime_error("the film's probe failed: " + (probe ? "no streams" : probe.error()));
        request.video_stream = probe->video->index;
        request.video_codec = probe->video->codec;
        request.audio_stream = probe->audio[0].index;
        request.encode_audio = true;  // AC-3 becomes AAC, as the player asks for it
        request.audio_channels = probe->audio[0].channels;
    }

    std::uint64_t start(double at) {
        auto r = request;
        r.start = at;
        auto started = rt::block_on(*inner->runtime(), play::play_remux(inner, 3, r));
        if (!started) throw std::runtime_error("remux: " + started.error());
        return started->run;
    }
};

// A fragment's "moof" box: the chunk carries media, not only the header.
bool holds_media(const std::string& body) {
    return body.find("moof") != std::string::npos;
}

void seek(Player& player) {
    std::vector<double> first, media;
    for (double at : {30.0, 45.0, 60.0, 75.0, 90.0}) {
        auto t0 = Clock::now();
        auto run = player.start(at);
        auto target = path_of(*player.inner, 3, fmt::format("remux/{}", run));
        std::optional<double> first_ms;
        for (int tries = 0; tries < 60; ++tries) {
            auto [status, body] = fetch(player.port, target);
            if (status == 204) continue;
            if (status != 200) throw std::runtime_error(fmt::format("remux chunk answered {}", status));
            if (!first_ms) first_ms = ms_between(t0, Clock::now());
            if (holds_media(body)) {
                media.push_back(ms_between(t0, Clock::now()));
                break;
            }
        }
        if (!first_ms || media.size() < first.size() + 1) throw std::runtime_error("no media from the remux");
        first.push_back(*first_ms);
    }
    auto worst = percentile(media, 1.0);
    report.push_back(
        fmt::format("1080p H.264 copied, AC-3 to AAC, remux started mid-film, {} seeks: "
                    "first chunk median {:.0f} ms, max {:.0f} ms; "
                    "first chunk holding media median {:.0f} ms, max {:.0f} ms (goal <= 1500 ms): {}",
                    first.size(), percentile(first, 0.5), percentile(first, 1.0), percentile(media, 0.5),
                    worst, worst <= 1500 ? "met" : "missed"));
}

void unread(Player& player) {
    constexpr auto kHold = 15s;
    // The peak since here: writing 5 to clear_refs resets VmHWM.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto base = status_kib("VmRSS");
    auto run_number = player.start(10.0);
    auto run = play::hub(*player.inner).remux_of(3);
    if (!run || run->run != run_number) throw std::runtime_error("the run is not the session's");
    long peak = base;
    for (auto end = Clock::now() + kHold; Clock::now() < end;) {
        peak = std::max(peak, status_kib("VmRSS"));
        std::this_thread::sleep_for(100ms);
    }
    peak = std::max(peak, status_kib("VmHWM"));
    // What waited unread: fetched now, it comes at once.
    auto [status, body] = fetch(player.port, path_of(*player.inner, 3, fmt::format("remux/{}", run_number)));
    constexpr double kBound = RemuxRun::kQueueBlocks * RemuxRun::kBlockBytes / 1024.0;
    auto growth = static_cast<double>(peak - base);
    report.push_back(
        fmt::format("a remux run left unread for {} s: resident memory grew {:.1f} MiB at its peak "
                    "(bound: the queue's {} blocks of at most {} KiB, {:.1f} MiB): {}; "
                    "what waited came at once when fetched: {} with {} KiB",
                    std::chrono::seconds(kHold).count(), growth / 1024.0, RemuxRun::kQueueBlocks,
                    RemuxRun::kBlockBytes / 1024, kBound / 1024.0, growth <= kBound ? "within" : "past",
                    status, body.size() / 1024));
}

// ---- status ---------------------------------------------------------------------------------------------

void status() {
    constexpr std::uint64_t kPieces = 5000;
    constexpr std::uint64_t kPieceBytes = 1024 * 1024;
    constexpr int kCalls = 300;
    ManagerEnv env;
    seed_settings(env);
    auto rec = env.download(5, "http://127.0.0.1:9/film.mp4", "film.mp4");
    rec.size = kPieces * kPieceBytes;
    rec.resumable = true;
    std::vector<StoredSegment> segments;
    std::uint64_t downloaded = 0;
    for (std::uint64_t i = 0; i < kPieces; ++i) {
        // Every third piece whole, the others part-way: thousands of separate ranges.
        auto done = i % 3 == 0 ? kPieceBytes : (i * 7919) % kPieceBytes;
        segments.push_back({i * kPieceBytes, (i + 1) * kPieceBytes - 1, done});
        downloaded += done;
    }
    rec.downloaded = downloaded;
    env.with_store([&](Store& st) { st.save_progress(rec, segments); });
    env.play = std::make_shared<jorv::core::PlayHub>();
    auto m = env.start();
    auto inner = m.inner();
    std::vector<double> times;
    std::size_t ranges = 0;
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = Clock::now();
        auto st = play::play_status(*inner, 5);
        times.push_back(ms_between(t0, Clock::now()));
        if (!st) throw std::runtime_error("no status");
        ranges = st->ranges.size();
    }
    auto p95 = percentile(times, 0.95);
    report.push_back(
        fmt::format("play_status of a stopped download of {} stored pieces ({} ranges), {} calls: "
                    "p50 {:.2f} ms, p95 {:.2f} ms (goal p95 <= 10 ms): {}",
                    kPieces, ranges, kCalls, percentile(times, 0.5), p95, p95 <= 10 ? "met" : "missed"));
}

// ---- peers ----------------------------------------------------------------------------------------------

// Loopback connections held open, both of their ends: a machine with a large socket table.
class HeldSockets {
  public:
    explicit HeldSockets(int pairs) {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 2 * pairs + 4096));
        ::setrlimit(RLIMIT_NOFILE, &lim);
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 4096) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listener for the held sockets");
        fds_.push_back(listener);
        for (int i = 0; i < pairs; ++i) {
            fds_.push_back(connect_loopback(ntohs(a.sin_port)));
            int taken = ::accept(listener, nullptr, nullptr);
            if (taken < 0) throw std::runtime_error("too few descriptors for the held sockets");
            fds_.push_back(taken);
        }
    }
    ~HeldSockets() {
        for (int fd : fds_) ::close(fd);
    }

  private:
    std::vector<int> fds_;
};

void peers() {
    constexpr int kPairs = 9000;
    constexpr int kCalls = 300;
    HeldSockets held(kPairs);
    ManagerEnv env;
    seed_settings(env);
    env.play = std::make_shared<jorv::core::PlayHub>();
    auto m = env.start();
    auto port = play::play_address(m.inner());
    if (!port) throw std::runtime_error("no player server");
    std::vector<double> times;
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = Clock::now();
        auto [status, body] = fetch(*port, "/wrong/1/file");
        times.push_back(ms_between(t0, Clock::now()));
        if (status != 404) throw std::runtime_error("the player did not answer 404");
    }
    auto t0 = Clock::now();
    auto table = jorv::common::socket_table::read_table("/proc/net/tcp");
    auto read_ms = ms_between(t0, Clock::now());
    auto p95 = percentile(times, 0.95);
    report.push_back(
        fmt::format("a checked request with {} loopback sockets open, {} calls: p50 {:.2f} ms, p95 {:.2f} ms "
                    "(goal p95 <= 5 ms): {}; one read of /proc/net/tcp for comparison: {:.1f} ms for {} KiB",
                    2 * kPairs, kCalls, percentile(times, 0.5), p95, p95 <= 5 ? "met" : "missed", read_ms,
                    table ? table->size() / 1024 : 0));
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> parts(argv + 1, argv + argc);
    ::setenv("TMPDIR", run_dir().c_str(), 1);
    auto wanted = [&](const std::string& name) { return parts.empty() || parts.contains(name); };
    try {
        if (wanted("serve")) serve();
        if (wanted("piece")) piece();
        if (wanted("seek") || wanted("unread")) {
            jorv::tests::Sandbox shm(run_dir());
            Player player(make_film(shm.path(), 120));
            if (wanted("seek")) seek(player);
            if (wanted("unread")) unread(player);
        }
        if (wanted("status")) status();
        if (wanted("peers")) peers();
    } catch (const std::exception& e) {
        for (const auto& line : report) std::printf("%s\n", line.c_str());
        std::fprintf(stderr, "play_bench: %s\n", e.what());
        return 1;
    }
    for (const auto& line : report) std::printf("%s\n", line.c_str());
    std::printf("load average: %s", run_text("cut -d' ' -f1-3 /proc/loadavg").c_str());
    return 0;
}
