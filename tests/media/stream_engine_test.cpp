// The stream engine alone, against the fault server: attempts, time limits, Retry-After, ranges that a
// server ignores, addresses it must not fetch, and the order it fetches pieces in. Time limits run at
// a hundredth of their length; the log still names them at full length.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/fmt.hpp"

#include "core/proc/proc.hpp"
#include "core/rt.hpp"
#include "media/engine.hpp"
#include "media/ffmpeg.hpp"
#include "media/resolve.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace jorv::media::engine {
namespace {

namespace fs = std::filesystem;
namespace ts = testservers;

// Keeps the reports and log lines of a run for the test to look at afterwards. One mutex guards
// both vectors, since the engine may report from a runtime thread while the test thread reads.
// Tests that read without the lock do so only after block_on has returned.
class Recorder : public MediaObserver {
  public:
    // Completes at once whatever the byte count, so no rate limit slows the downloads here.
    Task<void> throttle(std::uint64_t) override { co_return; }
    void progress(const MediaProgress& r) override {
        std::lock_guard lock(mutex);
        reports.push_back(r);
    }
    void log(std::string_view line) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    std::mutex mutex;
    std::vector<MediaProgress> reports;
    std::vector<std::string> lines;
};

// Builds a piece without a byte range; a test that needs one sets `range` on the result. The parse
// result is dereferenced unchecked, so the address must be one that parses, though its scheme may
// be one the engine refuses.
Piece piece(const std::string& url, std::optional<double> duration = std::nullopt, bool init = false) {
    Piece p{duration, std::nullopt, *common::url::parse(url), init};
    return p;
}

class StreamEngine : public ::testing::Test {
  protected:
    // The scale is not part of the fixture and outlives it, so TearDown must put it back to 1.0.
    // The plain TEST cases count on that: the pause test expects a cap of about 120 s, which would
    // be 1.2 s at this scale.
    void SetUp() override { set_time_scale(0.01); }
    void TearDown() override { set_time_scale(1.0); }

    // The work directory is the output's name with a suffix, so it lies beside the output: out.mp4
    // gets out.mp4.jorvpart.d. `+=` on a path adds no separator; `/=` would put the directory
    // below the output file. The client uses no proxy, so requests go straight to the fault
    // server.
    StreamJob job_for(const fs::path& output) {
        StreamJob job;
        job.address = server_.url("/index.m3u8");
        job.client = *core::http::ClientBuilder().no_proxy().build();
        job.output = output;
        job.work = output;
        job.work += ".jorvpart.d";
        return job;
    }

    // Runs the tracks to out.mp4 without ffmpeg and blocks until the engine is done. It hands over
    // a token that nobody can cancel and whatever `observer_` and `play_` hold at the time, so a
    // test can replace these before a second run. Tests that need ffmpeg or a cancel call
    // download_plan themselves.
    std::expected<Outcome, MediaError> run(std::vector<Track> tracks, std::uint32_t attempts = 3,
                                           std::uint32_t at_once = 6) {
        resolve::StreamPlan plan;
        plan.tracks = std::move(tracks);
        plan.label = "test";
        auto job = job_for(dir_.path() / "out.mp4");
        job.attempts = attempts;
        job.pieces_at_once = at_once;
        return core::rt::block_on(*rt_, download_plan(std::move(plan), std::move(job), std::nullopt,
                                                      observer_, core::rt::CancelToken(), play_));
    }

    // One TS track of one piece, for the tests that look at the ffmpeg step.
    resolve::StreamPlan one_piece_plan() {
        // The route is set up here as well, so a test that uses this plan needs no server setup of
        // its own.
        server_.route("/s0.ts", {.content = "video"});
        resolve::StreamPlan plan;
        plan.tracks = {Track{"video", Container::Ts, {}, {}, {piece(server_.url("/s0.ts"))}}};
        return plan;
    }

    // Searches anywhere in a line, so a pattern needs ^ and $ to pin the whole line. It reads the
    // lines without the lock and may only be called once the run has returned.
    bool logged(const std::string& pattern) {
        std::regex re(pattern);
        for (const auto& l : observer_->lines)
            if (std::regex_search(l, re)) return true;
        return false;
    }

