// HLS and DASH downloads through jorv-cmd, a real process: added with `add_download`, against nginx
// serving the ffmpeg-made test media and against the fault server, with the `--test-services` keys that
// scale the engine's waits (`timeScale`) and replace the folders searched for ffmpeg (`toolSearch`); and
// video pages played while they download, whose streams the same engine fetches when they are made of
// pieces, else the site tool.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_media.hpp"
#include "tests/tools/jorv_cmd_driver.hpp"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tests::JorvCmd;
using namespace std::chrono_literals;

// Started before any jorv-cmd: a server launched later would inherit the test's ends of its pipes.
tests::TestMedia& media() {
    // A bare `media();` at the top of a test has no result to use. It is there for the order
    // alone, so that the media server is up before the test creates its JorvCmd.
    return tests::TestMedia::shared();
}

// One test's own folders. `tmp` must stay the first member, since `data` and `downloads` are
// initialised from its path. Each JorvCmd given the same `data` works on the same stored
// downloads, which is how the tests go on after a kill. Only `downloads` is created here.
struct Env {
    tests::Sandbox tmp;
    fs::path data = tmp.path() / "data";
    fs::path downloads = tmp.path() / "downloads";
    Env() { fs::create_directories(downloads); }

    // The `--test-services` arguments for these values.
    std::vector<std::string> services(const json& values) const {
        // The arguments hold only the path of this file, so the Env has to outlive the JorvCmd
        // started with them. A second call on the same Env writes to the same name.
        auto file = tmp.write("services.json", values.dump());
        return {"--test-services", file.string()};
    }
};

// A stream added to start at once; `extra` adds keys of the add request.
std::uint64_t add_stream(JorvCmd& tool, const Env& env, const std::string& url, const std::string& kind,
                         const std::string& name, const json& extra = json::object()) {
    json req = {{"url", url},
                {"saveDir", env.downloads.string()},
                {"fileName", name},
                {"kind", kind},
                {"startNow", true}};
    // update() overwrites keys that are already there, so `extra` can replace a default above,
    // such as "startNow", as well as add one like "maxConnections".
    req.update(extra);
    auto added = tool.call("add_download", {{"req", req}});
    // A refused request is a non-fatal failure: the test goes on with id 0, and the waits that
    // follow then fail as well.
    EXPECT_TRUE(added.contains("ok")) << added;
    return added.value("ok", json(0)).get<std::uint64_t>();
}

// Polls the download's detail until `done` accepts it; the last detail read.
json wait_download(JorvCmd& tool, std::uint64_t id, const std::function<bool(const json&)>& done,
                   std::chrono::seconds max = 120s) {
    // steady_clock keeps the limit right if the system time is changed during the wait.
    auto until = std::chrono::steady_clock::now() + max;
    json d;
    while (std::chrono::steady_clock::now() < until) {
        // An answer without "ok" becomes null and is polled again. `done` is therefore called only
        // with an object, and the predicates may read its keys without checking its type.
        d = tool.call("get_download", {{"id", id}}).value("ok", json());
        if (d.is_object() && done(d)) return d;
        std::this_thread::sleep_for(100ms);
    }
    // Running out of time does not throw or end the test. The caller gets the last detail read,
    // perhaps null, and has to check the status itself before it relies on the result.
    ADD_FAILURE() << "download " << id << " did not get there: " << d.dump().substr(0, 2000);
    return d;
}

// "stopped" is not an end here: waiting with this for a paused download would run into the time
// limit. The detail is const, so operator[] cannot add a missing key, and "status" must be
// present.
bool ended(const json& d) {
    return d["status"] == "completed" || d["status"] == "failed";
}

bool has_status(const json& d, const char* status) {
    return d["status"] == status;
}

// Each line gets its newline, the last one too, so that the multiline patterns of logged() can
// anchor at line starts and ends with ^ and $.
std::string all_lines(const json& detail) {
    std::string out;
    for (const auto& line : detail["log"]) out += line.get<std::string>() + "\n";
    return out;
}

// Whether the download's log has lines matching the patterns, in this order (a line may match several).
bool logged(const json& detail, const std::vector<std::string>& patterns) {
    auto log = all_lines(detail);
    // `from` is where the search for the next pattern begins, an offset into the whole log. With
    // no patterns the loop does not run and the answer is true, which a case without expected
    // lines relies on.
    std::size_t from = 0;
    for (const auto& pattern : patterns) {
        std::smatch m;
        auto rest = log.substr(from);
        if (!std::regex_search(rest, m, std::regex(pattern, std::regex::multiline))) return false;
        // position(0) counts from the start of `rest`, hence the addition. The search goes on from
        // the start of the match, not its end: after a match at offset 40 the next pattern may
        // match at 40 again, but not earlier. The cut can fall inside a line, and ^ also matches
        // at the cut, so ^ says something about a line start only in the first pattern.
        from += static_cast<std::size_t>(m.position(0));
    }
    return true;
}
bool logged(const json& detail, const std::string& pattern) {
    return logged(detail, std::vector{pattern});
}

