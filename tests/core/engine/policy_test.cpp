// Where stored progress is picked up and how a fetch restarts, against the in-memory source.
#include "core/engine/policy.hpp"

#include <gtest/gtest.h>

#include "core/engine/store_host.hpp"
#include "core/store/store.hpp"
#include "tests/core/engine/engine_fakes.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// Asks for a restart because the file differs. Its words are quoted again in the restart's log
// line and, once no restart is left, in the text of the failure.
RunOutcome changed() {
    return RunOutcome{RunOutcome::Changed{Failure::words("the file was modified")}};
}
RunOutcome refused() {
    return RunOutcome{RunOutcome::RangesRefused{Failure::words("no ranges")}};
}

}  // namespace

// The base record and rows give a resume point; each case then spoils or alters copies of them, so
// a wrong answer can be traced to that one change.
TEST(ResumePoint, TakesOnlyProgressThatDescribesThePartFile) {
    Sandbox dir;
    auto part = dir.path() / "f.bin.jorvpart";
    // One byte is enough: the point is still given for a record of 1000 bytes, so the part file
    // has to exist but its length is not compared.
    std::ofstream(part) << "x";

    DownloadRecord rec;
    rec.id = 3;
    rec.resumable = true;
    rec.temp_path = part.string();
    rec.size = 1000;
    // Row ends are inclusive: 0-499 is 500 bytes with 499 stored, 500-999 has 20 of 500. Together
    // they cover exactly the 1000 bytes of the record, which is what lets them resume though
    // neither is complete.
    std::vector<StoredSegment> rows{{0, 499, 499}, {500, 999, 20}};

    auto point = engine::resume_point(rec, rows);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->part_path, part);
    EXPECT_EQ(point->total, 1000u);
    EXPECT_EQ(point->table.to_stored(), rows);

    struct Case {
        const char* what;
        std::function<void(DownloadRecord&, std::vector<StoredSegment>&)> change;
        bool resumes;
    };
    std::vector<Case> cases{
        {"resumable unknown", [](auto& r, auto&) { r.resumable.reset(); }, false},
        {"not resumable", [](auto& r, auto&) { r.resumable = false; }, false},
        {"no part path", [](auto& r, auto&) { r.temp_path.reset(); }, false},
        {"part file gone", [&](auto& r, auto&) { r.temp_path = (dir.path() / "gone").string(); }, false},
        {"no rows", [](auto&, auto& s) { s.clear(); }, false},
        {"rows for another size", [](auto& r, auto&) { r.size = 1001; }, false},
        {"a gap", [](auto&, auto& s) { s[1].start = 501; }, false},
        {"a damaged end that wraps",
         [](auto&, auto& s) {
             // Adding 1 to the first end wraps to 0, just where the second row starts, and that
             // row ends at 999 with all 1000 bytes stored. A check that computes end + 1 without
             // care would take this pair for a whole file.
             s = {{0, UINT64_MAX, 0}, {0, 999, 1000}};
         },
         false},
        {"size unknown, one open range",
         [](auto& r, auto& s) {
             // With no size there is no total to cover, so one open range starting at 0 is the
             // form that resumes; the two cases after it show bounded rows and an open range from
             // 10 being turned down.
             r.size.reset();
             s = {{0, std::nullopt, 300}};
         },
         true},
        {"size unknown, bounded rows", [](auto& r, auto&) { r.size.reset(); }, false},
        {"size unknown, open range not at 0",
         [](auto& r, auto& s) {
             r.size.reset();
             s = {{10, std::nullopt, 300}};
         },
         false},
    };
    for (const auto& c : cases) {
        // Fresh copies keep one case's damage from reaching the next.
        auto r = rec;
        auto s = rows;
        c.change(r, s);
        EXPECT_EQ(engine::resume_point(r, s).has_value(), c.resumes) << c.what;
    }
}