    // Members are destroyed in reverse order, so this reference to the runtime is let go after the
    // server, the sandbox and the shared handles.
    std::shared_ptr<core::rt::Runtime> rt_ = core::rt::Runtime::create(2, 2);
    ts::FaultServer server_;
    tests::Sandbox dir_;
    std::shared_ptr<Recorder> observer_ = std::make_shared<Recorder>();
    std::shared_ptr<core::PlayHandle> play_ = std::make_shared<core::PlayHandle>();
};

TEST_F(StreamEngine, APieceThatFailsEveryAttemptGivesUpAfterTwoRetries) {
    // Exactly as many errors as attempts. The scripted replies are used up first, so a fourth
    // request would get the content and the run would succeed, which the assertion below would
    // catch.
    std::vector<ts::Reply> errors(3, ts::Reply{.status = 500});
    server_.route("/s0.mp4", {.content = "data", .script = errors});
    auto out = run({Track{"video", Container::Mp4, {}, {}, {piece(server_.url("/s0.mp4"))}}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "HTTP error: segment 1 (" + server_.url("/s0.mp4") + "): HTTP 500");
    // The wait doubles from 0.5 s to 1.0 s. The count in brackets is of attempts, so the third
    // failure has no wait after it and gets the line about giving up.
    EXPECT_TRUE(logged("^Segment 1 failed: HTTP 500 \u2014 retrying in 0\\.5 s \\(1/3\\)$"));
    EXPECT_TRUE(logged("^Segment 1 failed: HTTP 500 \u2014 retrying in 1\\.0 s \\(2/3\\)$"));
    EXPECT_TRUE(logged("^Segment 1 failed: HTTP 500 \\(giving up after 3 attempts\\)$"));
    EXPECT_EQ(server_.requests("/s0.mp4").size(), 3u);
    EXPECT_FALSE(fs::exists(dir_.path() / "out.mp4"));
}

TEST_F(StreamEngine, RetryAfterHoldsEveryNewAttemptForAtMostTheCap) {
    // One scripted 503, then the content: the second attempt succeeds if it comes at all.
    server_.route("/s0.mp4", {.content = "data",
                              .script = {ts::Reply{.status = 503, .headers = {{"Retry-After", "300"}}}}});
    auto out = run({Track{"video", Container::Mp4, {}, {}, {piece(server_.url("/s0.mp4"))}}});
    ASSERT_TRUE(out) << out.error().display();
    // The wait is the 120 s cap (scaled), not the 300 s asked for.
    EXPECT_TRUE(logged("^Segment 1 failed: HTTP 503 \u2014 retrying in 1(19\\.[5-9]|20\\.0) s \\(1/3\\)$"));
    // The cap of 120 s at a hundredth is 1.2 s, and the bound of 1100 ms leaves some slack. An
    // uncapped wait would last 3 s and pass this bound too, so it is the log line above that
    // proves the cap.
    auto reqs = server_.requests("/s0.mp4");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(1100));
}

// While the plan waits out a server's Retry-After, the status says the retry and its reason once no piece
// is fetched any more, though others were under way when the wait began.
TEST_F(StreamEngine, AWaitForRetryAfterIsShownOnceTheOtherPiecesHaveEnded) {
    std::vector<Piece> pieces;
    // Thirty pieces at four at a time: when the first one gets its 503, others are under way and
    // many are still to come. None of those may start during the wait, or the count in flight
    // would not fall to zero.
    for (int i = 0; i < 30; ++i) {
        auto path = "/s" + std::to_string(i) + ".ts";
        ts::Route r{.content = "piece " + std::to_string(i)};
        if (i == 0) r.script = {ts::Reply{.status = 503, .headers = {{"Retry-After", "120"}}}};
        server_.route(path, r);
        pieces.push_back(piece(server_.url(path)));
    }
    auto out = run({Track{"video", Container::Ts, {}, {}, pieces}}, 2, 4);
    ASSERT_TRUE(out) << out.error().display();
    std::lock_guard lock(observer_->mutex);
    auto waiting = std::find_if(observer_->reports.begin(), observer_->reports.end(),
                                [](const MediaProgress& r) { return r.retrying.has_value(); });
    ASSERT_NE(waiting, observer_->reports.end()) << "no report said the wait";
    // The status counts retries where the log counts attempts: two attempts allow one retry, hence
    // "1 of 1". The seconds are at full length here too.
    EXPECT_EQ(waiting->retrying->english(), "Retrying (1 of 1) in 120 s: The server had an error (HTTP 503)");
    EXPECT_EQ(waiting->in_flight, 0u);
    // The reason must be cleared once fetching goes on, or the finished download would still claim
    // to be waiting.
    EXPECT_FALSE(observer_->reports.back().retrying);
}

TEST_F(StreamEngine, AWholeAnswerToARangedPieceYieldsTheRangesBytes) {
    std::string content;
    for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
    // With `ranges` off the server answers a Range request with the whole 3000 bytes, so the
    // engine has to cut the piece out of the body itself.
    server_.route("/single.ts", {.content = content, .ranges = false});
    Piece p = piece(server_.url("/single.ts"));
    // Both ends are inclusive, as in the Range header: 1000 to 1999 is 1000 bytes. The open range
    // from 2500 gives the last 500, so the joined file has 1500 bytes.
    p.range = ByteRange{1000, 1999};
    Piece open = piece(server_.url("/single.ts"));
    open.range = ByteRange{2500, std::nullopt};
    auto out = run({Track{"video", Container::Mp4, {}, {}, {p, open}}});
    ASSERT_TRUE(out) << out.error().display();
    std::ifstream in(out->path, std::ios::binary);
    std::string got{std::istreambuf_iterator<char>(in), {}};
    // The letters repeat every 26 bytes, so a cut that is off by a few bytes shows: offset 1000 is
    // an 'm' and offset 2500 an 'e'.
    EXPECT_EQ(got, content.substr(1000, 1000) + content.substr(2500));
    EXPECT_EQ(server_.requests("/single.ts")[0].header("Range"), "bytes=1000-1999");
}

// Bytes that tell their offset: a piece taken from anywhere else compares unequal.
std::string numbered(std::size_t size) {
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) out += fmt::format("{:07}\n", i);
    out.resize(size);
    return out;
}

// Byte-range pieces of one file, from 16 KiB on in pieces of 16 KiB (the last one open-ended).
std::vector<Piece> ranged_pieces(const std::string& url) {
    std::vector<Piece> pieces;
    for (std::uint64_t start : {16384u, 32768u, 49152u}) {
        Piece p = piece(url, 1.0);
        p.range = ByteRange{start, start == 49152u ? std::nullopt : std::optional(start + 16383)};
        pieces.push_back(p);
    }
    return pieces;
}