// A text as a pattern that matches it literally.
std::string literal(std::string_view text) {
    // Needed for error texts with addresses and brackets in them: "HTTP 403 (a.b)" becomes "HTTP
    // 403 \(a\.b\)". A hyphen has a special meaning only inside square brackets, which are escaped
    // themselves, so it can stay as it is.
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::size_t pieces_on_disk(const fs::path& work) {
    std::size_t n = 0;
    // With an error code the iterator over a missing folder is simply at its end, so the count is
    // 0 and the function can be polled before the download has made its work folder.
    std::error_code ec;
    // extension() is the last suffix only, so a name such as "3.seg.x" would not be counted as a
    // finished piece.
    for (const auto& e : fs::directory_iterator(work, ec)) n += e.path().extension() == ".seg" ? 1 : 0;
    return n;
}

void expect_no_temporary_output(const fs::path& folder) {
    // Looks at the top level only, where the finished files go, and not inside the work folders. A
    // missing folder throws here, since no error code is passed.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".jorv-tmp."), std::string::npos) << entry.path();
}

// A table of streams run by a single jorv-cmd. All the downloads are added before the first is
// waited for, so they may overlap, and each case needs a file name of its own.
TEST(JorvCmdStreams, EachKindOfStreamEndsAsOneCheckedFileOrItsRefusal) {
    struct Case {
        const char* what;
        const char* path;
        const char* kind;
        const char* name;
        json extra;
        const char* file;  // the finished file; none for a refusal
        std::vector<std::string> kinds;
        std::optional<int> height;
        const char* line;  // a log line of the run (a pattern)
        const char* error;
    };
    // The master playlist appears twice with different choices: "v1" gives the picture of height
    // 180, and audio only drops the video and changes the asked-for song.mp4 to song.m4a. The MP3
    // case makes the first ffmpeg run fail, as the AAC bitstream filter does not take MP3 sound,
    // and expects the second run to succeed.
    const std::vector<Case> cases = {
        {"HLS master, variant v1 with its audio rendition",
         "/hls/master.m3u8",
         "hls",
         "master.mp4",
         {{"mediaVariant", "v1"}},
         "master.mp4",
         {"video", "audio"},
         180,
         "Merging audio and video",
         nullptr},
        {"HLS fragmented MP4",
         "/hls/fmp4/index.m3u8",
         "hls",
         "fmp4.mp4",
         json::object(),
         "fmp4.mp4",
         {"video", "audio"},
         360,
         "^\\S+ Downloading HLS stream$",
         nullptr},
        {"DASH with a timeline",
         "/dash/timeline/manifest.mpd",
         "dash",
         "dash.mp4",
         json::object(),
         "dash.mp4",
         {"video", "audio"},
         360,
         "^\\S+ Downloading DASH stream$",
         nullptr},
        {"audio only",
         "/hls/master.m3u8",
         "hls",
         "song.mp4",
         {{"mediaAudioOnly", true}},
         "song.m4a",
         {"audio"},
         std::nullopt,
         "Downloading HLS stream \\(audio only\\)",
         nullptr},
        {"TS with MP3 sound",
         "/hls/mp3/index.m3u8",
         "hls",
         "mp3.mp4",
         json::object(),
         "mp3.mp4",
         {"video", "audio"},
         360,
         "ffmpeg failed \\(.*\\); retrying without the AAC bitstream filter",
         nullptr},
        {"AES-128",
         "/hls/aes/index.m3u8",
         "hls",
         "aes.mp4",
         json::object(),
         nullptr,
         {},
         std::nullopt,
         "The stream is encrypted \\(EXT-X-KEY / ContentProtection\\)",
         "this stream is encrypted (DRM or AES); Jorv does not download protected streams"},
        {"open-ended playlist",
         "/hls/live/index.m3u8",
         "hls",
         "live.mp4",
         json::object(),
         nullptr,
         {},
         std::nullopt,
         "The stream is live \\(no end of playlist\\)",
         "live streams are not supported yet"},
    };
    Env env;
    media();
    JorvCmd tool(env.data);
    std::vector<std::uint64_t> ids;
    for (const auto& c : cases)
        ids.push_back(add_stream(tool, env, media().url(c.path), c.kind, c.name, c.extra));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        auto d = wait_download(tool, ids[i], ended);
        // Checked for finished and refused downloads alike, and before the branches, so the log
        // line is still verified where the refusal branch leaves the loop early.
        EXPECT_TRUE(logged(d, c.line)) << all_lines(d);
        if (c.error) {
            EXPECT_EQ(d["status"], "failed");
            EXPECT_EQ(d["error"], c.error);
            // The refusal comes after its reason in the log.
            EXPECT_TRUE(logged(d, {c.line, "Failed: " + literal(c.error)})) << all_lines(d);
            continue;
        }
        // Fatal, so it ends the whole test and not just this case: probing a file that was not
        // made would only bury the cause under further failures.
        ASSERT_EQ(d["status"], "completed") << d["error"];
        EXPECT_EQ(d["fileName"], c.file);
        auto file = env.downloads / c.file;
        EXPECT_EQ(d["savePath"], file.string());
        auto p = tests::probe(file);
        // Compares the order as well as the set: the video track has to come before the audio
        // track.
        EXPECT_EQ(p.kinds, c.kinds);
        EXPECT_EQ(p.height, c.height);
        // The test media lasts 4 seconds. The tolerance allows for audio frames and segment edges
        // that do not end exactly on the second.
        EXPECT_NEAR(p.duration, 4.0, 0.3);
        EXPECT_EQ(d["size"], fs::file_size(file));
        EXPECT_FALSE(fs::exists(file.string() + ".jorvpart.d")) << "the work folder is removed";
    }
    // Runs after the last wait, since a download still being converted could rightly have a
    // temporary file in this folder.
    expect_no_temporary_output(env.downloads);
    EXPECT_EQ(tool.finish(), 0);
}

