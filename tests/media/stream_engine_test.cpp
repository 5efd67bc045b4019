// The stream engine alone, against the fault server: attempts, time limits, Retry-After, ranges that a
// server ignores, addresses it must not fetch, and the order it fetches pieces in. Time limits run at
// a hundredth of their length; the log still names them at full length.
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/rt.hpp"
#include "media/engine.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/sandbox.hpp"

namespace jorv::media::engine {
namespace {

namespace fs = std::filesystem;
namespace ts = testservers;

class Recorder : public MediaObserver {
  public:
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

Piece piece(const std::string& url, std::optional<double> duration = std::nullopt, bool init = false) {
    Piece p{duration, std::nullopt, *common::url::parse(url), init};
    return p;
}

class StreamEngine : public ::testing::Test {
  protected:
    void SetUp() override { set_time_scale(0.01); }
    void TearDown() override { set_time_scale(1.0); }

    std::expected<Outcome, MediaError> run(std::vector<Track> tracks, std::uint32_t attempts = 3,
                                           std::uint32_t at_once = 6) {
        resolve::StreamPlan plan;
        plan.tracks = std::move(tracks);
        plan.label = "test";
        StreamJob job;
        job.address = server_.url("/index.m3u8");
        job.client = *core::http::ClientBuilder().no_proxy().build();
        job.output = dir_.path() / "out.mp4";
        job.work = dir_.path() / "out.mp4.jorvpart.d";
        job.attempts = attempts;
        job.pieces_at_once = at_once;
        return core::rt::block_on(*rt_, download_plan(std::move(plan), std::move(job), std::nullopt,
                                                      observer_, core::rt::CancelToken(), play_));
    }

    bool logged(const std::string& pattern) {
        std::regex re(pattern);
        for (const auto& l : observer_->lines)
            if (std::regex_search(l, re)) return true;
        return false;
    }