// A 206 that is not the piece's range is never written, however its length fits; after the second such
// answer the server's ranges are not trusted and the download ends with the reason.
TEST_F(StreamEngine, ARangedAnswerFromElsewhereIsNeverWrittenAndTwiceEndsTheDownload) {
    using Form = ts::Route::RangeForm;
    // One way for the server to send the wrong bytes, with the reason the engine must give for it.
    struct Case {
        const char* what;
        Form form;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"4 KiB early, honestly labelled", Form::Labelled, "server sent bytes from 12288 instead of 16384"},
        {"4 KiB early, unlabelled", Form::Unlabelled, "206 response without Content-Range"},
    };
    const auto content = numbered(65536);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case has its own path, so the request count below covers this case alone.
        const auto path = "/media" + std::to_string(i) + ".ts";
        // Both ends move by 4096: a request for 16384-32767 is answered with 12288-28671. The
        // length is still 16384 bytes, so a check of the length alone would accept it.
        server_.route(path,
                      {.content = content, .range_shift = -4096, .shift_end = true, .range_form = c.form});
        fs::remove_all(dir_.path() / "out.mp4.jorvpart.d");
        // One piece at a time makes both wrong answers fall on segment 1. Three attempts are
        // allowed, so stopping after two requests comes from the distrust of the server and not
        // from running out of attempts.
        auto out = run({Track{"video", Container::Ts, {}, {}, ranged_pieces(server_.url(path))}}, 3, 1);
        ASSERT_FALSE(out) << "completed with the bytes of another range";
        EXPECT_EQ(out.error().display(), "HTTP error: segment 1 (" + server_.url(path) + "): " + c.reason +
                                             " (twice from this server: its byte ranges cannot be trusted)");
        EXPECT_EQ(server_.requests(path).size(), 2u) << "no attempt after the second wrong answer";
        EXPECT_FALSE(fs::exists(dir_.path() / "out.ts"));
        // No finished piece may be left behind, since a later run could take it for good. The
        // iterator throws if the directory is missing, so this also expects the work directory to
        // outlive the failure.
        for (const auto& e : fs::directory_iterator(dir_.path() / "out.mp4.jorvpart.d"))
            EXPECT_NE(e.path().extension(), ".seg") << e.path();
    }
}

// One wrong answer is retried like any failed attempt, and the status says so while the piece waits.
TEST_F(StreamEngine, OneRangedAnswerFromElsewhereIsRetriedAndShownWhileThePieceWaits) {
    const auto content = numbered(65536);
    // Scripted for the first request only; later ones get their proper range. It holds 16384
    // bytes, the length asked for, and its label is truthful: 12288 + 16384 - 1 = 28671.
    ts::Reply early{.status = 206,
                    .headers = {{"Content-Range", "bytes 12288-28671/65536"}},
                    .body = content.substr(12288, 16384)};
    server_.route("/media.ts", {.content = content, .script = {early}});
    auto out = run({Track{"video", Container::Ts, {}, {}, ranged_pieces(server_.url("/media.ts"))}}, 3, 1);
    ASSERT_TRUE(out) << out.error().display();
    // The three ranges cover everything from 16384 on, so the result is the content without its
    // first 16 KiB. Comparing inside EXPECT_TRUE keeps a failure from printing 48 KiB twice.
    EXPECT_TRUE(tests::read_file(out->path) == content.substr(16384)) << "the pieces' own bytes";
    EXPECT_TRUE(
        logged("^Segment 1 failed: server sent bytes from 12288 instead of 16384 \u2014 retrying in "
               "0\\.5 s \\(1/3\\)$"));
    std::lock_guard lock(observer_->mutex);
    auto waiting = std::find_if(observer_->reports.begin(), observer_->reports.end(),
                                [](const MediaProgress& r) { return r.retrying.has_value(); });
    ASSERT_NE(waiting, observer_->reports.end());
    // Three attempts allow two retries, hence "1 of 2". The wait that the log gives as 0.5 s
    // appears as 1 s in the status.
    EXPECT_EQ(waiting->retrying->english(),
              "Retrying (1 of 2) in 1 s: server sent bytes from 12288 instead of 16384");
    EXPECT_EQ(waiting->in_flight, 0u);
    EXPECT_FALSE(observer_->reports.back().retrying);
}

TEST_F(StreamEngine, AStalledBodyFailsTheAttemptAndTakesItsBytesOutOfTheProgress) {
    server_.route("/ok.mp4", {.content = std::string(10, 'x')});
    // Sends 5000 of the 100000 bytes and then nothing more, with the connection left open. Only
    // the limit on silence, 30 s and here 0.3 s, can end the attempt.
    server_.route("/s1.mp4", {.content = std::string(100000, 'x'), .stall_after = 5000});
    // One attempt, one piece at a time: the small piece is finished before the stalled one starts,
    // and the first stall already ends the run.
    auto out = run(
        {Track{
            "video", Container::Mp4, {}, {}, {piece(server_.url("/ok.mp4")), piece(server_.url("/s1.mp4"))}}},
        1, 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(),
              "HTTP error: segment 2 (" + server_.url("/s1.mp4") + "): no data for 30 s");
    std::lock_guard lock(observer_->mutex);
    // The report forced by the failure counts the finished piece only.
    EXPECT_EQ(observer_->reports.back().bytes, 10u);
    EXPECT_EQ(observer_->reports.back().done, 1u);
}

TEST_F(StreamEngine, OnlyHttpPiecesAreFetched) {
    // A sandbox of its own, so the file exists and could be read, but lies outside the directory
    // that the output goes to.
    tests::Sandbox secret;
    auto file = secret.write("secret.txt", "secret");
    auto out = run({Track{"video", Container::Mp4, {}, {}, {piece("file://" + file.string())}}}, 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), MediaError::Kind::Http);
    EXPECT_FALSE(fs::exists(dir_.path() / "out.mp4"));
    // Besides the output, the piece file must be absent too: a copy of the local file in the work
    // directory would already be a leak.
    EXPECT_FALSE(fs::exists(dir_.path() / "out.mp4.jorvpart.d" / "video_0.seg"));
}