TEST(JorvCmdStreams, KilledMidwayItResumesWithThePiecesOnDiskAndMakesTheSameFrames) {
    // The switch file is tested by nginx at each request, so the speed changes without a restart:
    // 8k is 8 KiB per second for a single response, and 0 means no limit. A response already under
    // way keeps its old rate.
    Env env;
    // Slow enough to be caught halfway, until the switch file appears.
    auto fast = env.tmp.path() / "fast";
    testservers::Nginx web({.root = media().root(),
                            .https = false,
                            .ca = nullptr,
                            .server_extra = "location /hls/long/ { set $limit_rate 8k; if (-f " +
                                            fast.string() + ") { set $limit_rate 0; } }",
                            .http_extra = {}});
    auto url = web.url("/hls/long/index.m3u8");
    // The work folder is named after the asked-for file, with ".jorvpart.d" added, and lies beside
    // it.
    auto work = env.downloads / "long.mp4.jorvpart.d";
    std::uint64_t id = 0;
    std::size_t kept = 0;
    {
        // The inner block ends the first process object before the second one opens the same data
        // folder.
        JorvCmd first(env.data);
        id = add_stream(first, env, url, "hls", "long.mp4", {{"maxConnections", 2}});
        auto until = std::chrono::steady_clock::now() + 90s;
        // The loop ends on five pieces or on the time limit, and does not say which. The bounds
        // checked after the block tell them apart.
        while (pieces_on_disk(work) < 5 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        first.kill_hard();
        // Counted after the kill: more pieces may have been finished between the last poll and the
        // kill, and the resumed run has to report exactly this number.
        kept = pieces_on_disk(work);
    }
    // The two bounds make the test mean something: with no piece kept there would be nothing to
    // resume, and with all 40 there would be nothing left to download.
    ASSERT_GE(kept, 5u);
    ASSERT_LT(kept, 40u);
    // Has to come before the second process makes its requests, or the 40 pieces would again
    // arrive at the slow rate.
    testservers::write_file(fast, "");

    JorvCmd second(env.data);
    // A killed download comes back as "stopped" and does not start by itself; the next call has to
    // start it.
    EXPECT_EQ(second.call("get_download", {{"id", id}})["ok"]["status"], "stopped");
    EXPECT_TRUE(second.call("start_downloads", {{"ids", {id}}})["ok"].is_null());
    // The same stream downloaded without a break under another name, as the reference for the
    // frames of the resumed file.
    auto whole = add_stream(second, env, url, "hls", "whole.mp4");
    auto resumed = wait_download(second, id, ended);
    ASSERT_EQ(resumed["status"], "completed") << resumed["error"];
    EXPECT_TRUE(logged(resumed, "Resuming: " + std::to_string(kept) + " of 40 segments are already on disk"))
        << all_lines(resumed);
    ASSERT_EQ(wait_download(second, whole, ended)["status"], "completed");
    auto frames = tests::frames(env.downloads / "long.mp4");
    // Two empty lists would be equal too, so the comparison below proves something only if frames
    // were read at all. Frames are compared and not file bytes, because what has to agree is the
    // decoded result.
    EXPECT_FALSE(frames.empty());
    EXPECT_EQ(frames, tests::frames(env.downloads / "whole.mp4"));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(second.finish(), 0);
}

TEST(JorvCmdStreams, WithAnEmptyToolSearchATsTrackIsKeptAsTsAndSeparateTracksAreRefused) {
    Env env;
    media();
    // The download asks for clip.mp4, so this file does not collide at first. It does once the
    // name ends in .ts for lack of ffmpeg, and the result must then move on to "clip (1).ts".
    testservers::write_file(env.downloads / "clip.ts", "mine");
    JorvCmd tool(env.data, env.services({{"toolSearch", ""}}));
    // The variant's own playlist has a single track, so it can be saved without a merge. The
    // master below brings video and audio apart, and that cannot be finished without ffmpeg.
    auto single = add_stream(tool, env, media().url("/hls/v0/index.m3u8"), "hls", "clip.mp4");
    auto both = add_stream(tool, env, media().url("/hls/master.m3u8"), "hls", "both.mp4");

    auto d = wait_download(tool, single, ended);
    ASSERT_EQ(d["status"], "completed") << d["error"];
    EXPECT_EQ(d["fileName"], "clip (1).ts");
    EXPECT_TRUE(logged(d, "ffmpeg not found: saved as \\.ts$")) << all_lines(d);
    EXPECT_EQ(tests::read_file(env.downloads / "clip.ts"), "mine") << "a file already there survives";
    EXPECT_EQ(tests::probe(env.downloads / "clip (1).ts").kinds, std::vector<std::string>{"video"});

    d = wait_download(tool, both, ended);
    EXPECT_EQ(d["status"], "failed");
    EXPECT_EQ(d["error"], "ffmpeg is needed to merge audio and video but was not found");
    EXPECT_TRUE(logged(d, "Audio and video are separate and ffmpeg was not found")) << all_lines(d);
    EXPECT_EQ(tool.finish(), 0);
}

// A media playlist of whole-second pieces; a piece is an address, or "address@first-last" for a range.
std::string playlist(const std::vector<std::string>& pieces) {
    std::string out = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (const auto& p : pieces) {
        out += "#EXTINF:1.0,\n";
        // The last '@' is taken, so an address may contain others before it, as long as a range
        // follows.
        auto at = p.rfind('@');
        if (at != std::string::npos) {
            auto dash = p.find('-', at);
            // The range includes both ends, while the playlist wants length@offset: "1000-1999"
            // gives a length of 1999 - 1000 + 1 = 1000, written "1000@1000".
            auto first = std::stoull(p.substr(at + 1, dash - at - 1));
            auto last = std::stoull(p.substr(dash + 1));
            out +=
                "#EXT-X-BYTERANGE:" + std::to_string(last - first + 1) + "@" + std::to_string(first) + "\n";
            out += p.substr(0, at) + "\n";
        } else {
            out += p + "\n";
        }
    }
    return out + "#EXT-X-ENDLIST\n";
}

// The engine's waits at a twentieth of their length (the log still names them at full length), and no
// ffmpeg: a single TS track is saved as it came, so its bytes can be compared.
TEST(JorvCmdStreams, PieceFailuresUnderTheScaledTimeLimits) {
    Env env;
    testservers::FaultServer server;
    std::string counted;
    // The repeating alphabet makes a wrong cut visible: byte 1000 is 'm', as 1000 % 26 is 12,
    // while byte 0 is 'a'. Taking the start of the body instead of the asked-for range gives other
    // text.
    for (int i = 0; i < 3000; ++i) counted += static_cast<char>('a' + i % 26);
    server.route("/a/busy.ts",
                 {.content = "first piece;",
                  .script = {testservers::Reply{.status = 503, .headers = {{"Retry-After", "300"}}}}});
    // This route answers a range request with the whole 3000 bytes, so the engine has to cut bytes
    // 1000 to 1999 out of the body itself.
    server.route("/a/whole.ts", {.content = counted, .ranges = false});
    server.route("/b/ok.ts", {.content = std::string(10, 'x')});
    // The body stops after 5000 of its 100000 bytes, so the piece fails in the middle of the
    // transfer and not at the status line.
    server.route("/b/stall.ts", {.content = std::string(100000, 'x'), .stall_after = 5000});
    // The script holds three failures and then gives way to the content, as with the single 503
    // above. A fourth attempt would therefore succeed, and the case would end as completed instead
    // of failed.
    server.route("/c/error.ts",
                 {.content = "never", .script = std::vector(3, testservers::Reply{.status = 500})});
    auto secret = env.tmp.write("secret.ts", "secret");
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;  // patterns, in this order in the log
        std::optional<std::string> error;
        std::optional<std::string> bytes;  // the saved file
    };
    // A case with `bytes` must complete, and one without must fail. The last case sets neither
    // `error` nor `bytes`, and its error is checked by its beginning after the loop. That check
    // finds it as ids[3], so new cases go after it or the index has to change.
    const std::vector<Case> cases = {
        {"503 with Retry-After 300, and a range the server ignores",
         {server.url("/a/busy.ts"), server.url("/a/whole.ts") + "@1000-1999"},
         // The wait is the 120 s cap, not the 300 s asked for.
         {"Segment 1 failed: HTTP 503 \u2014 retrying in 1(19\\.[5-9]|20\\.0) s \\(1/3\\)$"},
         std::nullopt,
         "first piece;" + counted.substr(1000, 1000)},
        {"a body that stalls",
         {server.url("/b/ok.ts"), server.url("/b/stall.ts")},
         {"Segment 2 failed: no data for 30 s \u2014 retrying in 0\\.5 s \\(1/3\\)$",
          "Segment 2 failed: no data for 30 s \\(giving up after 3 attempts\\)$"},
         "HTTP error: segment 2 (" + server.url("/b/stall.ts") + "): no data for 30 s",
         std::nullopt},
        {"three failures in three attempts",
         {server.url("/c/error.ts")},
         {"Segment 1 failed: HTTP 500 \u2014 retrying in 0\\.5 s \\(1/3\\)$",
          "Segment 1 failed: HTTP 500 \u2014 retrying in 1\\.0 s \\(2/3\\)$",
          "Segment 1 failed: HTTP 500 \\(giving up after 3 attempts\\)$",
          "Failed: " + literal("HTTP error: segment 1 (" + server.url("/c/error.ts") + "): HTTP 500") + "$"},
         "HTTP error: segment 1 (" + server.url("/c/error.ts") + "): HTTP 500",
         std::nullopt},
        {"a file: piece", {"file://" + secret.string()}, {}, std::nullopt, std::nullopt},
    };
    // With 0.05 the 30 s without data become 1.5 s, the 0.5 s before a retry 25 ms and the 120 s
    // cap 6 s. The patterns above still use the unscaled numbers, because the log does.
    JorvCmd tool(env.data, env.services({{"timeScale", 0.05}, {"toolSearch", ""}}));
    // 1 still gives the engine's least, 3 attempts.
    ASSERT_TRUE(tool.call("patch_settings", {{"patch", {{"maxRetries", 1}}}}).contains("ok"));
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto path = "/" + std::to_string(i) + "/index.m3u8";
        // The playlist is served from a path of its own, such as "/0/index.m3u8", and must be in
        // place before add_stream, which starts the download at once.
        server.route(path,
                     {.content = playlist(cases[i].pieces), .content_type = "application/vnd.apple.mpegurl"});
        // One connection per download, so that its pieces are not fetched side by side and the log
        // lines of one piece are not mixed with another's.
        ids.push_back(add_stream(tool, env, server.url(path), "hls", "case" + std::to_string(i) + ".ts",
                                 {{"maxConnections", 1}}));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        auto d = wait_download(tool, ids[i], ended);
        EXPECT_TRUE(logged(d, c.lines)) << all_lines(d);
        auto saved = env.downloads / ("case" + std::to_string(i) + ".ts");
        if (c.bytes) {
            ASSERT_EQ(d["status"], "completed") << d["error"];
            EXPECT_EQ(tests::read_file(saved), *c.bytes);
            continue;
        }
        EXPECT_EQ(d["status"], "failed");
        if (c.error) {
            EXPECT_EQ(d["error"], *c.error);
        }
        // A failed download must not leave a file under its final name, even where some pieces had
        // arrived, as with the first piece of the stalled case.
        EXPECT_FALSE(fs::exists(saved));
    }
    // Held for the scaled 120 s: 6 s between the 503 and the piece's next attempt.
    auto busy = server.requests("/a/busy.ts");
    // Fatal, as the next line reads both entries. Exactly two means that the one scripted 503 was
    // followed by one successful attempt.
    ASSERT_EQ(busy.size(), 2u);
    // Half a second less than the scaled 6 s leaves room for the wait that the log pattern accepts
    // from 119.5 s, which is 5.975 s when scaled, and for the clock of the server.
    EXPECT_GE(busy[1].at - busy[0].at, 5500ms);
    // Nothing of the local file reached the work folder.
    auto d = tool.call("get_download", {{"id", ids[3]}})["ok"];
    // Only the beginning is compared, so the test does not depend on how the refusal of the file:
    // address is worded. ids[3] is the last case of the table.
    EXPECT_TRUE(d["error"].get<std::string>().starts_with("HTTP error: segment 1 (file://")) << d["error"];
    std::error_code ec;
    // Goes through the work folders too, since a piece that had been read would be stored there
    // before a final file exists.
    for (const auto& e : fs::recursive_directory_iterator(env.downloads, ec))
        if (e.is_regular_file()) {
            EXPECT_NE(tests::read_file(e.path()), "secret") << e.path();
        }
    EXPECT_EQ(tool.finish(), 0);
}