// A file moved to its name by a run killed before it recorded the completion is taken as finished only
// when everything about it says so.
TEST(PlacedFile, OnlyAFileOfTheRecordsSizeAtItsNameWithThePartGoneAndEveryByteStored) {
    Sandbox dir;
    DownloadRecord rec;
    rec.id = 4;
    rec.save_dir = dir.path().string();
    rec.file_name = "f.bin";
    rec.size = 1000;
    rec.temp_path = (dir.path() / "f.bin.jorvpart").string();
    // 600 + 400 bytes stored make up the whole 1000, so the unchanged record describes a finished
    // download.
    std::vector<StoredSegment> rows{{0, 599, 600}, {600, 999, 400}};
    auto target = dir.path() / "f.bin";

    struct Case {
        const char* what;
        std::function<void(DownloadRecord&, std::vector<StoredSegment>&)> change;
        bool placed;
    };
    // Each case after the first breaks one condition and leaves the others true. The appended "y",
    // for example, makes the file 1001 bytes while the record and rows still say 1000.
    std::vector<Case> cases{
        {"as left by the kill", [](auto&, auto&) {}, true},
        {"the part file still there", [&](auto& r, auto&) { std::ofstream(*r.temp_path) << "x"; }, false},
        {"a byte not stored", [](auto&, auto& s) { s[1].downloaded = 399; }, false},
        {"no rows", [](auto&, auto& s) { s.clear(); }, false},
        {"rows for another size", [](auto& r, auto&) { r.size = 1001; }, false},
        {"size unknown", [](auto& r, auto&) { r.size.reset(); }, false},
        {"a file of another size", [&](auto&, auto&) { std::ofstream(target, std::ios::app) << "y"; }, false},
        {"no file", [&](auto&, auto&) { std::filesystem::remove(target); }, false},
        {"a link at the name",
         [&](auto&, auto&) {
             // The link leads to a regular file of the right 1000 bytes, so a size check that
             // follows links would pass; the entry at the name itself has to be looked at.
             std::filesystem::rename(target, dir.path() / "elsewhere");
             std::filesystem::create_symlink(dir.path() / "elsewhere", target);
         },
         false},
        {"the part was another name's",
         [&](auto& r, auto&) { r.temp_path = (dir.path() / "g.bin.jorvpart").string(); }, false},
        {"no part file ever", [](auto& r, auto&) { r.temp_path.reset(); }, false},
    };
    for (const auto& c : cases) {
        // Earlier cases leave a part file, a link or a moved file behind. Removing a link deletes
        // the link and not its target, and it has to go before the next write, which would
        // otherwise go through it.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove(e.path());
        // The temporary stream is closed at the end of this statement, so the 1000 bytes are on
        // disk before the case changes anything.
        std::ofstream(target) << std::string(1000, 'z');
        auto r = rec;
        auto s = rows;
        c.change(r, s);
        auto placed = engine::placed_file(r, s);
        EXPECT_EQ(placed.has_value(), c.placed) << c.what;
        if (placed) {
            EXPECT_EQ(*placed, target);
        }
    }
}

// Feeds a list of run outcomes to one Restarts object and checks the log line and the
// single-connection switch after each restart granted, then the outcome that is left when a
// restart is denied.
TEST(Restarts, ChangedFilesAndRefusedRangesRestartAtMostThreeTimes) {
    struct Case {
        const char* what;
        std::vector<RunOutcome> outcomes;
        std::vector<std::string> logs;  // after each restart
        std::vector<bool> single;       // the switch after each restart
        std::string last;               // the outcome that stands
    };
    // A first change keeps several connections, a second one turns the switch on, and it stays on.
    // The log names the single connection when a change turns it on, so the third change reads
    // "from the beginning" again; a refusal names it each time. In the last case the refusal has
    // already set the switch, so the change after it does not mention it.
    std::vector<Case> cases{
        {"a file that keeps changing",
         {changed(), changed(), changed(), changed()},
         {"Restarting from the beginning: the file was modified",
          "Restarting with a single connection: the file was modified",
          "Restarting from the beginning: the file was modified"},
         {false, true, true},
         "failed: the file was modified"},
        {"refused ranges",
         {refused(), refused(), refused(), refused()},
         {"Restarting with a single connection: no ranges", "Restarting with a single connection: no ranges",
          "Restarting with a single connection: no ranges"},
         {true, true, true},
         "failed: no ranges"},
        {"refused, then changed",
         {refused(), changed(), RunOutcome{RunOutcome::Completed{"p", 5}}},
         {"Restarting with a single connection: no ranges",
          "Restarting from the beginning: the file was modified"},
         {true, true},
         "completed 5"},
    };
    for (const auto& c : cases) {
        engine::Restarts restarts;
        auto live = Live::create(4, 0);
        std::size_t i = 0;
        // Here i counts the restarts granted, since the loop leaves at the first outcome that is
        // not retried.
        for (; i < c.outcomes.size(); ++i) {
            auto out = c.outcomes[i];
            if (!restarts.again(out, *live)) {
                EXPECT_EQ(outcome_text(out), c.last) << c.what;
                break;
            }
            // Has to stop the test: one restart too many would read past the end of logs and
            // single below.
            ASSERT_LT(i, c.logs.size()) << c.what;
            // Compares the end of the line, so anything the log puts in front of the message does
            // not matter.
            EXPECT_TRUE(live->log_lines().back().ends_with(c.logs[i]))
                << c.what << ": " << live->log_lines().back();
            EXPECT_EQ(restarts.single(), c.single[i]) << c.what << " after restart " << i + 1;
        }
        // Catches both too few restarts and a missing stop: with four outcomes and three logs, i
        // is 3 when the fourth is denied and would be 4 if it were granted.
        EXPECT_EQ(i, c.logs.size()) << c.what;
        EXPECT_LE(restarts.count(), engine::Restarts::kMax);
    }
    // A pause or an ordinary failure stands as it is and uses up none of the restarts.
    for (auto out : {RunOutcome{RunOutcome::Paused{}}, RunOutcome{RunOutcome::Failed{Failure::words("x")}}}) {
        engine::Restarts restarts;
        auto live = Live::create(1, 0);
        EXPECT_FALSE(restarts.again(out, *live));
        EXPECT_EQ(restarts.count(), 0u);
    }
}