    std::shared_ptr<core::rt::Runtime> rt_ = core::rt::Runtime::create(2, 2);
    ts::FaultServer server_;
    tests::Sandbox dir_;
    std::shared_ptr<Recorder> observer_ = std::make_shared<Recorder>();
    std::shared_ptr<core::PlayHandle> play_ = std::make_shared<core::PlayHandle>();
};

TEST_F(StreamEngine, APieceThatFailsEveryAttemptGivesUpAfterTwoRetries) {
    std::vector<ts::Reply> errors(3, ts::Reply{.status = 500});
    server_.route("/s0.mp4", {.content = "data", .script = errors});
    auto out = run({Track{"video", Container::Mp4, {}, {}, {piece(server_.url("/s0.mp4"))}}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "HTTP error: segment 1 (" + server_.url("/s0.mp4") + "): HTTP 500");
    EXPECT_TRUE(logged("^Segment 1 failed: HTTP 500 \u2014 retrying in 0\\.5 s \\(1/3\\)$"));
    EXPECT_TRUE(logged("^Segment 1 failed: HTTP 500 \u2014 retrying in 1\\.0 s \\(2/3\\)$"));
    EXPECT_TRUE(logged("^Segment 1 failed: HTTP 500 \\(giving up after 3 attempts\\)$"));
    EXPECT_EQ(server_.requests("/s0.mp4").size(), 3u);
    EXPECT_FALSE(fs::exists(dir_.path() / "out.mp4"));
}

TEST_F(StreamEngine, RetryAfterHoldsEveryNewAttemptForAtMostTheCap) {
    server_.route("/s0.mp4", {.content = "data",
                              .script = {ts::Reply{.status = 503, .headers = {{"Retry-After", "300"}}}}});
    auto out = run({Track{"video", Container::Mp4, {}, {}, {piece(server_.url("/s0.mp4"))}}});
    ASSERT_TRUE(out) << out.error().display();
    // The wait is the 120 s cap (scaled), not the 300 s asked for.
    EXPECT_TRUE(logged("^Segment 1 failed: HTTP 503 \u2014 retrying in 1(19\\.[5-9]|20\\.0) s \\(1/3\\)$"));
    auto reqs = server_.requests("/s0.mp4");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(1100));
}

TEST_F(StreamEngine, AWholeAnswerToARangedPieceYieldsTheRangesBytes) {
    std::string content;
    for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
    server_.route("/single.ts", {.content = content, .ranges = false});
    Piece p = piece(server_.url("/single.ts"));
    p.range = ByteRange{1000, 1999};
    Piece open = piece(server_.url("/single.ts"));
    open.range = ByteRange{2500, std::nullopt};
    auto out = run({Track{"video", Container::Mp4, {}, {}, {p, open}}});
    ASSERT_TRUE(out) << out.error().display();
    std::ifstream in(out->path, std::ios::binary);
    std::string got{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(got, content.substr(1000, 1000) + content.substr(2500));
    EXPECT_EQ(server_.requests("/single.ts")[0].header("Range"), "bytes=1000-1999");
}

TEST_F(StreamEngine, AStalledBodyFailsTheAttemptAndTakesItsBytesOutOfTheProgress) {
    server_.route("/ok.mp4", {.content = std::string(10, 'x')});
    server_.route("/s1.mp4", {.content = std::string(100000, 'x'), .stall_after = 5000});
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
    tests::Sandbox secret;
    auto file = secret.write("secret.txt", "secret");
    auto out = run({Track{"video", Container::Mp4, {}, {}, {piece("file://" + file.string())}}}, 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), MediaError::Kind::Http);
    EXPECT_FALSE(fs::exists(dir_.path() / "out.mp4"));
    EXPECT_FALSE(fs::exists(dir_.path() / "out.mp4.jorvpart.d" / "video_0.seg"));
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
    play_->want(8.0);
    fs::remove_all(dir_.path() / "out.mp4");
    auto before = server_.requests().size();
    out = run({Track{"video", Container::Mp4, {}, {}, video}}, 3, 1);
    ASSERT_TRUE(out) << out.error().display();
    auto all = order();
    std::vector<std::string> second(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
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
    server_.route("/w0", {.content = std::string(1000, 'w'), .stall_after = 10});
    play_->player_open = true;
    core::rt::CancelToken cancel;
    std::vector<std::string> seen;
    std::thread player([&] {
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
        for (const auto& r : server_.requests()) seen.push_back(r.target);
        cancel.cancel();
    });
    resolve::StreamPlan plan;
    plan.tracks = {Track{"video", Container::Ts, {}, {}, video}};
    StreamJob job;
    job.address = server_.url("/index.m3u8");
    job.client = *core::http::ClientBuilder().no_proxy().build();
    job.output = dir_.path() / "out.ts";
    job.work = dir_.path() / "out.ts.jorvpart.d";
    job.pieces_at_once = 1;
    auto out = core::rt::block_on(
        *rt_, download_plan(std::move(plan), std::move(job), std::nullopt, observer_, cancel, play_));
    player.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), MediaError::Kind::Cancelled);
    // The stalled first piece still had its only attempt running when the wanted one started.
    EXPECT_EQ(seen, (std::vector<std::string>{"/w0", "/w2"}));
}

TEST_F(StreamEngine, AnotherPlanDeletesTheOldPiecesButKeepsOtherFiles) {
    auto work = dir_.path() / "out.mp4.jorvpart.d";
    fs::create_directories(work);
    for (auto name : {"video_0.seg", "audio_3.part", "keep.txt"}) std::ofstream(work / name) << "old";
    std::ofstream(work / "jorv-plan.txt") << "0123456789abcdef";
    server_.route("/s0.mp4", {.content = "new"});
    auto out = run({Track{"video", Container::Mp4, {}, {}, {piece(server_.url("/s0.mp4"))}}});
    ASSERT_TRUE(out) << out.error().display();
    std::ifstream in(out->path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_EQ(server_.requests("/s0.mp4").size(), 1u);
    EXPECT_TRUE(fs::exists(work / "keep.txt"));
    EXPECT_FALSE(fs::exists(work / "audio_3.part"));
    EXPECT_FALSE(fs::exists(work / "jorv-plan.txt"));
}

TEST(StreamEngineOrder, InitialisationPiecesFirstThenTracksInterleavedByTime) {
    std::vector<Track> tracks{Track{"video", Container::Mp4, {}, {}, {}},
                              Track{"audio", Container::Mp4, {}, {}, {}}};
    for (auto* t : {&tracks[0], &tracks[1]}) {
        t->pieces.push_back(piece("http://h/init", std::nullopt, true));
        for (int i = 0; i < 3; ++i) t->pieces.push_back(piece("http://h/p", 4.0));
    }
    auto described = play_tracks(tracks, std::nullopt, "/w");
    EXPECT_EQ(described[1].pieces[0].path, "/w/audio_0.seg");
    EXPECT_EQ(described[0].pieces[0].start, -1);
    EXPECT_EQ(described[0].pieces[3].start, 8.0);
    EXPECT_TRUE(described[0].pieces[0].map);

    // Without any duration every media piece starts at 0: track after track.
    std::vector<Track> bare{
        Track{"video", Container::Mp4, {}, {}, {piece("http://h/a"), piece("http://h/b")}}};
    EXPECT_EQ(play_tracks(bare, std::nullopt, "/w")[0].pieces[1].start, 0.0);
    EXPECT_EQ(play_tracks(bare, 10.0, "/w")[0].pieces[1].start, 5.0);
}

TEST(StreamEngineFingerprint, ChangesWithThePiecesButNotTheQuery) {
    auto with = [](std::string a) {
        return std::vector<Track>{Track{"video", Container::Ts, {}, {}, {piece(a)}}};
    };
    EXPECT_EQ(fingerprint(with("http://h/a.ts?token=1")), fingerprint(with("http://h/a.ts?token=2")));
    EXPECT_NE(fingerprint(with("http://h/a.ts")), fingerprint(with("http://h/b.ts")));
    EXPECT_EQ(fingerprint(with("http://h/a.ts")).size(), 16u);
}

}  // namespace
}  // namespace jorv::media::engine