TEST(JorvCmdStreams, PausingDuringFfmpegEndsItAndResumingJoinsAndConvertsAgain) {
    Env env;
    media();
    // An ffmpeg that starts its output, never ends, and tells where it runs.
    auto pid_file = env.tmp.path() / "ffmpeg.pid";
    // `$$` is the shell's process number, and exec keeps it for the sleep, so the number in the
    // file stays the one to watch. The empty loop leaves the last argument in `last`, which is
    // ffmpeg's output path; the text written there is the unfinished output that the pause has to
    // remove.
    auto fake = env.tmp.write("slow-ffmpeg", "#!/bin/sh\necho $$ > '" + pid_file.string() +
                                                 "'\nfor last; do :; done\necho partial > \"$last\"\n"
                                                 "exec sleep 60\n");
    fs::permissions(fake, fs::perms::owner_all);
    JorvCmd tool(env.data);
    ASSERT_TRUE(tool.call("patch_settings", {{"patch", {{"ffmpegPath", fake.string()}}}}).contains("ok"));
    auto id = add_stream(tool, env, media().url("/hls/master.m3u8"), "hls", "movie.mp4");
    auto until = std::chrono::steady_clock::now() + 60s;
    // The shell creates the file before echo writes to it, so its existence is not enough: stoi
    // below would throw on an empty text.
    while (!(fs::exists(pid_file) && fs::file_size(pid_file) > 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(pid_file));
    auto pid = std::stoi(tests::read_file(pid_file));
    // While ffmpeg runs, the status is "processing", so the pause below falls into that stage and
    // not into the download of the pieces.
    EXPECT_EQ(tool.call("get_download", {{"id", id}})["ok"]["status"], "processing");

    EXPECT_TRUE(tool.call("pause_downloads", {{"ids", {id}}})["ok"].is_null());
    auto d = wait_download(
        tool, id, [](const json& d) { return has_status(d, "stopped"); }, 30s);
    EXPECT_TRUE(d["error"].is_null());
    until = std::chrono::steady_clock::now() + 15s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg still runs";
    expect_no_temporary_output(env.downloads);
    auto work = env.downloads / "movie.mp4.jorvpart.d";
    // The joined tracks stay in the work folder after a pause, unlike ffmpeg's half-written
    // output, which the check above wants gone.
    EXPECT_TRUE(fs::exists(work / "video.ts"));
    EXPECT_TRUE(fs::exists(work / "audio.ts"));

    ASSERT_TRUE(tool.call("patch_settings", {{"patch", {{"ffmpegPath", ""}}}}).contains("ok"));
    EXPECT_TRUE(tool.call("start_downloads", {{"ids", {id}}})["ok"].is_null());
    d = wait_download(tool, id, ended);
    ASSERT_EQ(d["status"], "completed") << d["error"];
    // The \1 repeats the first number, so the line has to read "N of N": no piece may be missing
    // after the pause. The other patterns then require the whole joining and merging to be done
    // again, in this order.
    EXPECT_TRUE(logged(d, {"Resuming: ([0-9]+) of \\1 segments are already on disk", "Joining segments",
                           "Merging audio and video", "Running ffmpeg ", "Saved "}))
        << all_lines(d);
    EXPECT_EQ(tests::probe(env.downloads / "movie.mp4").kinds, (std::vector<std::string>{"video", "audio"}));
    EXPECT_FALSE(fs::exists(work));
    expect_no_temporary_output(env.downloads);
    EXPECT_EQ(tool.finish(), 0);
}

// The site tool's runs as a shell stand-in notes them: one line per run, its arguments split by \x1f,
// and for a run given a saved description, that file's mode as a last field "mode=NNN".
std::vector<std::vector<std::string>> tool_runs(const fs::path& file) {
    std::vector<std::vector<std::string>> out;
    // A missing file reads as no runs, so the function can be polled before the tool was first
    // started.
    std::istringstream in(fs::exists(file) ? tests::read_file(file) : "");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> args;
        for (std::size_t at = 0, end; (end = line.find('\x1f', at)) != std::string::npos; at = end + 1)
            args.push_back(line.substr(at, end - at));
        out.push_back(std::move(args));
    }
    return out;
}

