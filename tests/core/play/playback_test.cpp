#include "core/engine/playback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "core/engine/play.hpp"
#include "core/play/hub.hpp"
#include "core/play/remux_run.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<Playback::Instant> at =
        std::make_shared<Playback::Instant>(std::chrono::steady_clock::now());
    Playback::Clock fn() const {
        return [at = at] { return *at; };
    }
    void advance(std::chrono::milliseconds d) const { *at += d; }
};

struct Counted {
    ManualClock clock;
    Playback pb{clock.fn()};
    std::atomic<int> wakes{0};
    Counted() {
        pb.set_waker([this] { ++wakes; });
    }
};

}  // namespace

TEST(PlaybackReaders, ASequentialPlayerKeepsOneReaderThatFollowsIt) {
    Counted c;
    for (std::uint64_t at : {std::uint64_t{0}, 1 * kMiB, 5 * kMiB, 8 * kMiB}) {
        c.clock.advance(100ms);
        c.pb.touch(at);
    }
    EXPECT_EQ(c.pb.readers(), std::vector<std::uint64_t>{8 * kMiB});
    EXPECT_EQ(c.wakes.load(), 1);  // only the new reader wakes the engine

    // The moved reader now counts as the latest even though another was touched after it.
    c.clock.advance(100ms);
    c.pb.touch(40 * kMiB);
    c.clock.advance(100ms);
    c.pb.touch(8 * kMiB + 100);  // moves the first reader
    c.clock.advance(100ms);
    c.pb.touch(40 * kMiB);  // touched, not moved
    EXPECT_EQ(c.pb.readers(), (std::vector<std::uint64_t>{8 * kMiB + 100, 40 * kMiB}));
    EXPECT_EQ(c.wakes.load(), 2);
}

TEST(PlaybackReaders, FarReadsMakeReadersAndTheLeastRecentlyTouchedGoesFirst) {
    Counted c;
    c.pb.touch(0);
    c.clock.advance(10ms);
    c.pb.touch(Playback::kNear);  // exactly 8 kMiB away: the same reader
    EXPECT_EQ(c.pb.readers().size(), 1u);
    c.clock.advance(10ms);
    c.pb.touch(2 * Playback::kNear + 1);  // 8 kMiB + 1 from the moved reader
    c.clock.advance(10ms);
    c.pb.touch(100 * kMiB);
    c.clock.advance(10ms);
    c.pb.touch(Playback::kNear + 5);  // keeps the first reader fresh
    c.clock.advance(10ms);
    c.pb.touch(300 * kMiB);  // a fourth: the one at 16 kMiB + 1 was touched longest ago
    EXPECT_EQ(c.pb.readers(), (std::vector<std::uint64_t>{300 * kMiB, Playback::kNear + 5, 100 * kMiB}));
}

TEST(PlaybackReaders, AReaderLeftAloneForTenSecondsIsGone) {
    Counted c;
    c.pb.touch(0);
    c.clock.advance(500ms);
    c.pb.touch(100 * kMiB);
    c.clock.advance(9500ms);  // the first is now 10 s old, the second 9.5 s
    EXPECT_EQ(c.pb.readers(), std::vector<std::uint64_t>{100 * kMiB});
    c.clock.advance(500ms);
    EXPECT_TRUE(c.pb.readers().empty());
    c.pb.touch(5);
    c.pb.clear_readers();
    EXPECT_TRUE(c.pb.readers().empty());
}

TEST(PlayHubSessions, SessionsGateRunsHandlesAndCloseSignals) {
    PlayHub hub;
    EXPECT_EQ(hub.token().size(), 48u);
    EXPECT_EQ(hub.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(PlayHub().token(), hub.token());

    // Without a session: a close signal nothing fires, a run cancelled at once, a handle let go.
    auto lone = hub.closed_token(7);
    EXPECT_FALSE(lone.cancelled());
    asio::io_context io;
    auto orphan = std::make_shared<RemuxRun>(hub.next_run(), io.get_executor());
    EXPECT_EQ(orphan->run, 1u);
    hub.set_remux(7, orphan);
    EXPECT_TRUE(orphan->cancel.cancelled());
    EXPECT_EQ(hub.remux_of(7), nullptr);
    auto handle = std::make_shared<PlayHandle>();
    hub.update_handle(7, handle);
    EXPECT_EQ(hub.session_handle(7), nullptr);

    EXPECT_TRUE(hub.open(7));
    EXPECT_FALSE(hub.open(7));  // an open session stays as it is
    EXPECT_TRUE(hub.is_open(7));
    auto close = hub.closed_token(7);
    auto first = std::make_shared<RemuxRun>(hub.next_run(), io.get_executor());
    auto second = std::make_shared<RemuxRun>(hub.next_run(), io.get_executor());
    hub.set_remux(7, first);
    hub.set_remux(7, second);
    EXPECT_TRUE(first->cancel.cancelled());
    EXPECT_FALSE(second->cancel.cancelled());
    EXPECT_EQ(hub.remux_of(7), second);
    hub.update_handle(7, handle);
    EXPECT_EQ(hub.session_handle(7), handle);

    auto session = hub.take(7);
    ASSERT_TRUE(session);
    EXPECT_FALSE(hub.is_open(7));
    EXPECT_FALSE(hub.take(7));
    session->close.cancel();
    EXPECT_TRUE(close.cancelled());  // the clone shares the session's signal
    EXPECT_EQ(session->remux, second);
}

TEST(PlayHubSessions, ARunsSubtitleFilesGoWithItsLastHolder) {
    jorv::tests::Sandbox dir;
    auto sub = dir.path() / "1-2.vtt";
    std::ofstream(sub) << "WEBVTT\n";
    PlayHub hub;
    asio::io_context io;
    hub.open(3);
    auto run = std::make_shared<RemuxRun>(hub.next_run(), io.get_executor());
    run->subtitle_files.emplace(2, sub);
    run->subtitle_files.emplace(5, dir.path() / "never-written.vtt");
    hub.set_remux(3, run);
    auto reader = run;  // a request still reading it
    run.reset();
    hub.take(3);
    EXPECT_TRUE(std::filesystem::exists(sub));
    reader.reset();
    EXPECT_FALSE(std::filesystem::exists(sub));
}
