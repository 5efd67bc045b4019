// A run's end on a fake of its mediator, with real files in a folder of its own: which state each way a
// fetch ends leaves the download in, what is saved and announced, where the finished file goes, the
// statistics' count and the download's own when-done action.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/manager/fetch_outcome.hpp"
#include "core/manager/records.hpp"
#include "core/manager/run_end.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;
namespace fs = std::filesystem;

namespace {

// Hands RunEnd::finish one run and one outcome at a time, then checks the record, the files on
// disk and the calls made to the mediator. running() files a slot with a live run and marks it
// active, end() blocks until finish is done, and expect_detached() checks the bookkeeping that the
// ordinary endings share. RunEnd and the assertions work on the same Records, held by the fake
// manager. Table tests call fresh() for each case, which replaces the manager and the RunEnd but
// leaves the folder as it is.
constexpr std::int64_t kNow = 1'780'000'000'000;

// Also serves as the path claims, because claim_unique passes the manager itself to the
// reservations as the one to ask about other records.
class FakeManager : public RunEnd::Mediator, public util::PathClaims {
  public:
    Records recs;
    Settings set;
    TestTime clock{kNow};
    bool player_open = false;
    bool stats_on = true;
    std::vector<std::uint64_t> saved, segments_cleared, handles;
    std::vector<std::string> events, failed_counts, when_done;
    int completed_counts = 0, pumps = 0, flushes = 0;

    Records& records() override { return recs; }
    Settings settings() override { return set; }
    TimeSource& time() override { return clock; }
    void save_download(const DownloadRecord& rec) override { saved.push_back(rec.id); }
    void clear_segments(std::uint64_t id) override { segments_cleared.push_back(id); }
    util::NameReservations::Reservation claim_unique(const fs::path& folder, std::string_view name,
                                                     std::uint64_t id) override {
        // Uses the real reservations, so a finished file gets its name against the actual contents
        // of the folder.
        return names.claim_unique(folder, name, *this, id);
    }
    // Each event in short: "completed <id> <shown>", "failed <id> <text>".
    void emit(CoreEvent event) override {
        // Other kinds of event are dropped, so an empty list means neither completed nor failed,
        // not that nothing was emitted.
        if (auto* c = event.get<CoreEvent::DownloadCompleted>())
            events.push_back("completed " + std::to_string(c->id) + (c->show_window ? " shown" : " quiet"));
        else if (auto* f = event.get<CoreEvent::DownloadFailed>())
            events.push_back("failed " + std::to_string(f->id) + " " + f->error.text);
    }
    bool playing(std::uint64_t) override { return player_open; }
    // Takes one entry per run handed over, which lets a test see that it happened exactly once.
    void run_ended(std::uint64_t id, std::shared_ptr<PlayHandle>) override { handles.push_back(id); }
    void begin_when_done(WhenDoneAction, bool, std::string label) override { when_done.push_back(label); }
    bool counting() override { return stats_on; }
    void count_failed(std::string_view category) override { failed_counts.emplace_back(category); }
    void count_completed() override { ++completed_counts; }
    void pump_queues() override { ++pumps; }
    void flush_ended_run() override { ++flushes; }

    // No other record contends for a path here, so a changed name comes from what lies in the
    // folder.
    bool path_taken_by_other(std::optional<std::uint64_t>, const fs::path&) const override { return false; }