// Compares whole fields, so "-J" is not found inside a longer argument.
bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

// Notes the run as tool_runs reads it (in one write: runs may be at the same time), its working folder
// first, then runs `then`.
std::string noting_tool(const fs::path& runs, const std::string& then) {
    // Octal 037 is the \x1f that tool_runs splits on. The loop keeps the previous argument to spot
    // the one after --load-info-json, and stat reads that file relative to the folder the tool
    // runs in. "$@" is left untouched, so `then` can still pass the arguments on. The path of
    // `runs` stands in single quotes and must not contain one.
    return "#!/bin/sh\nsep=$(printf '\\037')\nline=\"cwd=$(pwd)$sep\"\nmode=\nprev=\nfor a; do\n  "
           "line=\"$line$a$sep\"\n"
           "  [ \"$prev\" = --load-info-json ] && mode=\"mode=$(stat -c %a \"$a\")$sep\"\n  prev=$a\ndone\n"
           "printf '%s\\n' \"$line$mode\" >> '" +
           runs.string() + "'\n" + then;
}

json add_page(JorvCmd& tool, const Env& env, const std::string& url, const std::string& name) {
    auto id = add_stream(tool, env, url, "site", name, {{"playWhileDownloading", true}});
    return wait_download(tool, id, ended);
}

// Debian's yt-dlp, behind a stand-in that notes its runs.
TEST(JorvCmdStreams, APagePlayedWhileItDownloadsIsFetchedInPiecesOrLeftToTheToolWithItsDescription) {
    Env env;
    // A page with one plain video file: it has no playlist and no pieces, so the engine has to
    // leave it to the tool.
    media().add_file(
        "site/play.html",
        "<html><head><title>Play clip</title></head><body><video src=\"/src.mp4\"></video></body></html>");
    auto runs = env.tmp.path() / "runs";
    // exec puts the real tool in the place of the shell, with the same arguments, so its output
    // and exit code reach jorv-cmd directly.
    auto wrapper = env.tmp.write("yt-dlp", noting_tool(runs, "exec /usr/bin/yt-dlp \"$@\"\n"));
    fs::permissions(wrapper, fs::perms::owner_all);
    JorvCmd tool(env.data);
    ASSERT_TRUE(tool.call("patch_settings", {{"patch", {{"ytdlpPath", wrapper.string()}}}}).contains("ok"));

    auto master = media().url("/hls/master.m3u8");
    auto d = add_page(tool, env, master, "master.mp4");
    ASSERT_EQ(d["status"], "completed") << d["error"] << all_lines(d);
    EXPECT_TRUE(logged(d, {"Fetching the video piece by piece, to play it while it downloads$",
                           "Fetching the playlists of the video$", "Downloading [0-9]+ segments$",
                           "Merging audio and video$"}))
        << all_lines(d);
    EXPECT_FALSE(logged(d, "Running yt-dlp ")) << all_lines(d);
    // The tool names the container; with an audio codec it does not know, its merge is MKV.
    auto p = tests::probe(env.downloads / d["fileName"].get<std::string>());
    EXPECT_TRUE(d["fileName"] == "master.mp4" || d["fileName"] == "master.mkv") << d["fileName"];
    EXPECT_EQ(p.kinds, (std::vector<std::string>{"video", "audio"}));
    EXPECT_EQ(p.height, 360);
    EXPECT_NEAR(p.duration, 4.0, 0.3);
    EXPECT_FALSE(fs::exists(env.downloads / "master.mp4.jorvpart.d"));
    auto ran = tool_runs(runs);
    // One run in all: the tool was asked for the description, and the engine did the download.
    ASSERT_EQ(ran.size(), 1u) << "only the description";
    EXPECT_TRUE(has_arg(ran[0], "-J"));
    // The address is the last field because a description run loads no saved file, so no "mode="
    // field follows it.
    EXPECT_EQ(ran[0].back(), master);

    auto page = media().url("/site/play.html");
    d = add_page(tool, env, page, "play.mp4");
    ASSERT_EQ(d["status"], "completed") << d["error"] << all_lines(d);
    EXPECT_FALSE(logged(d, "Fetching the video piece by piece")) << all_lines(d);
    EXPECT_TRUE(logged(d, "Running yt-dlp ")) << all_lines(d);
    EXPECT_EQ(tests::read_file(env.downloads / d["fileName"].get<std::string>()),
              tests::read_file(media().root() / "src.mp4"));
    EXPECT_FALSE(fs::exists(env.downloads / "play.mp4.jorvpart.d"));
    ran = tool_runs(runs);
    // The runs of both downloads are in the file: one from the stream above, then the description
    // and the download of this page at positions 1 and 2.
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_TRUE(has_arg(ran[1], "-J"));
    EXPECT_EQ(ran[1].back(), page);
    // The download reads the saved description, 0600 for its cookies, by its name in the work folder
    // where the tool runs, and is not given the page again.
    auto info = std::find(ran[2].begin(), ran[2].end(), "--load-info-json");
    // Fatal, because the next line reads the argument after this one.
    ASSERT_NE(info, ran[2].end());
    EXPECT_EQ(*std::next(info), "jorv-info.json");
    EXPECT_EQ(ran[2].front(), "cwd=" + (env.downloads / "play.mp4.jorvpart.d").string());
    EXPECT_EQ(ran[2].back(), "mode=600");
    EXPECT_FALSE(has_arg(ran[2], page));
    EXPECT_FALSE(has_arg(ran[2], "-J"));
    EXPECT_EQ(tool.finish(), 0);
}