// Runs the whole restart loop on a real runtime against a fake source. The part file lies in the
// sandbox directory, where a test can fill it beforehand and read it afterwards.
class RunWithRestarts : public ::testing::Test {
  protected:
    void SetUp() override { runtime = rt::Runtime::create(4, 2); }
    // Runs before the members are destroyed, so the runtime is shut down while the directory and
    // the host still exist.
    void TearDown() override { runtime->shutdown(); }

    RunOutcome run(std::shared_ptr<FakeSource> src, std::shared_ptr<Live> live,
                   std::optional<ResumeState> resume = std::nullopt) {
        // Shared with the completion handler: the test thread may wake and leave this function
        // while the handler is still inside set_value on a runtime thread.
        auto p = std::make_shared<std::promise<RunOutcome>>();
        auto fut = p->get_future();
        auto done = [p](std::exception_ptr e, RunOutcome o) {
            // An exception that escapes the coroutine is thrown again by fut.get(), so it fails
            // the test instead of leaving it waiting.
            if (e)
                p->set_exception(e);
            else
                p->set_value(std::move(o));
        };
        // No delay between retries keeps the tests quick.
        RunOptions opt{.retry_delay = 0s, .request_timeout = 5s, .max_retries = 3};
        asio::co_spawn(runtime->executor(),
                       engine::run_with_restarts(src, host, live, 7, opt, std::move(resume)),
                       std::move(done));
        return fut.get();
    }

    std::shared_ptr<rt::Runtime> runtime;
    // The order of these members matters: part is built from dir and host from part, and members
    // are initialised in the order they are declared.
    Sandbox dir;
    std::filesystem::path part = dir.path() / "f.bin.jorvpart";
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>(part);
};

TEST_F(RunWithRestarts, AChangedFileStartsOverFromByteZero) {
    // The stored progress belongs to an older version: the resumed run finds the file changed, and the
    // next attempt fetches the whole file anew.
    auto data = random_bytes(2 * kMiB);
    // Old bytes of the same length as the new data: any that survive the restart show up in the
    // final comparison and not as a wrong size.
    std::ofstream(part) << std::string(2 * kMiB, 'o');
    auto src = std::make_shared<FakeSource>(data);
    // Fails the first open and lets later ones through, so just the resumed run sees a change.
    src->open_fault = [](int call, std::uint64_t) -> std::optional<FetchError> {
        if (call == 0) return FetchError::changed(Failure::words("the file was modified"));
        return std::nullopt;
    };
    auto live = Live::create(4, 0);
    // The first MiB is marked complete and the second untouched. A restart that kept this table
    // would leave the first half as 'o' bytes.
    auto table =
        SegTable::from_stored(std::vector<StoredSegment>{{0, kMiB - 1, kMiB}, {kMiB, 2 * kMiB - 1, 0}});
    auto out = run(src, live, ResumeState{part, table, data.size()});
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part), data);
    // The resumed run makes no first call of its own; the one counted here belongs to the restart.
    EXPECT_EQ(src->first_calls(), 1);
    EXPECT_TRUE(has_line(*live, "Restarting from the beginning: the file was modified"));
}