  private:
    util::NameReservations names;
};

std::string contents(const fs::path& p) {
    // Binary, so the bytes are compared as they were written, without line-end conversion.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, std::string_view text) {
    // Replaces any earlier content. The stream is a temporary and closes at the end of the
    // statement, so the bytes are in the file before finish looks at it.
    std::ofstream(p, std::ios::binary) << text;
}

class RunEndTest : public ::testing::Test {
  protected:
    // Members with initialisers are set before this body runs, so the pointer stored by fresh() is
    // not overwritten by the null below.
    RunEndTest() { fresh(); }
    // A new manager and end, for the next case of a table.
    void fresh() {
        // Destroys the old RunEnd and the manager it owns. From here until the new assignment m
        // dangles, and records obtained earlier are gone for good.
        ends.reset();
        auto owned = std::make_unique<FakeManager>();
        m = owned.get();
        ends.emplace(std::move(owned));
        // These settings are fixed here and not left to their defaults; a case that needs another
        // value has to set it after fresh().
        m->set.set_server_time = false;
        m->set.mark_downloaded_files = false;
        m->set.show_complete_dialog = true;
    }
    // A download of `size` bytes named file.bin in the test's folder, running now.
    std::shared_ptr<Live> running(std::uint64_t id, std::optional<std::string> queue = std::nullopt) {
        DownloadSlot slot;
        auto& rec = slot.record;
        rec.id = id;
        rec.file_name = "file.bin";
        rec.save_dir = dir.string();
        rec.size = 400;
        // 100 of 400 bytes were kept before this run, the base against which the live count is
        // weighed when a run is paused.
        rec.downloaded = 100;
        rec.status = DownloadStatus::Downloading;
        rec.temp_path = (dir / "file.bin.jorvpart").string();
        // The run starts with a log line, by which expect_detached recognises that the log was
        // carried over to the slot.
        slot.run = Live::create(1, 0, {"an earlier line"});
        slot.run_queue = std::move(queue);
        // A second owner, taken before the slot is moved away: the run must outlive its removal
        // from the slot during finish.
        auto live = slot.run;
        recs().slots.emplace(id, std::move(slot));
        // A running download is listed here as well as in its slot, and an ending has to clear
        // both.
        recs().active.insert(id);
        return live;
    }
    fs::path part(std::string_view text = "the bytes") {
        // The same path as temp_path in running(), so a completed outcome names the file the
        // record knows as its part.
        auto p = dir / "file.bin.jorvpart";
        write(p, text);
        return p;
    }
    void end(std::uint64_t id, const std::shared_ptr<Live>& live, FetchOutcome outcome) {
        // Waits for the whole ending, so the assertions after it need no waiting of their own.
        rt::block_on(*runtime, ends->finish(id, live, std::move(outcome)));
    }
    Records& recs() { return m->recs; }
    DownloadRecord& rec(std::uint64_t id) { return recs().find(id)->record; }
    // The run left its slot and the active set, and the slot kept its log.
    void expect_detached(std::uint64_t id) {
        auto* slot = recs().find(id);
        // Ends only this helper, not the calling test, but keeps the lines below from reading
        // through a null slot.
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->run, nullptr);
        EXPECT_FALSE(slot->run_queue);
        EXPECT_FALSE(recs().active.contains(id));
        EXPECT_TRUE(recs().changed.contains(id));
        ASSERT_FALSE(slot->log.empty());
        EXPECT_NE(slot->log.front().find("an earlier line"), std::string::npos);
        // The list must hold this id alone, so the helper fits one ended run per manager.
        EXPECT_EQ(m->handles, std::vector<std::uint64_t>{id});
    }

    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(1, 2);
    jorv::tests::Sandbox box;
    // Read from the sandbox, so it must stay declared after it: members are initialised in the
    // order they are declared.
    fs::path dir = box.path();
    FakeManager* m = nullptr;
    // Declared last and so destroyed first, while the runtime and the folder still exist.
    std::optional<RunEnd> ends;
};