// A stand-in that describes a page "…/NAME" with the file NAME.json of `answers` ("…/hang" never
// answers), and whose download writes a file of its own.
std::string describing_tool(const fs::path& runs, const fs::path& answers) {
    // With -J it prints NAME.json, NAME being what follows the last slash of the last argument.
    // Otherwise it is a download: the folder comes from "-P home:…", or is the current one, and
    // the last suffix of the -o value is replaced by .mp4. Only a description can hang, so a later
    // download of ".../hang" still makes its file.
    return noting_tool(runs,
                       "home=\nout=\nprev=\nlast=\nfor a; do\n  case \"$prev\" in\n    -P) case \"$a\" in "
                       "home:*) home=${a#home:} ;; esac ;;\n    -o) out=$a ;;\n  esac\n  prev=$a\n  last=$a\n"
                       "done\ncase \" $* \" in *' -J '*)\n  name=${last##*/}\n"
                       "  [ \"$name\" = hang ] && exec sleep 600\n  exec cat '" +
                           answers.string() +
                           "'/\"$name\".json ;;\nesac\nfile=\"${home:-.}/${out%.*}.mp4\"\n"
                           "echo 'made by the tool' > \"$file\"\necho \"JORVFILE $file\"\n");
}

// The last field of each download run (not a description) of the download NAME.mp4 of page "…/NAME".
std::vector<std::string> tool_downloads(const fs::path& runs, const std::string& name) {
    std::vector<std::string> out;
    // A run that loads the saved description does not name the page, so it is recognised by its
    // work folder, which is in its "cwd=" field. A run given the page is also recognised by the
    // address ending in "/NAME". The returned field is then "mode=NNN" or that address.
    for (const auto& run : tool_runs(runs))
        if (!has_arg(run, "-J") && std::any_of(run.begin(), run.end(), [&](const std::string& a) {
                return a.find("/" + name + ".mp4.jorvpart.d") != std::string::npos || a.ends_with("/" + name);
            }))
            out.push_back(run.back());
    return out;
}