TEST_F(RunWithRestarts, RefusedRangesGoOnOneConnection) {
    auto data = random_bytes(4 * kMiB);
    auto src = std::make_shared<FakeSource>(data);
    // The first body breaks off after 500,000 of 4,194,304 bytes, so the first run cannot finish
    // on it and needs a ranged request, which is refused below.
    src->body_plan = [](int call) {
        return call == 0
                   ? BodyPlan{.error_after = 500'000, .error = FetchError::transient(Failure::words("reset"))}
                   : BodyPlan{};
    };
    src->open_fault = [](int, std::uint64_t) -> std::optional<FetchError> { return FetchError::no_resume(); };
    auto live = Live::create(4, 0);
    auto out = run(src, live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part), data);
    // One call was cut short; the other is the restart's, which delivers the whole file without a
    // range.
    EXPECT_EQ(src->first_calls(), 2);
    EXPECT_TRUE(
        has_line(*live, "Restarting with a single connection: the server does not accept ranged requests"));
}

TEST_F(RunWithRestarts, ARestartStoresTheFreshTableWithTheNewValidatorsFirst) {
    // Half of version 1 is stored. The server now has version 2 of the same size: the resumed run finds
    // it changed, and the restart is cut off where the part file would be emptied (a kill, or a disk
    // that became too full). What the store then holds must never resume version 1's bytes under
    // version 2's validators.
    auto store = Store::open(dir.path() / "jorv.db");
    ASSERT_TRUE(store) << store.error();
    std::shared_ptr<Store> db = std::move(*store);
    auto data = random_bytes(2 * kMiB, 2);
    // The old bytes have the new version's length, so size alone cannot tell the versions apart.
    std::ofstream(part) << std::string(2 * kMiB, '1');
    DownloadRecord rec;
    rec.id = 1;
    rec.url = "http://fake/file";
    rec.file_name = "f.bin";
    rec.save_dir = dir.path().string();
    rec.size = data.size();
    rec.resumable = true;
    rec.etag = "\"v1\"";
    rec.temp_path = part.string();
    rec.downloaded = kMiB;
    std::vector<StoredSegment> rows{{0, kMiB - 1, kMiB}, {kMiB, 2 * kMiB - 1, 0}};
    // Puts the state an earlier run would have left into the store: version 1's validator with
    // half the bytes done.
    db->save_progress(rec, rows);

    auto src = std::make_shared<FakeSource>(data);
    src->etag = "\"v2\"";
    src->open_fault = [](int, std::uint64_t) -> std::optional<FetchError> {
        return FetchError::changed(Failure::words("the file was modified"));
    };
    auto store_host = std::make_shared<engine::StoreHost>(db, rec, 0);
    RunOptions opt{.retry_delay = 0s, .request_timeout = 5s, .max_retries = 3};
    // Stands in for the interruption: opening the part for a resume works as usual, while the
    // restart's request to empty it fails. The '1' bytes therefore stay on disk.
    opt.open_part = [](const std::filesystem::path& p, std::optional<std::uint64_t> size,
                       bool truncate) -> std::expected<std::shared_ptr<engine::PartWriter>, Failure> {
        if (truncate) return std::unexpected(Failure::words("interrupted"));
        return engine::open_part_file(p, size, truncate);
    };
    auto live = Live::create(4, 0);
    auto fut = rt::launch(*runtime, engine::run_with_restarts(src, store_host, live, rec.id, opt,
                                                              engine::resume_point(rec, rows)));
    auto out = fut.get();
    // Shows that the restart ended at the failed truncation; a completed run would prove nothing
    // about the state in between.
    ASSERT_TRUE(out.is<RunOutcome::Failed>()) << outcome_text(out);
    EXPECT_TRUE(has_line(*live, "Restarting from the beginning: the file was modified"));

    auto stored = db->load_downloads();
    ASSERT_EQ(stored.size(), 1u);
    // The new validator is stored although the part was never emptied, so the store was written
    // before the truncation was tried.
    EXPECT_EQ(stored[0].etag, "\"v2\"");
    // Either answer is sound: no resume point, or one with no byte counted as done. A table still
    // claiming the first MiB would join version 1's bytes to version 2's.
    auto again = engine::resume_point(stored[0], db->load_segments(rec.id));
    if (again) {
        EXPECT_EQ(again->table.done_total(), 0u);
    }
}