// A playlist whose pieces lie at a scheme the engine does not fetch fails before anything is fetched, with
// that reason and the first such piece, instead of waiting on pieces that can never come.
TEST_F(StreamEngine, PiecesAtASchemeTheEngineDoesNotFetchFailThePlanAtOnce) {
    server_.route("/s0.ts", {.content = "video"});
    // The last address has its scheme in capitals, so the check must not depend on case.
    for (std::string other : {"ftp://127.0.0.1:9/s1.ts", "data:video/mp2t;base64,AAAA", "FTP://h/s1.ts"}) {
        SCOPED_TRACE(other);
        // The error names the parsed address, which can be written differently from the text
        // given, as with a scheme in capitals. The expected text is therefore taken from the same
        // parser.
        const auto at = piece(other, 4.0).url.href();
        auto out =
            run({Track{"video",
                       Container::Ts,
                       {},
                       {},
                       {piece(server_.url("/s0.ts"), 4.0), piece(other, 4.0), piece(other + "2", 4.0)}}},
                5);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), MediaError::Kind::Http);
        EXPECT_EQ(out.error().display(), "HTTP error: segment 2 (" + at + "): URL scheme is not allowed");
        // The first piece is one the engine could fetch, yet it is never requested: the whole plan
        // is checked before the first request. Without that, the run would load pieces of a
        // download that cannot be completed.
        EXPECT_TRUE(server_.requests("/s0.ts").empty());
        EXPECT_FALSE(fs::exists(dir_.path() / "out.mp4.jorvpart.d"));
    }
}

TEST_F(StreamEngine, PiecesComeInPlayOrderAndAWantedPositionGoesFirst) {
    std::vector<Piece> video, audio;
    video.push_back(piece(server_.url("/v-init"), std::nullopt, true));
    audio.push_back(piece(server_.url("/a-init"), std::nullopt, true));
    for (int i = 0; i < 3; ++i) {
        server_.route("/v" + std::to_string(i), {.content = "v"});
        server_.route("/a" + std::to_string(i), {.content = "a"});
        video.push_back(piece(server_.url("/v" + std::to_string(i)), 4.0));
        audio.push_back(piece(server_.url("/a" + std::to_string(i)), 4.0));
    }
    server_.route("/v-init", {.content = "V"});
    server_.route("/a-init", {.content = "A"});
    // The targets of all requests so far, in the order the server saw them. With one piece at a
    // time this is the order in which the engine chose them.
    auto order = [this] {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    };
    // Joined without ffmpeg: one track at a time is enough to see the order across two.
    auto out = run({Track{"video", Container::Mp4, {}, {}, video}}, 3, 1);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(order(), (std::vector<std::string>{"/v-init", "/v0", "/v1", "/v2"}));

    play_ = std::make_shared<core::PlayHandle>();
    // The three media pieces of 4 s start at 0, 4 and 8, so position 8.0 belongs to /v2. It is set
    // before the run starts and so decides the very first request.
    play_->want(8.0);
    fs::remove_all(dir_.path() / "out.mp4");
    // The server keeps the requests of both runs, so the second run's are those after this count.
    auto before = server_.requests().size();
    out = run({Track{"video", Container::Mp4, {}, {}, video}}, 3, 1);
    ASSERT_TRUE(out) << out.error().display();
    auto all = order();
    std::vector<std::string> second(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // From the wanted piece the order goes on to the end and then back to what was passed over.
    // The initialisation piece gets no precedence over the wanted one, but comes first among the
    // rest.
    EXPECT_EQ(second, (std::vector<std::string>{"/v2", "/v-init", "/v0", "/v1"}));
}

// With every slot taken, a position the player asks for gets its piece at once, beside the one that runs.
TEST_F(StreamEngine, AWantedPositionIsFetchedNextAlsoAtTheLimit) {
    // Full-length limits: the stalled piece must hold its slot for the whole test.
    set_time_scale(1.0);
    std::vector<Piece> video;
    for (int i = 0; i < 4; ++i) {
        server_.route("/w" + std::to_string(i), {.content = "w"});
        video.push_back(piece(server_.url("/w" + std::to_string(i)), 4.0));
    }
    // Replaces the route made in the loop: 10 of 1000 bytes arrive and then the body stalls, so
    // the only slot stays taken.
    server_.route("/w0", {.content = std::string(1000, 'w'), .stall_after = 10});
    play_->player_open = true;
    core::rt::CancelToken cancel;
    std::vector<std::string> seen;
    // Plays the part of the player while the test thread blocks in the run: it waits for the first
    // request, asks for position 8.0, waits for /w2 and then cancels. The cancel happens even if a
    // request never came, otherwise block_on would wait on the stalled piece.
    std::thread player([&] {
        // Waits at most 20 s for a request to the path and says whether one came, so a failure
        // ends the test instead of hanging it.
        auto requested = [&](const std::string& path) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (server_.requests(path).empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return !server_.requests(path).empty();
        };
        if (requested("/w0")) {
            play_->want(8.0);
            requested("/w2");
        }
        // Taken before the cancel, so nothing that happens while the run winds down gets into the
        // list.
        for (const auto& r : server_.requests()) seen.push_back(r.target);
        cancel.cancel();
    });
    // Built by hand because run() offers no way to pass a token that can be cancelled.
    resolve::StreamPlan plan;
    plan.tracks = {Track{"video", Container::Ts, {}, {}, video}};
    StreamJob job;
    job.address = server_.url("/index.m3u8");
    job.client = *core::http::ClientBuilder().no_proxy().build();
    job.output = dir_.path() / "out.ts";
    job.work = dir_.path() / "out.ts.jorvpart.d";
    // With a limit of one, /w2 can only be requested during the stall if a wanted piece is allowed
    // to go beyond the limit.
    job.pieces_at_once = 1;
    auto out = core::rt::block_on(
        *rt_, download_plan(std::move(plan), std::move(job), std::nullopt, observer_, cancel, play_));
    // Join before the first assertion: a failed ASSERT returns from the test, and destroying a
    // joinable thread ends the program. The join also makes it safe to read `seen`, which the
    // thread writes without a lock.
    player.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), MediaError::Kind::Cancelled);
    // The stalled first piece still had its only attempt running when the wanted one started.
    EXPECT_EQ(seen, (std::vector<std::string>{"/w0", "/w2"}));
}