// Stand-in tools describe what Debian's yt-dlp never says of a local page; their downloads write a file of
// their own, so a run that reached the tool shows.
TEST(JorvCmdStreams, APlayedPageWhoseStreamsTheEngineCannotTakeGoesToTheTool) {
    Env env;
    media();
    auto sidx = env.tmp.path() / "sidx.mp4";
    // +dash+global_sidx writes a fragmented MP4 with one index of all its fragments, which is what
    // lets the engine take a plain file in pieces. Only the video is mapped, since the audio comes
    // from the HLS rendition. Streams are copied and not encoded again.
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -nostdin -loglevel error -y -i '" +
                           (media().root() / "src.mp4").string() +
                           "' -map 0:v -c copy -movflags +dash+global_sidx '" + sidx.string() + "'")
                              .c_str()),
              0);
    media().add_file("site/sidx.mp4", tests::read_file(sidx));
    // A server of the test's own over the same files, so that one address can answer 403. The
    // location is an exact match, and no such file is needed.
    testservers::Nginx web({.root = media().root(),
                            .https = false,
                            .ca = nullptr,
                            .server_extra = "location = /site/forbidden.mp4 { return 403; }",
                            .http_extra = {}});
    // The fields follow yt-dlp's description of a format: a codec of "none" says that the entry
    // lacks that kind of track, so each entry here is video only or audio only.
    auto entry = [&](const char* protocol, const std::string& path, bool audio) {
        return json{{"protocol", protocol},
                    {"url", web.url(path)},
                    {"ext", "mp4"},
                    {"vcodec", audio ? "none" : "avc1.64001e"},
                    {"acodec", audio ? "mp4a.40.2" : "none"}};
    };
    auto hls_audio = entry("m3u8_native", "/hls/a0/index.m3u8", true);
    auto beside_audio = [&](const std::string& video) {
        // The audio first: the engine puts the video track first all the same.
        return json{
            {"ext", "mp4"}, {"duration", 4}, {"requested_formats", {hls_audio, entry("http", video, false)}}};
    };
    struct Case {
        const char* name;
        json answer;  // none: the description never comes
        std::vector<std::string> lines;
        bool tried;      // the engine was given the streams
        bool by_engine;  // and made the file
        bool described;  // the tool's download reads the saved description
    };
    // The flags tell four ways apart. "sidx" is made by the engine. "noindex" and "forbidden" are
    // tried and then handed over, and the tool gets the page again. "unusable" has a protocol the
    // engine does not even try, so the tool reads the saved description. "hang" never has a
    // description, so the tool gets the page.
    const std::vector<Case> cases = {
        {"sidx",
         beside_audio("/site/sidx.mp4"),
         {"Fetching the video piece by piece", "Merging audio and video$"},
         true,
         true,
         false},
        {"noindex",
         beside_audio("/src.mp4"),
         {"Fetching the video piece by piece",
          literal(
              "Cannot fetch this stream for playing while it downloads (video: a plain file without an index "
              "of its fragments); leaving it to yt-dlp") +
              "$"},
         true,
         false,
         false},
        {"forbidden",
         beside_audio("/site/forbidden.mp4"),
         {literal("Cannot fetch this stream for playing while it downloads (video: HTTP 403); leaving it to "
                  "yt-dlp") +
          "$"},
         true,
         false,
         false},
        {"unusable",
         json{{"requested_formats", {entry("f4m", "/x.f4m", false), hls_audio}}},
         {"Running yt-dlp "},
         false,
         false,
         true},
        {"hang",
         nullptr,
         {"yt-dlp: yt-dlp did not answer within 60 seconds$", "Running yt-dlp "},
         false,
         false,
         false},
    };
    auto runs = env.tmp.path() / "runs";
    for (const auto& c : cases)
        if (!c.answer.is_null()) env.tmp.write(std::string(c.name) + ".json", c.answer.dump());
    auto stand_in = env.tmp.write("yt-dlp", describing_tool(runs, env.tmp.path()));
    fs::permissions(stand_in, fs::perms::owner_all);
    // The description's 60 s become 12 s.
    JorvCmd tool(env.data, env.services({{"timeScale", 0.2}}));
    ASSERT_TRUE(tool.call("patch_settings", {{"patch", {{"ytdlpPath", stand_in.string()}}}}).contains("ok"));
    std::vector<std::uint64_t> ids;
    for (const auto& c : cases)
        ids.push_back(add_stream(tool, env, "https://video.example/watch/" + std::string(c.name), "site",
                                 c.name + std::string(".mp4"), {{"playWhileDownloading", true}}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto d = wait_download(tool, ids[i], ended);
        ASSERT_EQ(d["status"], "completed") << d["error"] << all_lines(d);
        EXPECT_TRUE(logged(d, c.lines)) << all_lines(d);
        // An equality, so it fails both when the engine skips streams it should try and when it
        // tries some it should not.
        EXPECT_EQ(logged(d, "Fetching the video piece by piece, to play it while it downloads$"), c.tried);
        auto file = env.downloads / d["fileName"].get<std::string>();
        if (c.by_engine) {
            auto p = tests::probe(file);
            EXPECT_EQ(p.kinds, (std::vector<std::string>{"video", "audio"}));
            EXPECT_NEAR(p.duration, 4.0, 0.3);
        } else {
            EXPECT_EQ(tests::read_file(file), "made by the tool\n");
        }
        auto downloads = tool_downloads(runs, c.name);
        if (c.by_engine) {
            EXPECT_TRUE(downloads.empty());
            continue;
        }
        // Exactly one run: falling back must not start the tool twice. The size is also needed
        // before downloads[0] is read.
        ASSERT_EQ(downloads.size(), 1u);
        if (c.described)
            EXPECT_EQ(downloads[0], "mode=600");
        else
            EXPECT_EQ(downloads[0], "https://video.example/watch/" + std::string(c.name));
    }
    EXPECT_EQ(tool.finish(), 0);
}

// The description here would take 600 s and no timeScale is given, so its 60 s limit stays as it
// is. The stop is waited for only 30 s and has to come from the pause.
TEST(JorvCmdStreams, APauseWhileThePageIsDescribedStopsTheDownloadWithoutTheTool) {
    Env env;
    auto runs = env.tmp.path() / "runs";
    auto stand_in = env.tmp.write("yt-dlp", describing_tool(runs, env.tmp.path()));
    fs::permissions(stand_in, fs::perms::owner_all);
    JorvCmd tool(env.data);
    ASSERT_TRUE(tool.call("patch_settings", {{"patch", {{"ytdlpPath", stand_in.string()}}}}).contains("ok"));
    auto id = add_stream(tool, env, "https://video.example/watch/hang", "site", "hang.mp4",
                         {{"playWhileDownloading", true}});
    auto until = std::chrono::steady_clock::now() + 30s;
    while (tool_runs(runs).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    // Makes sure that the pause hits a description under way and not a download that has not
    // reached the tool yet.
    ASSERT_EQ(tool_runs(runs).size(), 1u) << "the description was asked for";
    EXPECT_TRUE(tool.call("pause_downloads", {{"ids", {id}}})["ok"].is_null());
    auto d = wait_download(
        tool, id, [](const json& d) { return has_status(d, "stopped"); }, 30s);
    EXPECT_TRUE(d["error"].is_null());
    // A description that fails is logged after "yt-dlp: ", as in the "hang" case of the test
    // before. Ending it by a pause must not be reported as such a failure.
    EXPECT_FALSE(logged(d, "yt-dlp: ")) << all_lines(d);
    EXPECT_EQ(tool.finish(), 0);
    // Counted after finish(), so that a download run started late, after the stop was reported,
    // would be seen too.
    EXPECT_EQ(tool_runs(runs).size(), 1u) << "no download run of the tool";
}

// The processes whose command line names `path`, zombies left out; none when /proc could not be read
// whole (a process that ends while it is read can end the reading).
std::optional<std::vector<std::string>> running_with(const fs::path& path) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; it != end; it.increment(ec)) {
        // An error leaves the list incomplete. The check after the loop turns it into none, so
        // that a partial list is not taken for "no process left".
        if (ec) break;
        auto name = it->path().filename().string();
        // Only the entries of /proc whose names are all digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
        std::string args((std::istreambuf_iterator<char>(cmdline)), {});
        // The arguments in cmdline are separated by NUL bytes, which a std::string search passes
        // over; a path inside one argument is found as it is.
        if (args.find(path.string()) == std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The state letter follows the program name, which stands in brackets and may itself
        // contain spaces or brackets. From the last ')' the state is two characters on: in "12 (a)
        // b) Z 1" that is the Z.
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') continue;
        std::replace(args.begin(), args.end(), '\0', ' ');
        found.push_back(name + ": " + args);
    }
    if (ec) return std::nullopt;
    return found;
}

// The processes still running whose command line names `path`, once the killed ones have gone: read
// again until none is left, for a minute at most.
std::vector<std::string> still_running(const fs::path& path) {
    auto until = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> found;
    for (;;) {
        auto now = running_with(path);
        if (now) found = std::move(*now);
        // Only a complete reading that finds no process ends the wait early. After an incomplete
        // one the list of the last complete reading is kept and /proc is read again.
        if ((now && found.empty()) || std::chrono::steady_clock::now() >= until) return found;
        std::this_thread::sleep_for(50ms);
    }
}

