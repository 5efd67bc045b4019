// The engine's run state, part file and driver/worker behaviour against an in-memory source.
#include "core/engine/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "core/engine/engine_ctl.hpp"
#include "core/engine/part_file.hpp"
#include "core/platform.hpp"
#include "tests/core/engine/engine_fakes.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

class EngineRun : public ::testing::Test {
  protected:
    void SetUp() override { runtime = rt::Runtime::create(4, 2); }
    void TearDown() override { runtime->shutdown(); }

    std::filesystem::path part() const { return dir.path() / "sub" / "file.bin.jorvpart"; }

    RunOutcome run(std::shared_ptr<FakeSource> src, std::shared_ptr<TestHost> host,
                   std::shared_ptr<Live> live, RunOptions opt = fast(), bool single = false,
                   std::optional<ResumeState> resume = std::nullopt) {
        return start_run(runtime, src, host, live, opt, single, std::move(resume)).get();
    }

    static RunOptions fast() {
        return RunOptions{.retry_delay = 0s, .request_timeout = 5s, .max_retries = 3};
    }
    // The engine's timing rules at a tenth of their time, for the tests of those rules.
    static constexpr double kScale = 0.1;
    static RunOptions scaled() {
        auto opt = fast();
        opt.time_scale = kScale;
        return opt;
    }

    std::shared_ptr<rt::Runtime> runtime;
    Sandbox dir;
};

}  // namespace

TEST(Live, LogKeepsThreeHundredTimestampedLines) {
    auto live = Live::create(0, 0, {"earlier run"});
    EXPECT_EQ(live->connections.load(), 1u);
    for (int i = 1; i <= 300; ++i) live->log("line " + std::to_string(i));
    auto lines = live->log_lines();
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\d\d:\d\d:\d\d line 1)"))) << lines.front();
    EXPECT_TRUE(lines.back().ends_with(" line 300"));
    EXPECT_EQ(live->progress().phase, DownloadStatus::Connecting);
}

TEST(EngineHelpers, BackoffAndFreeSpace) {
    struct Backoff {
        std::int64_t delay;
        std::vector<std::int64_t> waits;  // attempts 1, 2, ...
    };
    for (const auto& c : std::vector<Backoff>{
             {5, {5, 10, 15, 20, 25, 30, 30}}, {15, {15, 30, 45, 60, 60}}, {0, {0, 0}}, {3600, {60, 60}}}) {
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            EXPECT_EQ(
                engine::backoff(std::chrono::seconds(c.delay), static_cast<std::uint32_t>(i + 1)).count(),
                c.waits[i])
                << "delay " << c.delay << " attempt " << i + 1;
        }
    }

    struct Space {
        std::uint64_t needed;
        std::optional<std::uint64_t> free;
        std::optional<std::string> error;
    };
    for (const auto& c : std::vector<Space>{
             {20'000'000, 10'485'760, "not enough disk space: 20 MB needed, 10 MB free"},
             {20'000'000, 31'457'280,
              "not enough disk space: 20 MB needed, 30 MB free"},  // the reserve counts
             {20'000'000, 36'777'216, std::nullopt},
             {0, 16'777'215, "not enough disk space: 1 MB needed, 15 MB free"},
             {20'000'000, std::nullopt, std::nullopt},  // unknown free space passes
         }) {
        auto error = engine::free_space_error(c.needed, c.free);
        EXPECT_EQ(error ? std::optional(error->text) : std::nullopt, c.error)
            << c.needed << " / " << c.free.value_or(0);
    }
}

