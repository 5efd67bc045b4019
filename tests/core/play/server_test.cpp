// The player's HTTP server and jorvplay scheme over a real manager: finished files answered byte for byte,
// a throttled download from nginx read while it arrives, growing tracks read with curl, and waits that end
// with the session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/play.hpp"
#include "core/manager/inner.hpp"
#include "core/play/hub.hpp"
#include "core/play/server.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;
using jorv::tests::random_bytes;
using jorv::tests::sha256_hex;

namespace {

// A connection to the player server, closed when it goes.
class Conn {
  public:
    // Connects over loopback in the constructor, so a test that holds a Conn has a live
    // connection.
    explicit Conn(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
        // A server that does not close would hang the test for ever; after 20 s without data recv
        // fails and rest() returns what it has so far.
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Conn() { ::close(fd_); }
    void send(std::string_view text) const {
        while (!text.empty()) {
            // send may take a part of the text, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the server into an error instead of a SIGPIPE that would kill the whole
            // test program.
            auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Everything until the server closes.
    std::string rest() const {
        // A close, an error and the receive timeout all end the loop alike, so a test that must
        // tell them apart has to measure time.
        std::string out;
        char buf[65536];
        for (;;) {
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
};

// One request per connection: the answer is complete when the server closes, which its
// "Connection: close" announces.
std::string talk(std::uint16_t port, const std::string& request) {
    Conn c(port);
    c.send(request);
    return c.rest();
}

// Keeps the blank line with the head, so a test can compare the head to the last byte. An answer
// without a blank line is all head.
std::pair<std::string, std::string> split(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    if (at == std::string::npos) return {answer, {}};
    return {answer.substr(0, at + 4), answer.substr(at + 4)};
}

// Each test seeds its records first, calls open() to start the manager and the server on them, and
// then begins a session with play_open or the hub. Requests go through get(), which puts the
// download's secret and id in front of the route.
class PlayServer : public ::testing::Test {
  protected:
    void SetUp() override { env.seed_settings(env.settings()); }

    // A finished download of `data` named `name`, with id `id`.
    void finished(std::uint64_t id, const std::string& name, const std::string& data) {
        // The file on disk and the sizes in the record are made to agree, as after a real
        // download.
        ts::write_file(env.downloads / name, data);
        auto rec = env.download(id, "http://127.0.0.1:9/" + name, name);
        rec.status = DownloadStatus::Completed;
        rec.size = data.size();
        rec.downloaded = data.size();
        env.seed(rec);
    }

    std::string get(std::uint64_t id, const std::string& route, const std::string& extra = {},
                    const std::string& method = "GET") {
        // The secret is asked for even if no session is open, which lets a test show that a
        // correct address alone is not enough. Each line in extra must bring its own CRLF, since
        // just the closing blank line is added.
        return talk(port, method + " /" + play::hub(*inner).secret(id) + "/" + std::to_string(id) + "/" +
                              route + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    }

    void open() {
        // The hub has to be in the environment before start() builds the manager from it.
        env.play = std::make_shared<jorv::core::PlayHub>();
        m.emplace(env.start());
        inner = m->inner();
        auto p = play::play_address(inner);
        // A failed ASSERT leaves this helper but not the test that called it, and port then stays
        // 0.
        ASSERT_TRUE(p);
        port = *p;
    }

    // Members are destroyed in reverse order, so inner and the manager go before the environment
    // they run in.
    ManagerEnv env;
    jorv::tests::Sandbox root;
    std::optional<Manager> m;
    std::shared_ptr<Inner> inner;
    std::uint16_t port = 0;
};

}  // namespace

TEST_F(PlayServer, AFinishedFileByteForByte) {
    auto data = random_bytes(1000, 3);
    finished(12, "clip.mp4", data);
    open();
    // Asking again gives the running server's port and starts no second one.
    EXPECT_EQ(play::play_address(inner), port);  // one server
    ASSERT_TRUE(inner->play_open(12));

    // An open range covers the whole file and still gets 206 with a Content-Range, as a player
    // testing for seek support expects.
    auto ranged = split(get(12, "file", "Range: bytes=0-\r\n"));
    EXPECT_EQ(ranged.first,
              "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccess-Control-Allow-Origin: *\r\n"
              "Connection: close\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n"
              "Content-Range: bytes 0-999/1000\r\n\r\n");
    EXPECT_EQ(ranged.second, data);

    // The escaped name and the query are decoration: the id picks the file. Without a Range the
    // answer is a plain 200.
    auto whole = split(get(12, "file/clip%2Emp4?x=1"));
    EXPECT_EQ(whole.first,
              "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccess-Control-Allow-Origin: *\r\n"
              "Connection: close\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n\r\n");
    EXPECT_EQ(whole.second, data);

    // Header names match in any case and the white space around the value is trimmed. Both ends
    // are included: 10-19 is 10 bytes.
    auto middle = split(get(12, "file", "rAnGe:  bytes=10-19 \r\n"));
    EXPECT_NE(middle.first.find("Content-Range: bytes 10-19/1000\r\n"), std::string::npos);
    EXPECT_EQ(middle.second, data.substr(10, 10));

    // The last byte of 1000 is number 999, so a range from 1000 has nothing to give and the reply
    // names the size instead.
    EXPECT_EQ(get(12, "file", "Range: bytes=1000-\r\n"),
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nContent-Range: bytes */1000\r\n"
              "Connection: close\r\n\r\n");

    // HEAD gets the head that GET would, with a length of 1000 - 500, and comparing the complete
    // answer shows that no body follows.
    auto head = get(12, "file", "Range: bytes=500-\r\n", "HEAD");
    EXPECT_EQ(head,
              "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccess-Control-Allow-Origin: *\r\n"
              "Connection: close\r\nAccept-Ranges: bytes\r\nContent-Length: 500\r\n"
              "Content-Range: bytes 500-999/1000\r\n\r\n");

    const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto wrong = play::hub(*inner).secret(12);
    // Changes one character to a different one whatever it was, so the secret is certain to be
    // wrong.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    // The address is judged before the method: a POST with a wrong secret gets 404, and the 405
    // below takes a right one.
    EXPECT_EQ(talk(port, "POST /" + wrong + "/12/file HTTP/1.1\r\n\r\n"), not_found);
    EXPECT_EQ(talk(port, "GET /12/file HTTP/1.1\r\n\r\n"), not_found);
    EXPECT_EQ(get(12, "hls/sub.m3u8"), not_found);
    EXPECT_EQ(get(12, "file", {}, "POST"),
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// A head whose field lines HTTP/1.1 has a server refuse (white space before a colon, a folded line) gets
// 400, even with the Range it may hide: the peers on the way may each read it another way.
TEST_F(PlayServer, MalformedHeaderLinesAreRefused) {
    finished(12, "a.mp4", std::string(1000, 'a'));
    open();
    ASSERT_TRUE(inner->play_open(12));
    const std::string bad_request =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The space before the colon, the folded Range and the tab-folded line must all be refused,
    // not served with the range or without it.
    for (std::string extra :
         {"Range : bytes=10-19\r\n", "X-A: 1\r\n Range: bytes=10-19\r\n", "X-A: 1\r\n\t2\r\n"})
        EXPECT_EQ(get(12, "file", extra), bad_request) << extra;
    // White space after the colon is allowed, a tab included, so the rule above must not catch
    // this.
    EXPECT_TRUE(split(get(12, "file", "Range:\tbytes=10-19 \r\n")).first.starts_with("HTTP/1.1 206"));
}

TEST_F(PlayServer, ALongAnswerHasOneHeadAndBadHeadsGetNone) {
    // 3 * 1024 * 1024 + 17 is 3145745, the length expected below. The odd 17 bytes leave a last
    // part that is not a round size.
    auto data = random_bytes(3 * 1024 * 1024 + 17, 4);
    finished(5, "big.webm", data);
    open();
    ASSERT_TRUE(inner->play_open(5));
    auto [head, body] = split(get(5, "file"));
    EXPECT_NE(head.find("Content-Length: 3145745\r\n"), std::string::npos) << head;
    EXPECT_EQ(sha256_hex(body), sha256_hex(data));
    // A body sent in several parts must not repeat the head before the later ones.
    EXPECT_EQ(body.find("HTTP/1.1"), std::string::npos);

    // Past 32 KiB without the blank line: closed without a word.
    EXPECT_EQ(talk(port, "GET /" + std::string(40000, 'a')), "");

    // A head that never ends is given up after its time.
    play::set_time_scale(0.02);
    Conn idle(port);
    idle.send("GET / HTTP/1.1\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(idle.rest(), "");
    // rest() would also come back empty after the client's own 20 s timeout, so it is the elapsed
    // time that shows the server closed first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The scale belongs to no single server or fixture, so it is put back for the tests that
    // follow.
    play::set_time_scale(1.0);
}

TEST_F(PlayServer, ADownloadIsReadWhileItArrives) {
    auto data = random_bytes(6 * 1024 * 1024, 5);
    ts::write_file(root.path() / "film.mp4", data);
    // At 256 KiB a second for each connection, 6 MiB is slow enough that the download is still
    // running while the player reads.
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 256k;", .http_extra = {}});
    env.seed(env.download(3, web.url("/film.mp4"), "film.mp4"));
    open();
    // Opened while nothing has been fetched for the test to rely on, so the reads below depend on
    // the engine running.
    ASSERT_TRUE(inner->play_open(3));
    EXPECT_TRUE(inner->record(3)->play_while_downloading);

    // From the far end first: the engine is steered there, the answer waits for the bytes.
    auto [tail_head, tail] = split(get(3, "file", "Range: bytes=5242880-\r\n"));
    EXPECT_NE(tail_head.find("206 Partial Content"), std::string::npos) << tail_head;
    EXPECT_EQ(sha256_hex(tail), sha256_hex(data.substr(5242880)));
    EXPECT_NE(inner->record(3)->status, DownloadStatus::Completed);  // fetched before the rest

    // Reading from byte 0 must give the complete file, with the end fetched earlier in its right
    // place.
    auto [head, body] = split(get(3, "file"));
    EXPECT_EQ(sha256_hex(body), sha256_hex(data));
    inner->play_close(3);
}

TEST_F(PlayServer, ClosingTheSessionEndsItsWaits) {
    auto rec = env.download(8, "http://127.0.0.1:9/never.mp4", "never.mp4");
    env.seed(rec);
    open();
    play::hub(*inner).open(8);  // a session on a download that has nothing on disk
    std::string answer;
    // The request blocks in its own thread, as the download has no byte to answer with.
    std::thread reader([&] { answer = get(8, "file"); });
    // Gives the request time to reach the server and begin waiting; an answer by then would mean
    // that it did not wait.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(answer.empty());
    // Closing has to wake the waiting reader. Without that, join() would hold until the client's
    // timeout.
    inner->play_close(8);
    reader.join();
    // A 499 is sent instead of a dropped connection, with "Error" as the reason for a status that
    // has no standard phrase.
    EXPECT_EQ(answer, "HTTP/1.1 499 Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(PlayServer, TheSchemeAnswersOnlyOpenSessions) {
    auto data = random_bytes(3000, 6);
    finished(4, "song.m4a", data);
    open();
    // Runs the scheme's coroutine on the environment's runtime and blocks for its result. The path
    // has no secret in it, unlike those of the HTTP server.
    auto run = [&](std::string method, std::string path, std::optional<std::string> range) {
        auto fut = jorv::core::rt::launch(*env.runtime, play::handle_scheme(inner, method, path, range));
        return fut.get();
    };
    // Looks a name up with exact case and gives a marker when it is absent, so a missing header
    // can be compared like a value.
    auto header = [](const play::SchemeResponse& r, std::string_view name) -> std::string {
        for (const auto& [k, v] : r.headers)
            if (k == name) return v;
        return "<none>";
    };
    // The preflight is answered before any session is looked at: it gets 204 where the GET further
    // down gets 404.
    auto opts = run("OPTIONS", "/4/file", std::nullopt);
    EXPECT_EQ(opts.status, 204);
    EXPECT_EQ(header(opts, "Access-Control-Allow-Headers"), "Range");
    // Script in the page cannot read these headers from another origin unless they are listed
    // here.
    EXPECT_EQ(header(opts, "Access-Control-Expose-Headers"), "Content-Range, Content-Length, Accept-Ranges");
    EXPECT_EQ(header(opts, "Cache-Control"), "no-store");
    EXPECT_EQ(run("GET", "/4/file", std::nullopt).status, 404);  // no session

    ASSERT_TRUE(inner->play_open(4));
    // 3000 bytes from 1000 on leave 2000, the last of them number 2999.
    auto r = run("GET", "/4/file", std::string("bytes=1000-"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(header(r, "Content-Range"), "bytes 1000-2999/3000");
    EXPECT_EQ(header(r, "Content-Type"), "audio/mp4");
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), data.substr(1000));
    auto past = run("GET", "/4/file", std::string("bytes=3000-"));
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(header(past, "Content-Range"), "bytes */3000");
    // A refusal names the size in Content-Range but offers no ranges.
    EXPECT_EQ(header(past, "Accept-Ranges"), "<none>");

    auto info = play::play_urls(inner, 4);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, PlayMode::File);
    EXPECT_TRUE(info->audio_only);
    // The scheme's address comes first and the HTTP one, with the secret in it, second.
    ASSERT_EQ(info->video.size(), 2u);
    EXPECT_EQ(info->video[0], "jorvplay://localhost/4/file/song%2Em4a");
    EXPECT_EQ(info->video[1], "http://127.0.0.1:" + std::to_string(port) + "/" + play::hub(*inner).secret(4) +
                                  "/4/file/song%2Em4a");
    // Finished: outside programs get the file itself.
    EXPECT_EQ(info->external, (env.downloads / "song.m4a").string());
    EXPECT_EQ(play::play_urls(inner, 99).error(), "no such download");
    // The end of the session must close the scheme as well, which the same request that worked
    // above now shows.
    inner->play_close(4);
    EXPECT_EQ(run("GET", "/4/file", std::nullopt).status, 404);
}

TEST_F(PlayServer, AStreamIsPlayedFromGeneratedPlaylistsWhilePiecesArrive) {
    auto rec = env.download(6, "http://127.0.0.1:9/s.m3u8", "s.mp4");
    rec.kind = Kind::Hls;
    env.seed(rec);
    open();
    // Builds a piece that lies in a file of its own. The one with map set is the initialisation
    // segment, which has no duration and is given a start of -1.
    auto piece = [&](const char* name, double start, double duration, bool map) {
        return PlayPiece{.range = std::nullopt,
                         .path = (root / name).string(),
                         .start = start,
                         .duration = duration,
                         .map = map};
    };
    // The handle is filled in by hand, in place of an engine run, and p1.m4s is listed in it
    // although the file does not exist yet.
    auto handle = std::make_shared<PlayHandle>();
    handle->set_stream({PlayTrack{.kind = "video",
                                  .bandwidth = 900000,
                                  .codec = std::nullopt,
                                  .pieces = {piece("init.mp4", -1, 0, true), piece("p0.m4s", 0, 4, false),
                                             piece("p1.m4s", 4, 4, false)},
                                  .container = {}}},
                       8.0);
    root.write("init.mp4", "INIT");
    root.write("p0.m4s", "FIRST");
    // The session has to be open before a handle is attached to it.
    play::hub(*inner).open(6);
    play::hub(*inner).update_handle(6, handle);

    auto info = play::play_urls(inner, 6);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, PlayMode::Stream);
    EXPECT_EQ(info->video.front(), "jorvplay://localhost/6/hls/master.m3u8");

    auto master = split(get(6, "hls/master.m3u8"));
    EXPECT_NE(master.first.find("Content-Type: application/vnd.apple.mpegurl\r\n"), std::string::npos);
    // No codec is known for the track, so the line leaves out CODECS and gives the bandwidth
    // alone.
    EXPECT_EQ(master.second, "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-STREAM-INF:BANDWIDTH=900000\nvideo.m3u8\n");
    EXPECT_NE(split(get(6, "hls/video.m3u8"))
                  .second.find("#EXT-X-MAP:URI=\"video/0.mp4\"\n#EXTINF:4.000,\nvideo/1.m4s\n"),
              std::string::npos);
    // Numbers count the initialisation segment: it is piece 0, and p0.m4s is piece 1. The
    // extension may be left off, as the next line shows.
    EXPECT_EQ(split(get(6, "hls/video/1.m4s")).second, "FIRST");
    EXPECT_EQ(split(get(6, "hls/video/1")).second, "FIRST");
    // There are pieces 0 to 2. A number past the last gets a 404 at once, where a listed piece
    // would be waited for; the first 22 characters are the status line.
    EXPECT_EQ(get(6, "hls/video/3.m4s").substr(0, 22), "HTTP/1.1 404 Not Found");

    // A piece not on disk yet is answered once it is, and the engine is told where the player is.
    std::string later;
    std::thread reader([&] { later = get(6, "hls/video/2.m4s"); });
    // 4.0 is the start of the piece asked for. Waiting for it also proves that the request has
    // arrived before the file is created.
    EXPECT_TRUE(eventually([&] { return handle->wanted() == std::optional<double>(4.0); }, 10s));
    EXPECT_TRUE(later.empty());
    // A rename within one directory swaps the complete file in at once, so the waiting server
    // cannot pick up a part of it.
    std::filesystem::rename(root.write("p1.tmp", "SECOND"), root / "p1.m4s");  // never seen half written
    reader.join();
    EXPECT_EQ(split(later).second, "SECOND");
    inner->play_close(6);
}

namespace {

// What curl prints for an address: the answer's head (-D -) then its body.
std::string curl(const std::string& url, const std::string& options = {}) {
    // Uses a real client beside Conn, so that ranges and the end of an answer are also judged by
    // an independent HTTP implementation.
    std::string out;
    if (FILE* p = ::popen(("curl -s -D - " + options + " '" + url + "'").c_str(), "r")) {
        char buf[65536];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

void append(const std::filesystem::path& file, std::string_view bytes) {
    // The stream closes on return, so the bytes are in the file by the time the caller tells the
    // handle about them.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Plays a pair of separate files while both are being written: the video has a known size and the
// audio has none until it is done.
TEST_F(PlayServer, TwoGrowingTracksAreServedAsTheyGrow) {
    env.seed(env.download(9, "http://127.0.0.1:9/film", "film.mp4"));
    env.seed(env.download(10, "http://127.0.0.1:9/other", "other.mp4"));
    open();
    auto handle = std::make_shared<PlayHandle>();
    // The ids 140 and 137 turn up again in the .f140 and .f137 file names below, which share the
    // stem "film" given here.
    handle->set_growing("140+137", false, root.path(), "film");  // audio first in a pair
    auto video = random_bytes(600 * 1024, 7), audio = random_bytes(150 * 1024, 8);
    // Half of the video is on disk, 307200 of its 614400 bytes, and a third of the audio.
    auto video_file = root.write("film.f137.mp4.part", video.substr(0, 300 * 1024));
    auto audio_file = root.write("film.f140.m4a.part", audio.substr(0, 50 * 1024));
    // The total is known but the track is not finished. The audio gets no such call yet, so its
    // length stays unknown.
    handle->update_growing("137", video.size(), false);
    play::hub(*inner).open(9);
    play::hub(*inner).open(10);
    play::hub(*inner).update_handle(9, handle);
    auto base = "http://127.0.0.1:" + std::to_string(port) + "/" + play::hub(*inner).secret(9);
    // Too little of either file yet to tell whether it begins with an index of its fragments.
    EXPECT_EQ(play::play_urls(inner, 9)->mode, PlayMode::Preparing);

    // The known size gives ranges; the answer waits for the bytes the range names.
    std::string ranged, whole;
    // The range starts inside the part already written, so 107200 bytes could go out at once and
    // the other 307200 have to be waited for.
    std::thread reader([&] { ranged = curl(base + "/9/track/video", "-r 200000-"); });
    std::thread audio_reader([&] { whole = curl(base + "/9/track/audio"); });
    std::this_thread::sleep_for(300ms);
    append(video_file, video.substr(300 * 1024));
    append(audio_file, audio.substr(50 * 1024));
    // This is what ends the audio's answer: with no size known, just the finished mark tells the
    // server that the end of the file is the end of the track.
    handle->update_growing("140", std::nullopt, true);
    reader.join();
    audio_reader.join();
    auto [head, body] = split(ranged);
    // The video has not been marked finished, yet the head is exact: 614400 - 200000 = 414400.
    EXPECT_EQ(head,
              "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccess-Control-Allow-Origin: *\r\n"
              "Connection: close\r\nAccept-Ranges: bytes\r\nContent-Length: 414400\r\n"
              "Content-Range: bytes 200000-614399/614400\r\n\r\n");
    EXPECT_EQ(sha256_hex(body), sha256_hex(video.substr(200000)));
    // An audio track of unknown size is sent to its end once it has finished.
    auto [audio_head, audio_body] = split(whole);
    EXPECT_NE(audio_head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << audio_head;
    EXPECT_EQ(sha256_hex(audio_body), sha256_hex(audio));

    // Neither file has an index: the player takes both files, each with its own element.
    auto info = play::play_urls(inner, 9);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, PlayMode::Tracks);
    EXPECT_EQ(info->video,
              (std::vector<std::string>{"jorvplay://localhost/9/track/video", base + "/9/track/video"}));
    EXPECT_EQ(info->audio,
              (std::vector<std::string>{"jorvplay://localhost/9/track/audio", base + "/9/track/audio"}));
    // An outside program cannot use the jorvplay scheme, so it is given the HTTP addresses.
    EXPECT_EQ(info->external, base + "/9/track/video");
    EXPECT_EQ(info->external_audio, base + "/9/track/audio");
    // No pieces were derived from the two files, so there is nothing to make a playlist of.
    EXPECT_TRUE(handle->tracks().empty());

    // The size told to the handle also sets the limit for a growing track: 614400 is one past its
    // last byte.
    EXPECT_EQ(split(curl(base + "/9/track/video", "-r 614400-")).first,
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nContent-Range: bytes */614400\r\n"
              "Connection: close\r\n\r\n");
    // No play handle: no track, at once.
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(port) + "/" + play::hub(*inner).secret(10) +
                   "/10/track/video"),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    inner->play_close(9);
    inner->play_close(10);
}

// A completed record plays as a file whatever its run did. Otherwise a failure rules out playing
// even if files exist, and a download passed to the tool is playable once the tool has named its
// files.
TEST_F(PlayServer, TheRunsFailureAndTheToolsFilesDecideWhetherItPlays) {
    struct Case {
        const char* what;
        bool failed;
        bool by_tool;
        bool growing;
        bool completed;
        PlayMode mode;
    };
    const Case cases[] = {
        {"the run failed", true, false, true, false, PlayMode::Unavailable},
        {"sent to the tool, which named no files", false, true, false, false, PlayMode::Unavailable},
        {"sent to the tool, which writes two files", false, true, true, false, PlayMode::Tracks},
        {"the tool's two files", false, false, true, false, PlayMode::Tracks},
        {"a failed run of a completed download", true, false, true, true, PlayMode::File},
        {"sent to the tool and completed", false, true, false, true, PlayMode::File},
    };
    // Ids follow the order of the table from 20 on. Both loops count the same way, so a case meets
    // its own record in the second.
    const std::uint64_t first = 20;
    auto name = [](std::uint64_t id) { return "clip" + std::to_string(id); };
    // All records are seeded before open(), and the handles are attached afterwards in the second
    // loop.
    for (std::uint64_t id = first; const auto& c : cases) {
        auto rec = env.download(id, "https://video.example/" + name(id), name(id) + ".mp4");
        rec.kind = Kind::Site;
        // No file is written for a completed case: the record's status alone decides the mode.
        if (c.completed) rec.status = DownloadStatus::Completed;
        env.seed(rec);
        ++id;
    }
    open();
    for (std::uint64_t id = first; const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto handle = std::make_shared<PlayHandle>();
        if (c.growing) {
            handle->set_growing("a+v", false, root.path(), name(id));
            // For id 20 this writes clip20.fa.m4a and clip20.fv.mp4, the names that go with "a+v".
            // The text is no MP4, so no index can be found and the mode is Tracks.
            for (const char* f : {".fa.m4a", ".fv.mp4"}) root.write(name(id) + f, "no index here");
            // Both are marked finished, or the mode could stay at Preparing while the server waits
            // for more of the beginning.
            handle->update_growing("a", std::nullopt, true);
            handle->update_growing("v", std::nullopt, true);
        }
        if (c.failed) handle->set_failed();
        handle->by_tool = c.by_tool;
        play::hub(*inner).open(id);
        play::hub(*inner).update_handle(id, handle);
        auto info = play::play_urls(inner, id);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mode, c.mode);
        // Addresses are given in every mode of the table but Unavailable.
        EXPECT_EQ(info->video.empty(), c.mode == PlayMode::Unavailable);
        inner->play_close(id);
        ++id;
    }
}

namespace {

// The complete reply, so that comparing with it also shows that no body came along.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string status_of(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// What a shell command prints.
std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The CRLF in front of the name ties the match to the start of a line, so a name inside another
// header's value is not taken. The 4 skips that CRLF and the colon with its space. Case must
// match.
std::string header_of(const std::string& head, const std::string& name) {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace

// A secret belongs to one id and opens it during a session or after the address was handed out.
TEST_F(PlayServer, AnAddressOpensOnlyItsOwnDownloadAndOnlyWhileItIsPlayed) {
    auto data = random_bytes(1000, 9);
    finished(12, "mine.mp4", data);
    finished(13, "other.mp4", data);
    open();
    auto with = [&](const std::string& secret, std::uint64_t id) {
        return talk(port, "GET /" + secret + "/" + std::to_string(id) + "/file HTTP/1.1\r\n\r\n");
    };
    auto mine = play::hub(*inner).secret(12);
    EXPECT_EQ(mine.size(), 48u);
    EXPECT_NE(mine, play::hub(*inner).secret(13));
    // The secret already exists and is right, but without a session it opens nothing.
    EXPECT_EQ(with(mine, 12), kNotFound);  // never played

    ASSERT_TRUE(inner->play_open(12));
    // Download 13 is open too, so the refusals that follow come from the secret and not from a
    // missing session.
    ASSERT_TRUE(inner->play_open(13));
    EXPECT_EQ(split(with(mine, 12)).second, data);
    EXPECT_EQ(with(mine, 13), kNotFound);                       // another download's secret
    EXPECT_EQ(with(play::hub(*inner).token(), 13), kNotFound);  // the hub's own token opens nothing
    // The player's tools ask as of a proxy, with the whole address: only this server's own origin opens.
    auto whole = [&](const std::string& origin) {
        return talk(port, "GET " + origin + "/" + mine + "/12/file HTTP/1.1\r\n\r\n");
    };
    EXPECT_EQ(split(whole("http://127.0.0.1:" + std::to_string(port))).second, data);
    for (const auto& origin :
         {"http://127.0.0.1:" + std::to_string(port + 1), std::string("http://localhost"),
          "http://127.0.0.1:" + std::to_string(port) + "@127.0.0.2:9"})
        EXPECT_EQ(whole(origin), kNotFound) << origin;
    inner->play_close(12);
    EXPECT_EQ(with(mine, 12), kNotFound);

    // Given to an outside player: it keeps playing without a session.
    play::hub(*inner).hand_out(12);
    // No play_open comes before this, so the hand-out alone keeps the address working.
    EXPECT_EQ(split(with(mine, 12)).second, data);
    // The secret must not change when a session closes, or the address already given away would
    // stop working.
    EXPECT_EQ(play::hub(*inner).secret(12), mine);
    inner->play_close(13);
}

// Command lines can be read by other users, and an address in one carries its secret. The test
// shows that the server also looks at who is connecting.
TEST_F(PlayServer, AnotherUserOpensNothingThatCommandLinesShow) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    auto data = random_bytes(2000, 10);
    finished(12, "watched.mp4", data);
    finished(13, "handed.mp4", data);
    finished(14, "never.mp4", data);
    open();
    ASSERT_TRUE(inner->play_open(12));
    // Covers the second way in: 13 has no session and is open because it was handed out.
    play::hub(*inner).hand_out(13);
    // The last entry is the HTTP address, the one that another program could use.
    auto watched = play::play_urls(inner, 12)->video.back();
    auto handed = play::play_urls(inner, 13)->video.back();
    ASSERT_TRUE(watched.starts_with("http://")) << watched;
    auto guessed = watched;
    // Keeps the secret of 12 and swaps the id for 14; both ids have two digits, so 4 characters
    // are replaced.
    guessed.replace(guessed.find("/12/"), 4, "/14/");

    // Programs whose command lines carry the addresses, as an outside player's and ffmpeg's do.
    std::vector<pid_t> shown;
    for (const auto& url : {watched, handed}) {
        // The child goes straight to exec or _exit, so it runs none of the test's own cleanup. The
        // address is an extra argument that the sleeping shell does not use, there to be seen.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", "sleep 60", "player", url.c_str(), nullptr);
            ::_exit(127);
        }
        shown.push_back(pid);
    }
    // Until each child has made its exec: a busy machine can take longer than any fixed pause.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto& url = i == 0 ? watched : handed;
        auto path = "/proc/" + std::to_string(shown[i]) + "/cmdline";
        // Up to 500 tries of 20 ms give each child about 10 s.
        for (int tries = 0; tries < 500; ++tries) {
            std::ifstream in(path, std::ios::binary);
            // The arguments in cmdline are separated by zero bytes; a std::string holds them and
            // find() works across them.
            std::string line((std::istreambuf_iterator<char>(in)), {});
            if (line.find(url) != std::string::npos) break;
            std::this_thread::sleep_for(20ms);
        }
    }
    // As nobody: every player address that ps shows, and one more made from them, each with curl.
    auto script = std::filesystem::path("/tmp") / ("jorv-other-user-" + std::to_string(::getpid()) + ".sh");
    // For each address the script prints the address, the status code with the byte count, and
    // then curl's exit code, for example "000/0 52". The guess is added by hand because no command
    // line shows it.
    std::ofstream(script)
        << "ps -eo args | grep -o 'http://127\\.0\\.0\\.1:" << port << "/[^ ]*' | sort -u | { cat; echo '"
        << guessed
        << "'; } | while read -r u; do printf '%s ' \"$u\"; "
           "curl --noproxy '*' -s -m 5 -o /dev/null -w '%{http_code}/%{size_download}' \"$u\"; "
           "echo \" $?\"; done\n";
    ::chmod(script.c_str(), 0644);
    // User 65534 with no extra groups shares nothing with the server's owner, yet runs on the same
    // machine and reaches the same loopback port.
    auto out = shell_output("setpriv --reuid 65534 --regid 65534 --clear-groups sh " + script.string());
    std::filesystem::remove(script);
    for (auto pid : shown) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Both addresses were there to be read, and none of them, nor a guess from them, gave a byte.
    for (const auto& url : {watched, handed, guessed}) {
        // The space after the address keeps a longer one that starts the same from matching.
        auto at = out.find(url + " ");
        ASSERT_NE(at, std::string::npos) << out;
        auto line = out.substr(at + url.size() + 1, out.find('\n', at) - at - url.size() - 1);
        // curl writes 000 when no HTTP answer came at all, so the connection was dropped without
        // even a 404. The exit code checked next must not be 0, which would mean success.
        EXPECT_TRUE(line.starts_with("000/0 ")) << line;
        EXPECT_NE(line, "000/0 0") << line;
    }

    // The user's own player still plays the same addresses.
    EXPECT_EQ(split(curl(watched)).second, data);
    EXPECT_EQ(split(curl(handed)).second, data);
    // For its own user the guess gets an ordinary 404: a secret does not carry over to another id.
    EXPECT_EQ(curl(guessed), kNotFound);
    inner->play_close(12);
}

TEST_F(PlayServer, IdleAndStalledConnectionsDoNotShutThePlayerOut) {
    auto data = random_bytes(1000, 11);
    finished(12, "clip.mp4", data);
    finished(13, "big.mp4", random_bytes(16 * 1024 * 1024, 12));
    open();
    ASSERT_TRUE(inner->play_open(12));
    ASSERT_TRUE(inner->play_open(13));
    {
        // Heads that never end take no place.
        std::vector<std::unique_ptr<Conn>> idle;
        // A single letter starts a request that never gets its blank line; the server has accepted
        // 70 of them when the real one comes.
        for (int i = 0; i < 70; ++i) {
            idle.push_back(std::make_unique<Conn>(port));
            idle.back()->send("G");
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(split(get(12, "file")).second, data);
    }

    // Readers that take nothing are let go after the write limit.
    play::set_time_scale(0.02);
    std::vector<int> stalled;
    auto request = "GET /" + play::hub(*inner).secret(13) + "/13/file HTTP/1.1\r\n\r\n";
    // Asks for 16 MiB and reads none of it. The tiny receive buffer is set before connect, where
    // the window is negotiated, so the body cannot disappear into the kernel and the server's
    // writes do stall.
    for (int i = 0; i < 66; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    // The limit is 0.6 s at this scale; a busy machine may take longer to let all of them go, never for ever.
    std::string body;
    // While places are still taken the request may come back with something other than the file,
    // so it is repeated until it works or 20 s are over.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         (body = split(get(12, "file")).second) != data && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(250ms);
    EXPECT_EQ(body, data);
    play::set_time_scale(1.0);
    // The sockets are closed after the check, so it was the server that let the readers go and not
    // the clients leaving.
    for (int fd : stalled) ::close(fd);
    inner->play_close(12);
    inner->play_close(13);
}

TEST_F(PlayServer, WhoIsAtTheOtherEndIsAskedWithoutTheBlockingPool) {
    auto data = random_bytes(1000, 14);
    finished(12, "clip.mp4", data);
    open();
    ASSERT_TRUE(inner->play_open(12));
    // Every blocking worker busy, as when finished files are moved: a wrong address, which reads no file,
    // is still answered.
    std::promise<void> release;
    // A shared future can be copied into every task, so a single set_value lets all eight go.
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> busy{0};
    for (int i = 0; i < 8; ++i)
        asio::post(env.runtime->blocking_pool(), [gate, &busy] {
            ++busy;
            gate.wait();
            --busy;
        });
    // The answer is in before the gate opens on the next line. Had the check of the other end
    // needed a blocking worker, this would wait for one until the client's timeout.
    EXPECT_EQ(talk(port, "GET /wrong/12/file HTTP/1.1\r\n\r\n"), kNotFound);
    release.set_value();
    while (busy.load() > 0) std::this_thread::yield();
    // Strangers past every cap are turned away at once and leave no place taken.
    if (jorv::tests::OtherUserConnections::possible()) {
        // These 300 connections belong to another user and stay open with unfinished requests
        // while the owner's own request is made.
        jorv::tests::OtherUserConnections theirs(port, 300, "GET /");
        EXPECT_EQ(theirs.ports().size(), 300u);
        EXPECT_EQ(split(get(12, "file")).second, data);
    }
    inner->play_close(12);
}

TEST_F(PlayServer, ADownloadThatIsNotThereIsNotFoundAtOnce) {
    open();
    play::hub(*inner).open(99);  // a session left on an id that no download has
    auto fut =
        jorv::core::rt::launch(*env.runtime, play::handle_scheme(inner, "GET", "/99/file", std::nullopt));
    // The wait is bounded so that a request waiting for a download that will not come fails here
    // instead of hanging in get().
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get().status, 404);
    auto start = std::chrono::steady_clock::now();
    // The HTTP server must reach the same result as the scheme, and the time check separates it
    // from an answer that merely gave up waiting.
    EXPECT_EQ(get(99, "file"), kNotFound);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    inner->play_close(99);
}

TEST_F(PlayServer, RangesThatCannotBeMetAreIgnoredOrRefused) {
    auto data = random_bytes(1000, 13);
    finished(12, "clip.mp4", data);
    open();
    ASSERT_TRUE(inner->play_open(12));
    // Each range is tried over HTTP and through the scheme, and both have to agree on status and
    // body.
    struct Case {
        const char* range;
        const char* http_status;
        int scheme_status;
        std::string body;
        const char* content_range;
    };
    // Ends past the file are cut to its last byte, 999: 990-5000 gives 10 bytes. The first case
    // ends at 2^64 - 1, where adding one to get a length would wrap to 0, so the cut has to come
    // before the sum. A start at or past 1000 is refused, since no byte can be given.
    const Case cases[] = {
        {"bytes=0-18446744073709551615", "HTTP/1.1 206 Partial Content", 206, data, "bytes 0-999/1000"},
        {"bytes=990-5000", "HTTP/1.1 206 Partial Content", 206, data.substr(990), "bytes 990-999/1000"},
        {"bytes=999-999", "HTTP/1.1 206 Partial Content", 206, data.substr(999), "bytes 999-999/1000"},
        // An end before the start is no range: the whole file, as without the header.
        {"bytes=100-50", "HTTP/1.1 200 OK", 206, data, "<none>"},
        {"bytes=1000-2000", "HTTP/1.1 416 Range Not Satisfiable", 416, "", "bytes */1000"},
        {"bytes=18446744073709551615-", "HTTP/1.1 416 Range Not Satisfiable", 416, "", "bytes */1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto [head, body] = split(get(12, "file", std::string("Range: ") + c.range + "\r\n"));
        EXPECT_EQ(status_of(head), c.http_status);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(header_of(head, "Content-Range"), c.content_range);
        // The two refused cases have no body, and their length of 0 is left to the other tests.
        if (!c.body.empty()) {
            EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(c.body.size()));
        }

        // The scheme takes the header's value alone, without the name that the HTTP request needs.
        auto fut = jorv::core::rt::launch(
            *env.runtime, play::handle_scheme(inner, "GET", "/12/file", std::string(c.range)));
        ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
        auto r = fut.get();
        EXPECT_EQ(r.status, c.scheme_status);
        EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body);
    }
    inner->play_close(12);
}