std::uintmax_t bytes_under(const fs::path& folder) {
    std::uintmax_t n = 0;
    // A folder that does not exist yet counts as 0 bytes, so this can be polled from the start of
    // a run.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file(ec)) n += e.file_size(ec);
    return n;
}

// A crash of the program during a tool's run, again and again: the tool ends with the program each time,
// and the run started afterwards alone writes the file.
TEST(JorvCmdStreams, ToolsEndWithAKilledProgramAndTheRunAfterItMakesTheWholeFile) {
    struct Case {
        const char* name;
        std::string kind;
        std::string path;  // on the slow server
        std::string file;
        // Whether the tool is at work in this run: the part file grows, or ffmpeg has started.
        std::function<bool(const Env&, const fs::path& work, std::size_t run)> working;
        std::function<void(const Env&, const fs::path& saved)> check;
        bool slow_ffmpeg;
    };
    // The ffmpeg wrapper below adds a line each time it starts. Before its first start there is no
    // file, the stream reads nothing and the count is 0.
    auto started_runs = [](const Env& env) {
        std::ifstream in(env.tmp.path() / "ffmpeg-runs");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    // The page and its video lie under /slow/, so that the rate limit of the test's server covers
    // them without slowing the HLS files of the other case.
    media().add_file("slow/page.html",
                     "<html><head><title>Crash clip</title></head><body><video src=\"/slow/src.mp4\"></video>"
                     "</body></html>");
    media().add_file("slow/src.mp4", tests::read_file(media().root() / "src.mp4"));
    const Case cases[] = {
        {"site download", "site", "/slow/page.html", "page.mp4",
         [](const Env&, const fs::path& work, std::size_t run) {
             // The threshold rises with each run: more than 20000, then 40000, then 60000 bytes. A
             // later run must therefore add to what the killed one left and cannot pass on old
             // bytes alone. At 8 KiB per second, 20000 bytes take about two and a half seconds.
             return bytes_under(work) > (run + 1) * 20000;
         },
         [](const Env&, const fs::path& saved) {
             EXPECT_EQ(tests::read_file(saved), tests::read_file(media().root() / "src.mp4"));
         },
         false},
        {"stream join", "hls", "/hls/master.m3u8", "joined.mp4",
         [&](const Env& env, const fs::path&, std::size_t run) { return started_runs(env) > run; },
         [](const Env& env, const fs::path& saved) {
             auto frames = tests::frames(saved);
             EXPECT_FALSE(frames.empty());
             EXPECT_EQ(tests::probe(saved).kinds, (std::vector<std::string>{"video", "audio"}));
             EXPECT_NEAR(tests::probe(saved).duration, 4.0, 0.3);
             expect_no_temporary_output(env.downloads);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Env for each case, so the switch file, the count of ffmpeg runs and the stored
        // downloads do not carry over from the case before.
        Env env;
        auto fast = env.tmp.path() / "fast";
        testservers::Nginx web({.root = media().root(),
                                .https = false,
                                .ca = nullptr,
                                .server_extra = "location /slow/ { set $limit_rate 8k; if (-f " +
                                                fast.string() + ") { set $limit_rate 0; } }",
                                .http_extra = {}});
        // A real ffmpeg, held to a slow pace until the switch file appears.
        auto ffmpeg =
            env.tmp.write("ffmpeg", "#!/bin/sh\necho $$ >> '" + (env.tmp.path() / "ffmpeg-runs").string() +
                                        "'\n[ -e '" + fast.string() +
                                        "' ] && exec /usr/bin/ffmpeg \"$@\"\n"
                                        "exec /usr/bin/ffmpeg -readrate 0.3 \"$@\"\n");
        fs::permissions(ffmpeg, fs::perms::owner_all);
        auto settings = json{{"ytdlpPath", "/usr/bin/yt-dlp"}};
        // At a read rate of 0.3 the 4 seconds of media take ffmpeg about 13 seconds, which leaves
        // time to kill the program during the merge. The site download is slowed by the server
        // instead and needs no wrapper.
        if (c.slow_ffmpeg) settings["ffmpegPath"] = ffmpeg.string();
        auto work = env.downloads / (c.file + ".jorvpart.d");
        std::uint64_t id = 0;
        // Three crashes in a row over the same data folder. Only the first run sets the paths and
        // adds the download; the later ones find both stored and only start it again by its id.
        for (std::size_t run = 0; run < 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            JorvCmd tool(env.data);
            if (run == 0) {
                ASSERT_TRUE(tool.call("patch_settings", {{"patch", settings}}).contains("ok"));
                id = add_stream(tool, env, web.url(c.path), c.kind, c.file);
            } else {
                EXPECT_TRUE(tool.call("start_downloads", {{"ids", {id}}})["ok"].is_null());
            }
            auto until = std::chrono::steady_clock::now() + 60s;
            while (!c.working(env, work, run) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            // Asked once more, because the loop may also have ended on its time limit. The log is
            // fetched for the message only if this fails.
            ASSERT_TRUE(c.working(env, work, run))
                << all_lines(tool.call("get_download", {{"id", id}})["ok"]);
            // Lets the tool get further into its work, so that the kill does not fall on its very
            // first moment.
            std::this_thread::sleep_for(300ms);
            tool.kill_hard();
            // The tools are found by the work folder in their command lines. Any still alive could
            // write into it while the next run uses it.
            auto left = still_running(work);
            // The message is put together only when the check fails, so front() is not called on
            // an empty list.
            EXPECT_TRUE(left.empty()) << "still running after the program ended: " << left.front();
        }
        // Lifts both brakes at once: nginx drops the rate limit for new requests, and the wrapper
        // starts ffmpeg without -readrate.
        testservers::write_file(fast, "");
        JorvCmd last(env.data);
        EXPECT_TRUE(last.call("start_downloads", {{"ids", {id}}})["ok"].is_null());
        auto d = wait_download(last, id, ended);
        ASSERT_EQ(d["status"], "completed") << d["error"] << all_lines(d);
        // The name is taken from the detail and not from the case, since the finished file may be
        // named differently from what was asked for.
        c.check(env, env.downloads / d["fileName"].get<std::string>());
        EXPECT_EQ(last.finish(), 0);
    }
}

}  // namespace
}  // namespace jorv