TEST(PartFile, BothWritersOpenSizeKeepOrTruncate) {
    Sandbox dir;
    auto p = dir.path() / "a" / "b" / "x.jorvpart";
    auto memory = std::make_shared<engine::MemoryPart>();
    struct Writer {
        const char* what;
        engine::PartOpener open;
        std::function<std::vector<std::byte>()> contents;
    };
    std::vector<Writer> writers{
        {"file", &engine::open_part_file, [&] { return read_file(p); }},
        {"memory", memory->opener(), [&] { return memory->bytes(); }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        auto part = w.open(p, 1000, true);
        ASSERT_TRUE(part) << part.error();
        ASSERT_TRUE((*part)->write_at(10, std::as_bytes(std::span("abc", 3))));
        (*part)->start_writeback();  // only a hint: the flush still makes the bytes durable
        ASSERT_TRUE((*part)->flush());
        EXPECT_EQ((*part)->size(), 1000u);
        part->reset();
        EXPECT_EQ(w.contents().size(), 1000u);

        part = w.open(p, 2000, false);  // resume: bytes kept, size grown
        ASSERT_TRUE(part);
        part->reset();
        auto kept = w.contents();
        ASSERT_EQ(kept.size(), 2000u);
        EXPECT_EQ(static_cast<char>(kept[10]), 'a');
        EXPECT_EQ(kept[13], std::byte{0});

        part = w.open(p, std::nullopt, true);  // fresh, unknown size: empty, grows as written
        ASSERT_TRUE(part);
        EXPECT_EQ((*part)->size(), 0u);
        ASSERT_TRUE((*part)->write_at(5, std::as_bytes(std::span("z", 1))));
        EXPECT_EQ((*part)->size(), 6u);
        part->reset();
        EXPECT_EQ(w.contents().size(), 6u);
    }
    EXPECT_EQ(memory->flushes(), 1u);

    auto blocked = engine::open_part_file(p / "under-a-file.jorvpart", 10, true);
    EXPECT_FALSE(blocked);
    EXPECT_EQ(engine::open_part_file(std::string("bad\0name", 8), 10, true).error().text,
              "file name contained an unexpected NUL byte");
}

// Bytes waiting in a pipe go into the part file up to the segment's end and no further; what lies past it
// stays in the pipe, in order. A part that cannot take a pipe's bytes leaves them all there.
TEST(Ctl, PipedWriteStopsAtTheSegmentEndAndLeavesTheRestInThePipe) {
    Sandbox dir;
    auto p = dir.path() / "p.jorvpart";
    auto memory = std::make_shared<engine::MemoryPart>();
    struct Writer {
        const char* what;
        engine::PartOpener open;
        bool takes_pipes;
        std::function<std::vector<std::byte>()> contents;
    };
    std::vector<Writer> writers{
        {"file", &engine::open_part_file, true, [&] { return read_file(p); }},
        {"memory", memory->opener(), false, [&] { return memory->bytes(); }},
    };
    auto data = random_bytes(48 * 1024, 9);
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        auto part = w.open(p, 30'000, true);
        ASSERT_TRUE(part);
        auto segs = std::make_shared<SharedSegTable>();
        segs->lock()->push(0, 19'999, 10'000, 0);
        segs->lock()->push(20'000, 29'999, 0, 1);
        engine::Ctl ctl(Live::create(2, 0), std::make_shared<TestHost>(p), nullptr, segs, 1, RunOptions{},
                        *part, true);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));

        auto r = ctl.write_piped(0, fds[0], data.size());
        ASSERT_TRUE(r) << r.error();
        std::vector<std::byte> left(data.size());
        auto n = ::read(fds[0], left.data(), left.size());
        ::close(fds[0]);
        ::close(fds[1]);
        left.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        part->reset();
        auto file = w.contents();
        ASSERT_EQ(file.size(), 30'000u);
        if (!w.takes_pipes) {
            EXPECT_TRUE(r->refused);
            EXPECT_EQ(r->bytes, 0u);
            EXPECT_EQ(segs->lock()->find(0)->done, 10'000u);
            EXPECT_TRUE(left == data);
            continue;
        }
        EXPECT_FALSE(r->refused);
        EXPECT_EQ(r->bytes, 10'000u);
        EXPECT_TRUE(r->ended);
        EXPECT_EQ(segs->lock()->find(0)->done, 20'000u);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 10'000, file.begin() + 10'000));
        EXPECT_EQ(file[20'000], std::byte{0});  // the next segment's first byte is untouched
        EXPECT_TRUE(std::equal(left.begin(), left.end(), data.begin() + 10'000, data.end()));
        EXPECT_EQ(left.size(), data.size() - 10'000);
    }
}

TEST(Ctl, WriteStopsAtTheSegmentEnd) {
    Sandbox dir;
    auto p = dir.path() / "w.jorvpart";
    auto memory = std::make_shared<engine::MemoryPart>();
    auto part = memory->opener()(p, 30'000, true);
    ASSERT_TRUE(part);
    auto segs = std::make_shared<SharedSegTable>();
    segs->lock()->push(0, 19'999, 10'000, 0);
    segs->lock()->push(20'000, 29'999, 0, 1);
    auto live = Live::create(2, 0);
    auto host = std::make_shared<TestHost>(p);
    engine::Ctl ctl(live, host, nullptr, segs, 1, RunOptions{}, *part, true);

    auto data = random_bytes(64 * 1024);
    auto r = ctl.write(0, data);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);  // 10,000 bytes fitted, the rest was cut off
    EXPECT_EQ(segs->lock()->find(0)->done, 20'000u);
    auto small = ctl.write(1, std::span(data).first(100));
    ASSERT_TRUE(small);
    EXPECT_FALSE(*small);
    EXPECT_TRUE(*ctl.write(99, data));  // a segment that is gone takes nothing

    auto file = memory->bytes();
    ASSERT_EQ(file.size(), 30'000u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 10'000, file.begin() + 10'000));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, file.begin() + 20'000));
    EXPECT_EQ(file[20'100], std::byte{0});  // nothing beyond what was written

    // Server pause and the others' data: deadlines in the past count as none; one's own data does not count.
    auto now = Clock::now();
    ctl.pause_until(now - 1s);
    EXPECT_FALSE(ctl.paused_for(now));
    ctl.pause_until(now + 120s);
    ctl.pause_until(now + 10s);  // never earlier
    EXPECT_EQ(ctl.paused_for(now), Clock::duration(120s));
    ctl.note_data(0, now);
    EXPECT_FALSE(ctl.others_flowing(0, now + 1s));
    EXPECT_TRUE(ctl.others_flowing(1, now + 1s));
    EXPECT_FALSE(ctl.others_flowing(1, now + 3s));

    // A cancel aimed at a connection whose task has not started yet is kept for it; a finished
    // connection's token is forgotten.
    ctl.cancel_connection(5);
    EXPECT_TRUE(ctl.cancel_of(5).cancelled());
    EXPECT_FALSE(ctl.cancel_of(6).cancelled());
    ctl.forget_connection(5);
    EXPECT_FALSE(ctl.cancel_of(5).cancelled());

    EXPECT_TRUE(ctl.take_retrier(0));
    EXPECT_FALSE(ctl.take_retrier(1));
    ctl.clear_retrier(1);  // not the holder: no effect
    EXPECT_FALSE(ctl.take_retrier(1));
    ctl.clear_retrier(0);
    EXPECT_TRUE(ctl.take_retrier(1));
}

TEST_F(EngineRun, GrowsOneTwoFourEightAndWritesEveryByte) {
    auto data = random_bytes(64 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_delay = 10ms;  // about 6 MB/s per connection: growth happens long before the end
    auto host = std::make_shared<TestHost>(part());
    auto live = Live::create(8, 0);
    RunningWatch watch(live);

    auto out = run(src, host, live);
    watch.stop();
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(out.get<RunOutcome::Completed>()->total, data.size());
    EXPECT_EQ(out.get<RunOutcome::Completed>()->part_path, part());
    EXPECT_EQ(read_file(part()), data);
    // Every byte is counted; a piece cut off at a range that was split meanwhile counts too.
    EXPECT_GE(host->counted.load(), data.size());
    EXPECT_LT(host->counted.load(), data.size() + 16 * src->chunk_size);
    EXPECT_EQ(host->last_total(), data.size());
    ASSERT_TRUE(host->last_table());
    EXPECT_TRUE(host->last_table()->all_complete());
    EXPECT_TRUE(has_line(*live, "Download finished: 67108864 bytes"));
    EXPECT_EQ(src->max_alive(), 8);
    EXPECT_EQ(live->most_running.load(), 8u);

    // The connections double at each step...
    EXPECT_EQ(watch.until(8), (std::vector<std::uint32_t>{1, 2, 4, 8}));
    // ...and the steps are apart: connection 0 reads the first response, the next seven connections
    // come as 1, 2 and 4 ranged requests (a generous bound below the 0.5 s, for a loaded machine).
    auto opens = src->opens();
    ASSERT_GE(opens.size(), 7u);
    EXPECT_GE(opens[1].at - opens[0].at, 300ms);
    EXPECT_GE(opens[3].at - opens[1].at, 300ms);

    auto p = live->progress();
    EXPECT_EQ(p.phase, DownloadStatus::Downloading);
    EXPECT_EQ(p.downloaded, data.size());
    EXPECT_EQ(p.total, data.size());
}

TEST_F(EngineRun, UnknownSizeStaysOnOneOpenEndedConnection) {
    auto data = random_bytes(3 * kMiB + 17);
    auto src = std::make_shared<FakeSource>(data);
    src->size_known = false;
    src->chunk_delay = 1ms;
    auto host = std::make_shared<TestHost>(part());
    auto live = Live::create(8, 0);

    auto out = run(src, host, live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(out.get<RunOutcome::Completed>()->total, data.size());
    EXPECT_EQ(read_file(part()), data);
    EXPECT_TRUE(src->opens().empty());
    EXPECT_EQ(src->max_alive(), 1);
    EXPECT_TRUE(src->set_known_called());
    EXPECT_EQ(src->known_size(), std::nullopt);
    EXPECT_TRUE(has_line(*live, "Connected. Size: unknown, resume supported"));
    EXPECT_EQ(host->last_total(), data.size());
    // The open-ended range was closed at the bytes received.
    EXPECT_EQ(host->last_table()->segments().front().end, data.size() - 1);
}

TEST_F(EngineRun, EmptyFiles) {
    // Known size 0: an empty table, done at the first tick without reading.
    auto src = std::make_shared<FakeSource>(std::vector<std::byte>{});
    auto host = std::make_shared<TestHost>(part());
    auto live = Live::create(4, 0);
    auto out = run(src, host, live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(out.get<RunOutcome::Completed>()->total, 0u);
    EXPECT_EQ(std::filesystem::file_size(part()), 0u);
    EXPECT_TRUE(has_line(*live, "Download finished: 0 bytes"));

    // No size, and the body ends at once: the table is emptied, the file is empty.
    auto unsized = std::make_shared<FakeSource>(std::vector<std::byte>{});
    unsized->size_known = false;
    auto out2 = run(unsized, std::make_shared<TestHost>(part()), Live::create(4, 0));
    ASSERT_TRUE(out2.is<RunOutcome::Completed>()) << outcome_text(out2);
    EXPECT_EQ(out2.get<RunOutcome::Completed>()->total, 0u);
}

TEST_F(EngineRun, FirstRequestRetriesThenGivesUp) {
    auto data = random_bytes(100'000);
    auto flaky = std::make_shared<FakeSource>(data);
    flaky->first_fault = [](int call) -> std::optional<FetchError> {
        if (call == 0) return FetchError::transient(Failure::words("connection refused"));
        if (call == 1) return FetchError::retry_after(Failure::words("HTTP 503 Service Unavailable"), 20ms);
        return std::nullopt;
    };
    auto live = Live::create(1, 0);
    auto out = run(flaky, std::make_shared<TestHost>(part()), live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(flaky->first_calls(), 3);
    EXPECT_TRUE(has_line(*live, "connection refused \u2014 retry 1 in 0 s"));
    EXPECT_TRUE(has_line(*live, "HTTP 503 Service Unavailable (retry after 0 s) \u2014 retry 2 in 0 s"));
    EXPECT_EQ(live->progress().status, std::nullopt);  // cleared once the answer came

    auto down = std::make_shared<FakeSource>(data);
    down->first_fault = [](int) -> std::optional<FetchError> {
        return FetchError::transient(Failure::words("connection reset"));
    };
    auto failed = run(down, std::make_shared<TestHost>(part()), Live::create(1, 0));
    EXPECT_EQ(outcome_text(failed), "failed: connection reset");
    EXPECT_EQ(down->first_calls(), 4);  // the first try and three retries

    for (auto err : {FetchError::fatal(Failure::words("HTTP 404 Not Found")),
                     FetchError::changed(Failure::words("the file was modified"))}) {
        auto bad = std::make_shared<FakeSource>(data);
        bad->first_fault = [err](int) -> std::optional<FetchError> { return err; };
        auto o = run(bad, std::make_shared<TestHost>(part()), Live::create(1, 0));
        EXPECT_EQ(outcome_text(o), "failed: " + err.message());
        EXPECT_EQ(bad->first_calls(), 1);
    }

    std::filesystem::remove(part());
    auto host = std::make_shared<TestHost>(part());
    host->name_error = "download was removed";
    auto unnamed = run(std::make_shared<FakeSource>(data), host, Live::create(1, 0));
    EXPECT_EQ(outcome_text(unnamed), "failed: download was removed");
    EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(EngineRun, PauseDuringTheFirstRequestsRetryWait) {
    auto src = std::make_shared<FakeSource>(random_bytes(1000));
    src->first_fault = [](int) -> std::optional<FetchError> {
        return FetchError::transient(Failure::words("timed out"));
    };
    auto live = Live::create(1, 0);
    auto opt = fast();
    opt.retry_delay = 3600s;
    auto fut = start_run(runtime, src, std::make_shared<TestHost>(part()), live, opt);
    while (!live->progress().status) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(live->progress().status, "Retrying (1 of 3) in 60 s: timed out");
    live->cancel.cancel();
    EXPECT_EQ(outcome_text(fut.get()), "paused");
    EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(EngineRun, PauseSavesProgressAndResumeFetchesOnlyWhatIsMissing) {
    auto data = random_bytes(16 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_delay = 5ms;
    auto host = std::make_shared<TestHost>(part());
    auto live = Live::create(4, 0);
    auto fut = start_run(runtime, src, host, live, fast());
    while (live->progress().downloaded < 4 * kMiB) std::this_thread::sleep_for(5ms);
    live->cancel.cancel();
    ASSERT_EQ(outcome_text(fut.get()), "paused");
    EXPECT_TRUE(has_line(*live, "Paused"));
    auto saved = host->last_table();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->covers(data.size()));
    auto saved_done = saved->done_total();
    EXPECT_GE(saved_done, 4 * kMiB);
    EXPECT_LT(saved_done, data.size());

    // Resume from the stored rows, as the manager does.
    auto rows = saved->to_stored();
    auto again = std::make_shared<FakeSource>(data);
    auto host2 = std::make_shared<TestHost>(part());
    auto live2 = Live::create(4, 0);
    auto out = run(again, host2, live2, fast(), false,
                   ResumeState{part(), SegTable::from_stored(rows), data.size()});
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_EQ(again->first_calls(), 0);
    EXPECT_EQ(host2->named.load(), 0);
    // Only the missing part is fetched (give or take a piece cut off at a split).
    EXPECT_GE(host2->counted.load(), data.size() - saved_done);
    EXPECT_LT(host2->counted.load(), data.size() - saved_done + kMiB);
    for (const auto& o : again->opens()) {
        bool inside_missing = false;
        for (const auto& r : rows) {
            if (r.end && o.from == r.start + r.downloaded) inside_missing = true;
            if (r.end && o.from > r.start + r.downloaded && o.from <= *r.end) inside_missing = true;
        }
        EXPECT_TRUE(inside_missing) << "request from " << o.from;
    }
    EXPECT_TRUE(has_line(
        *live2, "Resuming: " + std::to_string(saved_done) + " of 16777216 bytes already downloaded"));

    // Everything stored as complete: no request at all, done at the first tick.
    auto idle = std::make_shared<FakeSource>(data);
    auto out3 =
        run(idle, std::make_shared<TestHost>(part()), Live::create(4, 0), fast(), false,
            ResumeState{part(), SegTable::from_stored(host2->last_table()->to_stored()), data.size()});
    ASSERT_TRUE(out3.is<RunOutcome::Completed>()) << outcome_text(out3);
    EXPECT_TRUE(idle->opens().empty());
    EXPECT_EQ(read_file(part()), data);
}

TEST_F(EngineRun, EarlyClosesReconnectAndEmptyAnswersExhaustTheRetries) {
    // Every answer ends after 100,000 bytes: the connection reconnects from where it stopped, no attempt
    // counted.
    auto data = random_bytes(2 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->body_plan = [](int) { return BodyPlan{.close_after = 100'000}; };
    auto out = run(src, std::make_shared<TestHost>(part()), Live::create(1, 0));
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_GE(src->opens().size(), 20u);

    // Answers that end without any data count attempts and end the run after the restarts.
    auto dead = std::make_shared<FakeSource>(data);
    dead->body_plan = [](int call) {
        return call == 0 ? BodyPlan{.close_after = 1000} : BodyPlan{.close_after = 0};
    };
    auto live = Live::create(1, 0);
    auto failed = run(dead, std::make_shared<TestHost>(part()), live);
    EXPECT_EQ(outcome_text(failed), "failed: the server closed the connection early");
    EXPECT_TRUE(has_line(*live, "Connection 1 stopped: the server closed the connection early"));
    // Three runs of a worker (the first and two restarts), each with its first try and three retries.
    EXPECT_EQ(dead->opens().size(), 12u);
}

TEST_F(EngineRun, ReadErrorsRetryAndResetTheAttemptCount) {
    // Each answer fails after 300,000 bytes; since data arrived in between, the retry limit is never reached.
    auto data = random_bytes(3 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->body_plan = [](int) {
        return BodyPlan{.error_after = 300'000,
                        .error = FetchError::transient(Failure::words("connection reset by peer"))};
    };
    auto live = Live::create(1, 0);
    auto out = run(src, std::make_shared<TestHost>(part()), live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_TRUE(has_line(*live, "Connection 1: connection reset by peer \u2014 retry 1"));
    EXPECT_FALSE(has_line(*live, "retry 2"));
}

TEST_F(EngineRun, CheckpointsAreAtLeastThreeSecondsApart) {
    // One connection at about 3 MB/s for about 1.3 s, at a tenth of the time: progress is saved when the
    // part file exists, then every 3 s (0.3 s) at the soonest, then once at the end. A save per
    // progress tick would come every 250 ms (25 ms).
    auto data = random_bytes(4 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_delay = 20ms;
    auto host = std::make_shared<TestHost>(part());
    // In memory: a save reaches the host after its flush, and a disk busy with the rest of a suite once held
    // one flush back until the next save was due, 47 ms behind it.
    auto opt = scaled();
    opt.open_part = [](const std::filesystem::path&, std::optional<std::uint64_t>,
                       bool) -> std::expected<std::shared_ptr<engine::PartWriter>, Failure> {
        return std::make_shared<engine::MemoryPart>();
    };
    auto out = run(src, host, Live::create(1, 0), opt);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    auto times = host->checkpoint_times();
    ASSERT_GE(times.size(), 4u);  // the first save, some while running, the last
    // A save per tick would still come far closer than a third of the spacing.
    for (std::size_t i = 1; i + 1 < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 1000ms * kScale) << "between saves " << i - 1 << " and " << i;
}

namespace {

// One log of what reaches the disk and what the host saves, each with the bytes written by then.
struct Journal {
    std::mutex mutex;
    std::vector<std::pair<char, std::uint64_t>> events;  // 'f' flush, 'w' write-back started, 'c' saved
    std::atomic<std::uint64_t> written{0};
    void add(char what, std::uint64_t n) {
        std::lock_guard lock(mutex);
        events.emplace_back(what, n);
    }
};

class JournalPart : public engine::PartWriter {
  public:
    explicit JournalPart(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
    std::expected<void, Failure> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
        auto r = inner_->write_at(offset, data);
        j_->written += data.size();
        return r;
    }
    std::expected<void, Failure> flush() override {
        j_->add('f', j_->written.load());
        return inner_->flush();
    }
    void start_writeback() override { j_->add('w', j_->written.load()); }
    std::expected<std::uint64_t, Failure> size() const override { return inner_->size(); }

  private:
    std::shared_ptr<Journal> j_;
    std::shared_ptr<engine::MemoryPart> inner_ = std::make_shared<engine::MemoryPart>();
};

class JournalHost : public TestHost {
  public:
    JournalHost(std::filesystem::path part, std::shared_ptr<Journal> j)
        : TestHost(std::move(part)), j_(std::move(j)) {}
    void checkpoint(std::uint64_t id, std::optional<std::uint64_t> total, const SegTable& table) override {
        j_->add('c', table.done_total());
        TestHost::checkpoint(id, total, table);
    }

  private:
    std::shared_ptr<Journal> j_;
};

}  // namespace

TEST_F(EngineRun, WriteBackStartsEarlyAndEverySaveIsFlushedFirst) {
#if defined(__SANITIZE_ADDRESS__)
    // Write-back starts after 4 MiB between saves; under the sanitizer less than that arrives in 0.3 s.
    GTEST_SKIP() << "depends on the transfer rate, which the sanitizer cuts";
#endif
    // About 30 MB/s for 0.8 s, saves every 0.3 s: write-back is started between the saves, so that the
    // flush before a save finds little left; and every save still claims only bytes flushed before it.
    auto journal = std::make_shared<Journal>();
    auto data = random_bytes(24 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_delay = 2ms;
    auto host = std::make_shared<JournalHost>(part(), journal);
    auto opt = scaled();
    opt.open_part = [journal](const std::filesystem::path&, std::optional<std::uint64_t>,
                              bool) -> std::expected<std::shared_ptr<engine::PartWriter>, Failure> {
        return std::make_shared<JournalPart>(journal);
    };
    auto out = run(src, host, Live::create(1, 0), opt);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    std::lock_guard lock(journal->mutex);
    const auto& ev = journal->events;
    std::uint64_t flushed = 0, saved = 0, widest = 0;  // widest: the most bytes between two saves
    int writebacks = 0, saves_with_data = 0;
    bool writeback_between_saves = false;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        auto [what, n] = ev[i];
        if (what == 'f') flushed = std::max(flushed, n);
        if (what == 'w') {
            ++writebacks;
            writeback_between_saves |= saves_with_data > 0 && n > flushed;
        }
        if (what == 'c' && n > 0) {
            ++saves_with_data;
            EXPECT_LE(n, flushed) << "save " << i << " claims bytes not flushed";
        }
        if (what == 'c' && n >= saved) {
            widest = std::max(widest, n - saved);
            saved = n;
        }
    }
    EXPECT_GE(saves_with_data, 2);
    // How many write-backs fit depends on the machine's load (one at a time, on the blocking pool).
    // Write-back starts after 4 MiB since the last save: a loaded machine may move less than that between
    // two saves, and then the saves' own flushes are all the run needs.
    if (!writeback_between_saves && widest < 6 * kMiB)
        GTEST_SKIP() << "at most " << widest << " bytes arrived between two saves on this loaded machine";
    EXPECT_TRUE(writeback_between_saves)
        << writebacks << " write-backs, at most " << widest << " bytes between two saves";
}

namespace {

// Downloads whose hosts share one checkpoint lane; any of them saves the others' checkpoints, as the
// download manager's hosts do.
struct LaneHosts {
    std::shared_ptr<CheckpointLane> lane = CheckpointLane::create();
    std::map<std::uint64_t, JournalHost*> by_id;
    std::mutex mutex;
    std::vector<std::size_t> calls;  // the checkpoints of each call
};

class LaneHost : public JournalHost {
  public:
    LaneHost(std::filesystem::path part, std::shared_ptr<Journal> j, LaneHosts* all)
        : JournalHost(std::move(part), std::move(j)), all_(all) {}
    void checkpoints(std::span<const DueCheckpoint> due) override {
        {
            std::lock_guard lock(all_->mutex);
            all_->calls.push_back(due.size());
        }
        // A save that takes a while, as on a busy disk: the ones due on the same beat gather behind it.
        std::this_thread::sleep_for(20ms);
        for (const auto& d : due) all_->by_id.at(d.id)->checkpoint(d.id, d.total, *d.table);
    }
    std::shared_ptr<CheckpointLane> checkpoint_lane() override { return all_->lane; }

  private:
    LaneHosts* all_;
};

}  // namespace

// Downloads that tick together have their checkpoints saved together, and each download's checkpoint
// still claims only bytes its own part file flushed before it.
TEST_F(EngineRun, CheckpointsDueTogetherAreSavedTogetherEachAfterItsOwnFlush) {
    constexpr std::uint64_t kRuns = 5;
    LaneHosts hosts;
    std::vector<std::shared_ptr<Journal>> journals;
    std::vector<std::shared_ptr<LaneHost>> owned;
    std::vector<std::vector<std::byte>> datas;
    for (std::uint64_t id = 1; id <= kRuns; ++id) {
        journals.push_back(std::make_shared<Journal>());
        owned.push_back(std::make_shared<LaneHost>(part(), journals.back(), &hosts));
        hosts.by_id[id] = owned.back().get();
        datas.push_back(random_bytes(2 * kMiB));
    }
    std::vector<std::future<RunOutcome>> runs;
    for (std::uint64_t id = 1; id <= kRuns; ++id) {
        auto src = std::make_shared<FakeSource>(datas[id - 1]);
        src->chunk_delay = 20ms;
        auto opt = scaled();
        opt.open_part = [journal = journals[id - 1]](
                            const std::filesystem::path&, std::optional<std::uint64_t>,
                            bool) -> std::expected<std::shared_ptr<engine::PartWriter>, Failure> {
            return std::make_shared<JournalPart>(journal);
        };
        runs.push_back(rt::launch(*runtime, engine::run_segmented(src, owned[id - 1], Live::create(1, 0), id,
                                                                  opt, false, std::nullopt)));
    }
    for (std::uint64_t id = 1; id <= kRuns; ++id) {
        SCOPED_TRACE(id);
        auto out = runs[id - 1].get();
        ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
        auto last = owned[id - 1]->last_table();
        ASSERT_TRUE(last);
        EXPECT_EQ(last->done_total(), 2 * kMiB);
        std::lock_guard lock(journals[id - 1]->mutex);
        std::uint64_t flushed = 0;
        int saves_with_data = 0;
        for (auto [what, n] : journals[id - 1]->events) {
            if (what == 'f') flushed = std::max(flushed, n);
            if (what == 'c' && n > 0) {
                ++saves_with_data;
                EXPECT_LE(n, flushed) << "a save claims bytes not flushed";
            }
        }
        EXPECT_GE(saves_with_data, 2);
    }
    std::lock_guard lock(hosts.mutex);
    ASSERT_FALSE(hosts.calls.empty());
    EXPECT_GT(*std::max_element(hosts.calls.begin(), hosts.calls.end()), 1u)
        << "no checkpoints were gathered";
}

TEST_F(EngineRun, GrowthWaitsUntilEveryConnectionGetsData) {
    // Two connections, at a tenth of the time; the second goes silent after its first piece until the
    // piece times out (3 s, not scaled). The target is raised to four once it has been silent for longer
    // than 1.5 s (0.15 s): no third connection starts until it reconnects and data flows on both again.
    auto data = random_bytes(48 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_delay = 10ms;
    src->body_plan = [](int call) { return call == 1 ? BodyPlan{.stall_after = 64 * 1024} : BodyPlan{}; };
    auto live = Live::create(2, 0);
    auto opt = scaled();
    opt.request_timeout = 3s;
    auto running = start_run(runtime, src, std::make_shared<TestHost>(part()), live, opt);
    while (live->most_running.load() < 2) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(2 * 1500ms * kScale);
    live->connections = 4;
    std::this_thread::sleep_for(700ms);
    EXPECT_LE(live->most_running.load(), 2u);
    auto out = running.get();
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_EQ(live->most_running.load(), 4u);
}

TEST_F(EngineRun, AFailedConnectionLowersTheTarget) {
    // The fifth connection gives up (no retries allowed) while seven others run: the run goes on with
    // seven and completes; the target is not raised back to eight.
    auto data = random_bytes(64 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_delay = 10ms;
    src->body_plan = [](int call) {
        if (call != 4) return BodyPlan{};
        return BodyPlan{.error_after = 256 * 1024,
                        .error = FetchError::transient(Failure::words("connection reset by peer"))};
    };
    auto live = Live::create(8, 0);
    auto opt = scaled();
    opt.max_retries = 0;
    auto out = run(src, std::make_shared<TestHost>(part()), live, opt);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_TRUE(has_line(*live, "Connection 5 stopped: connection reset by peer"));
    EXPECT_EQ(live->connections.load(), 7u);
    EXPECT_EQ(src->max_alive(), 8);
}

TEST_F(EngineRun, StalledBodyTimesOut) {
    auto data = random_bytes(kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->body_plan = [](int call) { return call == 0 ? BodyPlan{.stall_after = 1000} : BodyPlan{}; };
    auto live = Live::create(1, 0);
    auto opt = fast();
    opt.request_timeout = 1s;
    auto out = run(src, std::make_shared<TestHost>(part()), live, opt);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_TRUE(has_line(*live, "connection timed out (no data received)"));
    ASSERT_EQ(src->opens().size(), 1u);
    EXPECT_EQ(src->opens()[0].from, 1000u);
}

TEST_F(EngineRun, ServerThatRefusesExtraConnections) {
    auto data = random_bytes(48 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_delay = 10ms;
    src->max_bodies = 3;
    auto live = Live::create(8, 0);
    auto out = run(src, std::make_shared<TestHost>(part()), live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_EQ(live->connections.load(), 3u);
    EXPECT_TRUE(has_line(
        *live, "The server refused another connection (HTTP 503 Service Unavailable); continuing with 3"));
    EXPECT_EQ(src->max_alive(), 3);
    // The target fell to what the server takes, so no further connection was tried.
    EXPECT_EQ(src->refused(), 1);
}

TEST_F(EngineRun, RangesRefusedAndChangedFiles) {
    // The first answer breaks off and every ranged request is refused: nothing more can be done.
    auto data = random_bytes(4 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->body_plan = [](int call) {
        return call == 0
                   ? BodyPlan{.error_after = 500'000, .error = FetchError::transient(Failure::words("reset"))}
                   : BodyPlan{};
    };
    src->open_fault = [](int, std::uint64_t) -> std::optional<FetchError> { return FetchError::no_resume(); };
    auto live = Live::create(4, 0);
    auto out = run(src, std::make_shared<TestHost>(part()), live);
    EXPECT_EQ(outcome_text(out), "ranges refused: the server does not accept ranged requests");

    // The caller then runs once more on a single connection from byte 0.
    auto single = std::make_shared<FakeSource>(data);
    auto live2 = Live::create(4, 0);
    auto again = run(single, std::make_shared<TestHost>(part()), live2, fast(), true);
    ASSERT_TRUE(again.is<RunOutcome::Completed>()) << outcome_text(again);
    EXPECT_TRUE(single->opens().empty());
    EXPECT_EQ(single->max_alive(), 1);
    EXPECT_EQ(read_file(part()), data);

    // A connection that finds the file changed ends the whole run.
    auto changing = std::make_shared<FakeSource>(random_bytes(8 * kMiB));
    changing->chunk_delay = 5ms;
    changing->open_fault = [](int, std::uint64_t) -> std::optional<FetchError> {
        return FetchError::changed(
            Failure::words("the file size changed on the server (8388608 \u2192 9000000 bytes)"));
    };
    auto changed = run(changing, std::make_shared<TestHost>(part()), Live::create(4, 0));
    EXPECT_EQ(outcome_text(changed),
              "changed: the file size changed on the server (8388608 \u2192 9000000 bytes)");
}

TEST_F(EngineRun, FatalWorkerErrorFailsTheRun) {
    auto data = random_bytes(2 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->body_plan = [](int call) {
        return call == 0
                   ? BodyPlan{.error_after = 1000, .error = FetchError::transient(Failure::words("reset"))}
                   : BodyPlan{};
    };
    src->open_fault = [](int, std::uint64_t) -> std::optional<FetchError> {
        return FetchError::fatal(Failure::words("HTTP 403 Forbidden"));
    };
    auto host = std::make_shared<TestHost>(part());
    auto out = run(src, host, Live::create(1, 0));
    EXPECT_EQ(outcome_text(out), "failed: HTTP 403 Forbidden");
    EXPECT_EQ(src->opens().size(), 1u);
    // The progress made is saved before the run gives up.
    EXPECT_EQ(host->last_table()->done_total(), 1000u);
}

TEST_F(EngineRun, NotEnoughDiskSpace) {
    // A size no disk holds: the run fails before the part file exists.
    ASSERT_TRUE(platform::free_space(dir.path()));
    struct Huge : FakeSource {
        using FakeSource::FakeSource;
        Task<std::expected<FirstResult, FetchError>> first() override {
            auto r = co_await FakeSource::first();
            if (r) r->first.total_size = std::uint64_t{1} << 60;
            co_return r;
        }
    };
    auto huge = std::make_shared<Huge>(random_bytes(10));
    auto out = run(huge, std::make_shared<TestHost>(part()), Live::create(1, 0));
    ASSERT_TRUE(out.is<RunOutcome::Failed>()) << outcome_text(out);
    EXPECT_TRUE(out.get<RunOutcome::Failed>()->text.text.starts_with(
        "not enough disk space: 1099511627777 MB needed, "))
        << out.get<RunOutcome::Failed>()->text;
    EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(EngineRun, PartFileThatCannotBeCreated) {
    std::ofstream(dir.path() / "sub") << "a file where the folder should be";
    auto out = run(std::make_shared<FakeSource>(random_bytes(10)), std::make_shared<TestHost>(part()),
                   Live::create(1, 0));
    ASSERT_TRUE(out.is<RunOutcome::Failed>()) << outcome_text(out);
    EXPECT_TRUE(
        out.get<RunOutcome::Failed>()->text.text.starts_with("cannot create " + part().string() + ": "));
}

TEST_F(EngineRun, DownloadsOwnLimitPacesTheConnections) {
    // Unlimited, the in-memory source would deliver at gigabytes a second; with the download's own limit
    // the run's meter never sees more than the limit plus the small credit a bucket may hold.
    auto data = random_bytes(kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_size = 16 * 1024;
    auto live = Live::create(4, 256 * 1024);
    std::atomic<std::uint64_t> fastest{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            fastest = std::max<std::uint64_t>(fastest, live->progress().speed);
            std::this_thread::sleep_for(50ms);
        }
    });
    auto out = run(src, std::make_shared<TestHost>(part()), live);
    done = true;
    watch.join();
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_GT(fastest.load(), 0u);
    EXPECT_LT(fastest.load(), 4 * 256 * 1024u);
}

TEST_F(EngineRun, TheLimiterIsChargedForWhatIsWrittenInSmallSteps) {
    // Big pieces and connections that grow to eight: pieces get cut where a split moved a segment's end.
    // Charging whole pieces paid for bytes thrown away, and eight connections got about 60 % of the rate.
    auto data = random_bytes(16 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_size = 1536 * 1024;
    auto host = std::make_shared<TestHost>(part());
    host->limiter().set_rate(8 * kMiB);
    auto live = Live::create(8, 0);
    auto out = run(src, host, live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_GE(live->most_running.load(), 4u);  // segments were split under running connections
    auto charged = host->limiter().charged();
    EXPECT_GE(charged, data.size());
    // A split that lands while a step waits for its credit cuts at most that one step.
    EXPECT_LE(charged, data.size() + 8 * 65'536u);
}

TEST_F(EngineRun, PlayerJumpAheadStartsAConnectionAtTheReader) {
    auto data = random_bytes(64 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    src->chunk_delay = 10ms;
    auto live = Live::create(2, 0);
    auto fut = start_run(runtime, src, std::make_shared<TestHost>(part()), live, fast());
    while (live->progress().running < 2) std::this_thread::sleep_for(5ms);

    // Both connections are busy far behind: the range under the reader is split there, the connection
    // least useful to the player is cancelled, and a new one starts at the reader.
    live->playback->touch(40 * kMiB);
    auto out = fut.get();
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    auto opens = src->opens();
    EXPECT_TRUE(std::any_of(opens.begin(), opens.end(), [](const auto& o) { return o.from == 40 * kMiB; }));
    EXPECT_LE(src->max_alive(), 3);  // two, and for a moment the one being cancelled
}

TEST(PartFile, ALinkAtThePartPathIsNeverFollowed) {
    Sandbox dir;
    auto target = dir.path() / "victim";
    { std::ofstream(target) << "precious"; }
    auto part = dir.path() / "x.jorvpart";
    std::filesystem::create_symlink(target, part);
    for (bool truncate : {true, false}) {
        auto opened = engine::FilePart::open(part, 100, truncate);
        EXPECT_FALSE(opened) << "opened through a link (truncate " << truncate << ")";
    }
    EXPECT_EQ(read_file(target).size(), 8u);
    // A dangling link is not followed into creating its target either.
    auto dangling = dir.path() / "y.jorvpart";
    std::filesystem::create_symlink(dir.path() / "made-elsewhere", dangling);
    EXPECT_FALSE(engine::FilePart::open(dangling, 100, true));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "made-elsewhere"));
}

TEST_F(EngineRun, WhileNoConnectionGetsDataTheStatusSaysWhyAndWhichAttempt) {
    auto data = random_bytes(2 * kMiB);
    {
        std::ofstream out(part(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(kMiB));
    }
    auto src = std::make_shared<FakeSource>(data);
    src->open_fault = [](int, std::uint64_t) -> std::optional<FetchError> {
        return FetchError::transient(
            Failure::words("Could not connect to the server: Failed to connect to 127.0.0.1 port 9"));
    };
    auto live = Live::create(1, 0);
    auto opt = fast();
    opt.retry_delay = 3600s;
    std::vector<StoredSegment> rows{{.start = 0, .end = data.size() - 1, .downloaded = kMiB}};
    auto fut = start_run(runtime, src, std::make_shared<TestHost>(part()), live, opt, false,
                         ResumeState{part(), SegTable::from_stored(rows), data.size()});
    while (!live->progress().status) std::this_thread::sleep_for(5ms);
    auto p = live->progress();
    EXPECT_EQ(p.status, "Retrying (1 of 3) in 60 s: Could not connect to the server");
    ASSERT_TRUE(p.status_text);
    EXPECT_EQ(p.status_text->texts.at("reason"), "Could not connect to the server");
    ASSERT_EQ(p.segments.size(), 1u);
    EXPECT_EQ(p.segments[0].state_text, p.status_text);
    live->cancel.cancel();
    EXPECT_EQ(outcome_text(fut.get()), "paused");
}

TEST_F(EngineRun, AResumedDownloadThatIsPlayedTakesUpTheRangeAtThePlayerFirst) {
    // Two ranges left, the larger one far from the player: the one connection starts at the player.
    auto data = random_bytes(4 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    auto live = Live::create(1, 0);
    live->playback->set_active();
    live->playback->touch(0);
    std::vector<StoredSegment> rows{{.start = 0, .end = kMiB - 1, .downloaded = 0},
                                    {.start = kMiB, .end = data.size() - 1, .downloaded = 0}};
    auto out = start_run(runtime, src, std::make_shared<TestHost>(part()), live, fast(), false,
                         ResumeState{part(), SegTable::from_stored(rows), data.size()})
                   .get();
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    auto opens = src->opens();
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.front().from, 0u);
}