TEST_F(RunEndTest, EachEndingLeavesTheStateItNames) {
    // `failure` is the fetch's error; none: it was paused.
    struct Case {
        const char* what;
        std::optional<std::string> queue;
        Kind kind;
        std::uint64_t live_downloaded;
        std::optional<std::string> failure;
        std::uint64_t downloaded;
        std::uint32_t queue_failures;
        std::optional<std::string> category;
    };
    // A pause keeps the larger of the stored and the live count, limited to the size: 250 beats
    // 100, 900 is cut to 400, and 30 leaves 100. A failure adds to queue_failures only if a queue
    // started the run. Its category follows from the text for an http download, while the site
    // download is counted as site_video.
    const Case cases[] = {
        {"failed, started by hand", std::nullopt, Kind::Http, 0, "no space left on device", 100, 0,
         "disk_full"},
        {"failed in a queue", "q-1", Kind::Http, 0, "no space left on device", 100, 1, "disk_full"},
        {"a site's download failed", std::nullopt, Kind::Site, 0, "it broke", 100, 0, "site_video"},
        {"paused with more than was kept", std::nullopt, Kind::Http, 250, std::nullopt, 250, 0, std::nullopt},
        {"paused past the size", std::nullopt, Kind::Http, 900, std::nullopt, 400, 0, std::nullopt},
        {"paused with less than was kept", std::nullopt, Kind::Http, 30, std::nullopt, 100, 0, std::nullopt},
        {"paused in a queue", "q-1", Kind::Http, 250, std::nullopt, 250, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before running(), which files its slot in the current manager's records.
        fresh();
        auto live = running(1, c.queue);
        rec(1).kind = c.kind;
        live->update_progress([&c](Progress& p) { p.downloaded = c.live_downloaded; });
        FetchOutcome outcome{FetchOutcome::Paused{}};
        if (c.failure) outcome = FetchOutcome{FetchOutcome::Failed{Failure::words(*c.failure)}};
        end(1, live, outcome);

        EXPECT_EQ(rec(1).status, c.failure ? DownloadStatus::Failed : DownloadStatus::Stopped);
        // Compares two optionals: the exact text after a failure, no error at all after a pause.
        EXPECT_EQ(rec(1).error, c.failure);
        EXPECT_EQ(rec(1).downloaded, c.downloaded);
        EXPECT_EQ(rec(1).queue_failures, c.queue_failures);
        std::vector<std::string> events, counts;
        if (c.failure) events.push_back("failed 1 " + *c.failure);
        if (c.category) counts.push_back(*c.category);
        EXPECT_EQ(m->events, events);
        EXPECT_EQ(m->failed_counts, counts);
        EXPECT_EQ(m->saved, std::vector<std::uint64_t>{1});
        EXPECT_EQ(m->completed_counts, 0);
        // Segments are kept after a failure or a pause; only completed downloads have them
        // cleared.
        EXPECT_TRUE(m->segments_cleared.empty());
        // The queues are pumped after each of these endings, even when the run was started by
        // hand.
        EXPECT_EQ(m->pumps, 1);
        EXPECT_EQ(m->flushes, 1);
        expect_detached(1);
    }
}

TEST_F(RunEndTest, AFailureIsNotCountedWhileTheStatisticsAreOff) {
    m->stats_on = false;
    auto live = running(1);
    end(1, live, FetchOutcome{FetchOutcome::Failed{Failure::words("no space left on device")}});
    EXPECT_EQ(rec(1).status, DownloadStatus::Failed);
    // Only the count is skipped; the record is marked failed all the same.
    EXPECT_TRUE(m->failed_counts.empty());
}

TEST_F(RunEndTest, ACompletedFetchTakesItsNameAndIsAnnounced) {
    struct Case {
        const char* what;
        std::optional<std::string> queue;
        bool player_open;
        bool window_on;  // the settings' completion window
        bool stats_on;
        bool file_in_the_way;
        DuplicateAction duplicates;
        std::string shown;
    };
    // The window is shown only if three things agree: the setting is on, no queue started the run
    // and the player is closed. Statistics and a file in the way make no difference to it.
    const Case cases[] = {
        {"started by hand", std::nullopt, false, true, true, false, DuplicateAction::Rename, " shown"},
        {"started by a queue", "q-1", false, true, true, false, DuplicateAction::Rename, " quiet"},
        {"while the player is open", std::nullopt, true, true, true, false, DuplicateAction::Rename,
         " quiet"},
        {"with the window switched off", std::nullopt, false, false, true, false, DuplicateAction::Rename,
         " quiet"},
        {"with the statistics off", std::nullopt, false, true, false, false, DuplicateAction::Rename,
         " shown"},
        {"a file in the way, renamed", std::nullopt, false, true, true, true, DuplicateAction::Rename,
         " shown"},
        {"a file in the way, overwritten", std::nullopt, false, true, true, true, DuplicateAction::Overwrite,
         " shown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        m->set.duplicate_action = c.duplicates;
        m->player_open = c.player_open;
        m->set.show_complete_dialog = c.window_on;
        m->stats_on = c.stats_on;
        // The folder outlives fresh(), so the previous case's file.bin would otherwise be in the
        // way of this one.
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
        if (c.file_in_the_way) write(dir / "file.bin", "older");
        auto live = running(1, c.queue);
        // The completion's time is the clock's at the end, not at the start.
        m->clock.advance(std::chrono::hours(1));
        // The part is written here, after the folder was emptied. Its text is 9 bytes long, the
        // size given with it.
        end(1, live, FetchOutcome{FetchOutcome::Completed{part("the bytes"), 9}});

        const auto& r = rec(1);
        EXPECT_EQ(r.status, DownloadStatus::Completed);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.downloaded, 9u);
        // The size of 400 assumed at the start gives way to the finished file's real one.
        EXPECT_EQ(r.size, 9u);
        ASSERT_TRUE(r.completed_at);
        // The upper bound is read from the clock after the end, so the check holds even if time
        // moves on meanwhile.
        EXPECT_GE(*r.completed_at, kNow + 3'600'000);
        EXPECT_LE(*r.completed_at, m->clock.wall_ms());
        EXPECT_FALSE(r.temp_path);
        EXPECT_EQ(r.save_dir, dir.string());
        // Only a file in the way under Rename changes the name; under Overwrite the older content
        // is replaced in place.
        const bool renamed = c.file_in_the_way && c.duplicates != DuplicateAction::Overwrite;
        if (renamed) {
            // The new name itself is left open: what counts is that it differs and that the older
            // file is untouched.
            EXPECT_NE(r.file_name, "file.bin");
            EXPECT_EQ(contents(dir / "file.bin"), "older");
        } else {
            EXPECT_EQ(r.file_name, "file.bin");
        }
        EXPECT_EQ(contents(dir / r.file_name), "the bytes");
        EXPECT_FALSE(fs::exists(dir / "file.bin.jorvpart"));
        EXPECT_EQ(m->segments_cleared, std::vector<std::uint64_t>{1});
        EXPECT_EQ(m->completed_counts, c.stats_on ? 1 : 0);
        EXPECT_TRUE(m->failed_counts.empty());
        EXPECT_EQ(m->events, std::vector<std::string>{"completed 1" + c.shown});
        EXPECT_TRUE(m->when_done.empty());
        EXPECT_EQ(m->pumps, 1);
        EXPECT_EQ(m->flushes, 1);
        expect_detached(1);
    }
}

TEST_F(RunEndTest, AFileTheMediaTasksWroteStaysWhereItIs) {
    auto live = running(1);
    // Neither the record's temp_path nor its folder: name and folder are taken from the finished
    // path, and the file is not moved to file.bin.
    auto out = dir / "sub" / "video.mp4";
    // Opening a file for writing does not create its folder, so this has to come first.
    fs::create_directories(out.parent_path());
    write(out, "video");
    end(1, live, FetchOutcome{FetchOutcome::Completed{out, 5}});
    EXPECT_EQ(rec(1).status, DownloadStatus::Completed);
    EXPECT_EQ(rec(1).file_name, "video.mp4");
    EXPECT_EQ(rec(1).save_dir, out.parent_path().string());
    EXPECT_EQ(contents(out), "video");
}

TEST_F(RunEndTest, AFileThatCannotBePlacedFailsTheDownloadAndKeepsThePart) {
    auto live = running(1);
    // The folder's name is taken by a file: the move cannot make it.
    write(dir / "blocked", "");
    rec(1).save_dir = (dir / "blocked").string();
    // Set beforehand to show that a failed ending also removes the mark, so that it cannot carry
    // over to a later run.
    recs().replace_on_finish.insert(1);
    auto p = part();
    end(1, live, FetchOutcome{FetchOutcome::Completed{p, 9}});
    EXPECT_EQ(rec(1).status, DownloadStatus::Failed);
    ASSERT_TRUE(rec(1).error);
    // Only the fixed beginning is compared; the rest describes the particular error.
    EXPECT_TRUE(rec(1).error->starts_with("cannot move the finished file into place: ")) << *rec(1).error;
    ASSERT_EQ(m->events.size(), 1u);
    EXPECT_TRUE(m->events[0].starts_with("failed 1 cannot move")) << m->events[0];
    EXPECT_EQ(m->failed_counts.size(), 1u);
    EXPECT_EQ(m->completed_counts, 0);
    // The part survives, so the fetched bytes are not lost with the failed move.
    EXPECT_TRUE(fs::exists(p));
    EXPECT_FALSE(recs().replace_on_finish.contains(1));
    expect_detached(1);
}

TEST_F(RunEndTest, TheDownloadsOwnWhenDoneActionRunsOnceAndIsCleared) {
    auto live = running(1);
    // The fake only notes the request, so nothing is shut down.
    rec(1).completion.action = WhenDoneAction::Shutdown;
    rec(1).completion.force = true;
    end(1, live, FetchOutcome{FetchOutcome::Completed{part(), 9}});
    // The action is announced under the download's file name.
    EXPECT_EQ(m->when_done, std::vector<std::string>{"file.bin"});
    // Cleared once it has been handed on, so completing the same download again would not trigger
    // it a second time.
    EXPECT_EQ(rec(1).completion.action, WhenDoneAction::None);
    // The completion and the cleared action are both saved.
    EXPECT_EQ(m->saved, (std::vector<std::uint64_t>{1, 1}));
}

TEST_F(RunEndTest, ADownloadDeletedWhileItRanLeavesNoFileAndNoEvent) {
    auto live = running(1);
    // Only the slot goes; the id stays in the active set, and the run lives on through the local
    // pointer, as when a delete overtakes a fetch.
    recs().slots.erase(1);
    auto p = part();
    end(1, live, FetchOutcome{FetchOutcome::Completed{p, 9}});
    // No record is left to own the finished file, so it is removed instead of being moved into
    // place.
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(recs().active.contains(1));
    EXPECT_TRUE(m->events.empty());
    EXPECT_TRUE(m->saved.empty());
    // With the record gone the ending stops early: nothing is saved, announced or pumped.
    EXPECT_EQ(m->pumps, 0);
}

TEST_F(RunEndTest, AnOlderRunEndingLeavesTheNewRunInItsSlot) {
    auto old_run = running(1);
    auto newer = Live::create(1, 0);
    // The slot now holds another run under the same id, so the id alone does not tell which run
    // has ended.
    recs().find(1)->run = newer;
    end(1, old_run, FetchOutcome{FetchOutcome::Paused{}});
    // Compares pointers: finish may clear the slot's run only if it is the very run that was
    // handed to it.
    EXPECT_EQ(recs().find(1)->run, newer);
}

}  // namespace