// The playlists read as a download reads them, then the pieces fetched without ffmpeg.
Task<std::expected<Outcome, MediaError>> resolve_and_fetch(StreamJob job,
                                                           std::shared_ptr<MediaObserver> observer,
                                                           std::shared_ptr<core::PlayHandle> play) {
    auto plan = co_await resolve::plan_streams(job.client, job.address, job.headers, std::nullopt,
                                               std::nullopt, false);
    if (!plan) co_return std::unexpected(plan.error());
    co_return co_await download_plan(std::move(*plan), std::move(job), std::nullopt, std::move(observer),
                                     core::rt::CancelToken(), std::move(play));
}

// The stream's login and cookie go to its own origin only: another port of the same host gets neither its
// playlist request nor its pieces' with them, while a piece back on the stream's origin does.
TEST_F(StreamEngine, CredentialsStayOnTheStreamsOrigin) {
    // Same host but another port, which makes it another origin.
    ts::FaultServer other;
    server_.route("/index.m3u8",
                  {.content = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + other.url("/v.m3u8") + "\n"});
    // The relative s0.ts resolves against this playlist and so lies on the other server; the
    // absolute address of s1.ts leads back to the stream's own. One playlist thus tests both
    // directions.
    other.route("/v.m3u8", {.content = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\n" +
                                       server_.url("/s1.ts") + "\n#EXT-X-ENDLIST\n"});
    other.route("/s0.ts", {.content = "first"});
    server_.route("/s1.ts", {.content = "second"});
    auto job = job_for(dir_.path() / "out.ts");
    job.headers.set("Cookie", "session=s3cret");
    job.headers.set("Authorization", "Basic YW5uOnB3");
    auto out = core::rt::block_on(*rt_, resolve_and_fetch(std::move(job), observer_, play_));
    ASSERT_TRUE(out) << out.error().display();
    // The variant playlist and /s0.ts. Without this count the loop below would pass for a server
    // that was never asked.
    ASSERT_EQ(other.requests().size(), 2u);
    for (const auto& req : other.requests()) {
        EXPECT_FALSE(req.header("Cookie").has_value()) << req.target;
        EXPECT_FALSE(req.header("Authorization").has_value()) << req.target;
    }
    for (const char* path : {"/index.m3u8", "/s1.ts"}) {
        auto reqs = server_.requests(path);
        ASSERT_EQ(reqs.size(), 1u) << path;
        EXPECT_EQ(reqs[0].header("Cookie"), "session=s3cret") << path;
        EXPECT_EQ(reqs[0].header("Authorization"), "Basic YW5uOnB3") << path;
    }
}

// The add's own headers and its page's whole address stay with the stream's origin: its variant playlist
// and a piece on another port get only the program's own headers and the page's origin.
TEST_F(StreamEngine, TheAddsHeadersAndItsPageStayOnTheStreamsOrigin) {
    ts::FaultServer other;
    server_.route("/index.m3u8",
                  {.content = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + other.url("/v.m3u8") + "\n"});
    other.route("/v.m3u8", {.content = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\n" +
                                       server_.url("/s1.ts") + "\n#EXT-X-ENDLIST\n"});
    other.route("/s0.ts", {.content = "first"});
    server_.route("/s1.ts", {.content = "second"});
    // The secret is in the query, so sending the page's whole address as Referer to another origin
    // would give it away.
    const std::string page = server_.url("/watch?token=s3cret");
    auto job = job_for(dir_.path() / "out.ts");
    job.headers = core::http::base_headers("jorv-test", page, {{"X-Api-Key", "k"}, {"X-CSRF-Token", "t"}});
    auto out = core::rt::block_on(*rt_, resolve_and_fetch(std::move(job), observer_, play_));
    ASSERT_TRUE(out) << out.error().display();
    // The complete set of headers another origin may see. The lists are compared whole, so one
    // header too many fails the test just as a missing one does. The Referer is cut down to the
    // page's origin, with neither path nor token.
    ts::Headers expected = {{"User-Agent", "jorv-test"},
                            {"Accept", "*/*"},
                            {"Accept-Encoding", "identity"},
                            {"Accept-Language", "en-US,en;q=0.9"},
                            {"Referer", server_.url("/")}};
    ASSERT_EQ(other.requests().size(), 2u);
    for (const auto& req : other.requests()) {
        auto h = req.headers;
        // Host carries the other server's port, which differs from run to run, so it is left out
        // of the comparison.
        std::erase_if(h, [](const auto& f) { return core::http::iequals(f.first, "Host"); });
        EXPECT_EQ(h, expected) << req.target;
    }
    for (const char* path : {"/index.m3u8", "/s1.ts"}) {
        auto reqs = server_.requests(path);
        ASSERT_EQ(reqs.size(), 1u) << path;
        EXPECT_EQ(reqs[0].header("Referer"), page) << path;
        EXPECT_EQ(reqs[0].header("X-Api-Key"), "k") << path;
    }
}

TEST_F(StreamEngine, AnotherPlanDeletesTheOldPiecesButKeepsOtherFiles) {
    auto work = dir_.path() / "out.mp4.jorvpart.d";
    fs::create_directories(work);
    // Two names that the engine gives its own files, a finished piece and a partial one, and one
    // name that it does not use.
    for (auto name : {"video_0.seg", "audio_3.part", "keep.txt"}) std::ofstream(work / name) << "old";
    // A fingerprint of the right length that does not belong to the new plan. The mismatch tells
    // the engine that video_0.seg comes from other pieces. Were it reused, the output would read
    // "old" and the server would see no request.
    std::ofstream(work / "jorv-plan.txt") << "0123456789abcdef";
    server_.route("/s0.mp4", {.content = "new"});
    auto out = run({Track{"video", Container::Mp4, {}, {}, {piece(server_.url("/s0.mp4"))}}});
    ASSERT_TRUE(out) << out.error().display();
    std::ifstream in(out->path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_EQ(server_.requests("/s0.mp4").size(), 1u);
    EXPECT_TRUE(fs::exists(work / "keep.txt"));
    EXPECT_FALSE(fs::exists(work / "audio_3.part"));
    // The record of the plan goes once the download is complete; it is of use only for resuming.
    EXPECT_FALSE(fs::exists(work / "jorv-plan.txt"));
}

// A stand-in for ffmpeg that writes its arguments (one a line) and its pid, then runs `rest`.
fs::path fake_ffmpeg(const tests::Sandbox& dir, const std::string& rest) {
    auto script = dir.write("bin/ffmpeg", "#!/bin/sh\necho $$ > '" + (dir / "ffmpeg.pid").string() +
                                              "'\nprintf '%s\\n' \"$@\" > '" +
                                              (dir / "ffmpeg.args").string() + "'\n" + rest + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST_F(StreamEngine, EveryPathHandedToFfmpegIsAbsolute) {
    tests::Sandbox tools;
    // The empty loop leaves `last` holding the final argument, which is the output path, and the
    // script writes a line there as its result.
    auto ffmpeg = fake_ffmpeg(tools, "for last; do :; done; echo made > \"$last\"");
    auto plan = one_piece_plan();
    // A relative name that begins with a dash would be read as an option.
    auto job = job_for("-x.mp4");
    auto before = fs::current_path();
    // The working directory belongs to the whole process. It is set back right after the run and
    // before any assertion, as an early return would leave the later tests in a sandbox that is
    // gone.
    fs::current_path(dir_.path());
    auto out = core::rt::block_on(*rt_, download_plan(std::move(plan), std::move(job), ffmpeg, observer_,
                                                      core::rt::CancelToken(), play_));
    fs::current_path(before);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->path, dir_.path() / "-x.mp4");
    EXPECT_EQ(tests::read_file(dir_.path() / "-x.mp4"), "made\n");
    auto args = core::proc::lines_of(tests::read_file(tools / "ffmpeg.args"));
    ASSERT_FALSE(args.empty());
    // The output is the last argument and each input follows an -i. One of each is expected, so
    // the count of two also proves that the input was found.
    std::vector<std::string> paths{args.back()};
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-i") paths.push_back(args[i + 1]);
    ASSERT_EQ(paths.size(), 2u);
    for (const auto& p : paths) EXPECT_TRUE(fs::path(p).is_absolute()) << p;
}

// The run ends still in its last stage: a report without one would put the download back to downloading
// between the conversion and the finishing, with every piece long done.
TEST_F(StreamEngine, OnceAStageIsReportedEveryLaterReportKeepsOne) {
    tests::Sandbox tools;
    auto ffmpeg = fake_ffmpeg(tools, "for last; do :; done; echo made > \"$last\"");
    for (bool with_ffmpeg : {true, false}) {
        // A fresh recorder for each run, or the stages of the first would be found among the
        // reports of the second.
        observer_ = std::make_shared<Recorder>();
        auto plan = one_piece_plan();
        auto job = job_for(dir_.path() / (with_ffmpeg ? "converted.mp4" : "joined.ts"));
        auto out = core::rt::block_on(*rt_, download_plan(std::move(plan), std::move(job),
                                                          with_ffmpeg ? std::optional(ffmpeg) : std::nullopt,
                                                          observer_, core::rt::CancelToken(), play_));
        ASSERT_TRUE(out) << out.error().display();
        const auto& reports = observer_->reports;
        auto first = std::ranges::find_if(reports, [](const auto& r) { return r.stage.has_value(); });
        ASSERT_NE(first, reports.end()) << "with ffmpeg: " << with_ffmpeg;
        // Checks from the first report with a stage to the very last, including those that are
        // sent on finishing.
        for (auto it = first; it != reports.end(); ++it)
            EXPECT_TRUE(it->stage) << "report " << (it - reports.begin()) << " of " << reports.size()
                                   << ", with ffmpeg: " << with_ffmpeg;
        EXPECT_EQ(reports.back().stage, with_ffmpeg ? "Converting" : "Joining segments");
    }
}

TEST_F(StreamEngine, CancellingDuringFfmpegEndsItBeforeTheRunReturns) {
    tests::Sandbox tools;
    // exec puts sleep in the shell's place under the same pid. Without it sleep would be a child
    // of the shell, and the check of the pid below would say nothing about it.
    auto ffmpeg = fake_ffmpeg(tools, "exec sleep 60");
    auto plan = one_piece_plan();
    core::rt::CancelToken cancel;
    pid_t pid = 0;
    std::thread pause([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto pid_file = tools / "ffmpeg.pid";
        // The shell creates the file before echo writes to it, so the size is checked too; an
        // empty file could not be turned into a number.
        while (!(fs::exists(pid_file) && fs::file_size(pid_file) > 0) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fs::exists(pid_file)) pid = std::stoi(tests::read_file(pid_file));
        cancel.cancel();
    });
    auto out = core::rt::block_on(*rt_, download_plan(std::move(plan), job_for(dir_.path() / "out.mp4"),
                                                      ffmpeg, observer_, cancel, play_));
    pause.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), MediaError::Kind::Cancelled);
    // A pid of 0 would make kill address the test's own process group, which exists, and the check
    // below would fail for the wrong reason.
    ASSERT_GT(pid, 0);
    // Killed and reaped by the time the run returns: no process is left under that pid.
    EXPECT_NE(::kill(pid, 0), 0);
    // The pieces have been joined by the time ffmpeg starts, and a cancel must not throw that work
    // away.
    EXPECT_TRUE(fs::exists(dir_.path() / "out.mp4.jorvpart.d" / "video.ts")) << "the joined track is kept";
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().filename().string().find(".jorv-tmp."), std::string::npos) << entry.path();
}

TEST(FfmpegArgs, EachShapeOfInputAndOutput) {
    using Inputs = std::vector<ffmpeg::Input>;
    const std::vector<std::string> head{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    // Every input is read under the limits, which the rows leave out.
    auto with_head = [&](std::vector<std::string> rest) {
        auto all = head;
        for (const auto& a : rest) {
            if (a == "-i") {
                auto limits = ffmpeg::input_limits();
                all.insert(all.end(), limits.begin(), limits.end());
            }
            all.push_back(a);
        }
        return all;
    };
    // The rows take the limits from the same function that is under test, so they would agree with
    // any value. These two lines pin what matters: ffmpeg may open local files and no network
    // address.
    EXPECT_EQ(ffmpeg::input_limits()[0], "-protocol_whitelist");
    EXPECT_EQ(ffmpeg::input_limits()[1], "file");
    struct Case {
        const char* what;
        Inputs inputs;
        const char* output;
        // Whether the filter may be used. It appears only if this is set, an input is TS or ADTS
        // and the output is MP4 or M4A; the ADTS row into TS shows that the input alone is not
        // enough.
        bool bsf;
        // Takes the audio of the last input, 0:a for one input and 1:a for two, and drops the
        // video with -vn.
        bool audio_only;
        // A map ending in "?" is optional, so a single input may lack video or audio. Audio from
        // an input of its own is mapped as 1:a without the mark, and ffmpeg fails if it is
        // missing. The faststart flag goes with MP4 and M4A outputs, whatever the case of the
        // extension.
        std::vector<std::string> args;
    } cases[] = {
        {"one TS track into MP4",
         {{"/w/video.ts", Container::Ts}},
         "/w/out.mp4",
         true,
         false,
         with_head({"-i", "/w/video.ts", "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-bsf:a",
                    "aac_adtstoasc", "-movflags", "+faststart", "/w/out.mp4"})},
        {"the same without the filter",
         {{"/w/video.ts", Container::Ts}},
         "/w/out.mp4",
         false,
         false,
         with_head({"-i", "/w/video.ts", "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-movflags",
                    "+faststart", "/w/out.mp4"})},
        {"video and audio in MP4 into MKV",
         {{"/w/video.mp4", Container::Mp4}, {"/w/audio.mp4", Container::Mp4}},
         "/w/out.mkv",
         true,
         false,
         with_head({"-i", "/w/video.mp4", "-i", "/w/audio.mp4", "-map", "0:v?", "-map", "1:a", "-c", "copy",
                    "/w/out.mkv"})},
        {"ADTS audio into M4A",
         {{"/w/audio.aac", Container::Adts}},
         "/w/out.M4A",
         true,
         true,
         with_head({"-i", "/w/audio.aac", "-map", "0:a", "-vn", "-c", "copy", "-bsf:a", "aac_adtstoasc",
                    "-movflags", "+faststart", "/w/out.M4A"})},
        {"ADTS audio into TS",
         {{"/w/audio.aac", Container::Adts}},
         "/w/out.ts",
         true,
         true,
         with_head({"-i", "/w/audio.aac", "-map", "0:a", "-vn", "-c", "copy", "/w/out.ts"})},
        {"the audio of the second input",
         {{"/w/video.ts", Container::Ts}, {"/w/audio.mp4", Container::Mp4}},
         "/w/out.m4a",
         true,
         true,
         with_head({"-i", "/w/video.ts", "-i", "/w/audio.mp4", "-map", "1:a", "-vn", "-c", "copy", "-bsf:a",
                    "aac_adtstoasc", "-movflags", "+faststart", "/w/out.m4a"})},
        {"WebM keeps its container",
         {{"/w/video.webm", Container::WebM}},
         "/w/out.webm",
         true,
         false,
         with_head({"-i", "/w/video.webm", "-map", "0:v?", "-map", "0:a?", "-c", "copy", "/w/out.webm"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ffmpeg::args(c.inputs, c.output, c.bsf, c.audio_only), c.args) << c.what;
}

TEST(StreamEngineProgress, ReportsAreSpacedAndTheSizeIsEstimatedFromFinishedPieces) {
    auto observer = std::make_shared<Recorder>();
    auto count = [&] {
        std::lock_guard lock(observer->mutex);
        return observer->reports.size();
    };
    auto last = [&] {
        std::lock_guard lock(observer->mutex);
        return observer->reports.back();
    };
    // No size known beforehand, and 100 pieces in all.
    Progress p(observer, std::nullopt, 100);
    p.done = 1;
    p.done_bytes = 1000000;
    // More than `done_bytes`: the other 500000 bytes belong to pieces still under way.
    p.bytes = 1500000;
    p.emit(false);
    ASSERT_EQ(count(), 1u);
    EXPECT_FALSE(last().size) << "one finished piece is no estimate, and no size was known";
    p.emit(false);
    EXPECT_EQ(count(), 1u) << "within 250 ms of the last report";
    p.done = 2;
    p.done_bytes = 2000000;
    // A forced report ignores the spacing of 250 ms.
    p.emit(true);
    ASSERT_EQ(count(), 2u);
    // Two finished pieces of 2000000 bytes average 1000000, times 100 pieces. Using all bytes that
    // arrived would give 75000000, as parts of unfinished pieces would count without their piece.
    EXPECT_EQ(last().size, 100000000u);
    EXPECT_EQ(last().total, 100u);
    EXPECT_EQ(last().done, 2u);
    EXPECT_EQ(last().bytes, 1500000u);
    p.set_stage("Joining segments");
    ASSERT_EQ(count(), 3u) << "a new stage reports at once";
    EXPECT_EQ(last().stage, "Joining segments");
    // Just over the 250 ms spacing, so that an unforced report goes out again.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    // More than the estimate, which is still 100000000, so the size has to be raised to what has
    // arrived.
    p.bytes = 150000000;
    p.emit(false);
    ASSERT_EQ(count(), 4u);
    EXPECT_EQ(last().size, 150000000u) << "never below what arrived";

    // A size known beforehand is used from the start, without waiting for two finished pieces, but
    // it too gives way: 6000000 bytes have come where 5000000 were announced.
    Progress known(observer, 5000000, 10);
    known.done = 1;
    known.bytes = 6000000;
    known.emit(true);
    EXPECT_EQ(last().size, 6000000u);
}

TEST(StreamEnginePause, CappedAndNeverShortened) {
    using namespace std::chrono_literals;
    Pause pause;
    EXPECT_FALSE(pause.paused());
    // Asks for more than the cap, so about 120 s must be left. The lower bound of 110 s allows for
    // a slow machine.
    pause.pause_for(300s);
    auto left = pause.paused();
    ASSERT_TRUE(left);
    EXPECT_LE(*left, 120s);
    EXPECT_GT(*left, 110s);
    // Several pieces can each bring a Retry-After; if the last one simply won, a short one would
    // cut short the longer wait the server asked for.
    pause.pause_for(10s);
    EXPECT_GT(*pause.paused(), 110s) << "a shorter pause leaves the longer one";

    Pause brief;
    brief.pause_for(1ms);
    EXPECT_TRUE(jorv::tests::eventually([&] { return !brief.paused(); }, 1s))
        << "a pause ends when its time is up";
}

TEST(StreamEngineJoin, PiecesInOrderAndAMissingOneFails) {
    tests::Sandbox work;
    auto url = *common::url::parse("http://h/p");
    Track track{
        "video", Container::Ts, {}, {}, {Piece{1.0, {}, url}, Piece{1.0, {}, url}, Piece{1.0, {}, url}}};
    // Written out of order, each with its own letter and length: "a", "bb" and "ccc" for 0, 1 and
    // 2. The join must therefore go by the number in the name and not by the age of the files.
    for (int i : {2, 0, 1})
        work.write("video_" + std::to_string(i) + ".seg", std::string(i + 1, char('a' + i)));
    auto joined = join_track(work.path(), track, work / "video.ts");
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, 6u);
    EXPECT_EQ(tests::read_file(work / "video.ts"), "abbccc");

    // A gap in the middle has to be an error, since skipping it would give a file that looks
    // complete but lacks a part.
    fs::remove(work / "video_1.seg");
    EXPECT_EQ(join_track(work.path(), track, work / "video.ts").error(),
              std::errc::no_such_file_or_directory);

    // A track without pieces is no error: it gives an empty file and a count of 0.
    Track none{"audio", Container::Adts, {}, {}, {}};
    EXPECT_EQ(join_track(work.path(), none, work / "audio.aac"), 0u);
    EXPECT_EQ(fs::file_size(work / "audio.aac"), 0u);
}

TEST(StreamEngineExt, LowerCaseExtensionOfTheLastComponent) {
    EXPECT_EQ(ext_of("/x/Clip.MP4"), "mp4");
    // Only what follows the last dot counts, and dots in directory names do not. A name whose only
    // dot is its first character has no extension.
    EXPECT_EQ(ext_of("/x.d/a.tar.GZ"), "gz");
    EXPECT_FALSE(ext_of("/x/.hidden"));
    EXPECT_FALSE(ext_of("/x.d/noext"));
}

TEST(StreamEngineOrder, InitialisationPiecesFirstThenTracksInterleavedByTime) {
    std::vector<Track> tracks{Track{"video", Container::Mp4, {}, {}, {}},
                              Track{"audio", Container::Mp4, {}, {}, {}}};
    // Piece 0 is the initialisation piece; pieces 1 to 3 last 4 s each and so start at 0, 4 and 8.
    for (auto* t : {&tracks[0], &tracks[1]}) {
        t->pieces.push_back(piece("http://h/init", std::nullopt, true));
        for (int i = 0; i < 3; ++i) t->pieces.push_back(piece("http://h/p", 4.0));
    }
    auto described = play_tracks(tracks, std::nullopt, "/w");
    EXPECT_EQ(described[1].pieces[0].path, "/w/audio_0.seg");
    // A start of -1 sorts before every media piece, the first of which starts at 0, so both
    // tracks' initialisation pieces come ahead of all media.
    EXPECT_EQ(described[0].pieces[0].start, -1);
    EXPECT_EQ(described[0].pieces[3].start, 8.0);
    EXPECT_TRUE(described[0].pieces[0].map);
    EXPECT_EQ(described[0].container, "mp4");  // what the player's piece addresses end with

    // Without any duration every media piece starts at 0: track after track.
    std::vector<Track> bare{
        Track{"video", Container::Mp4, {}, {}, {piece("http://h/a"), piece("http://h/b")}}};
    EXPECT_EQ(play_tracks(bare, std::nullopt, "/w")[0].pieces[1].start, 0.0);
    // A known total length is shared out evenly: 10 s over two pieces puts the second at 5 s.
    EXPECT_EQ(play_tracks(bare, 10.0, "/w")[0].pieces[1].start, 5.0);
}

TEST(StreamEngineFingerprint, ChangesWithThePiecesButNotTheQuery) {
    auto with = [](std::string a) {
        return std::vector<Track>{Track{"video", Container::Ts, {}, {}, {piece(a)}}};
    };
    // A playlist fetched again often has new tokens in its addresses. If these changed the
    // fingerprint, the pieces already on disk would be deleted at each resume.
    EXPECT_EQ(fingerprint(with("http://h/a.ts?token=1")), fingerprint(with("http://h/a.ts?token=2")));
    EXPECT_NE(fingerprint(with("http://h/a.ts")), fingerprint(with("http://h/b.ts")));
    EXPECT_EQ(fingerprint(with("http://h/a.ts")).size(), 16u);
}

}  // namespace
}  // namespace jorv::media::engine
