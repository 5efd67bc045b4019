// Downloads run by the manager against nginx and the fault server: completion into place, the event
// stream, resume after a restart, deletion while running, the restart rule and the run log.
#include <gtest/gtest.h>

#include <thread>

#include "core/engine/engine.hpp"
#include "core/manager/address_refresh.hpp"
#include "core/manager/queue_runner.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/ftp_servers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/small_disk.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

using jorv::tests::random_bytes;
using jorv::tests::read_file;
using jorv::tests::sha256_hex;

namespace {

// Scans the whole event list, so it can be handed to `log.wait` as a condition and asked again as
// events come in. `get` yields null for an event of another kind, which the test after the
// semicolon skips.
bool completed(const std::vector<CoreEvent>& es, std::uint64_t id) {
    for (const auto& e : es) {
        if (auto* c = e.get<CoreEvent::DownloadCompleted>(); c && c->id == id) return true;
    }
    return false;
}

// gtest builds a new fixture for each test, so no database, folder or server carries over. Members
// go in reverse order: the web server stops before the folder it serves and the environment are
// removed. The managers are locals of the tests and are gone before any of these.
class ManagerRuns : public ::testing::Test {
  protected:
    // The settings go into the store before any test starts a manager, which then finds them there
    // at its start.
    void SetUp() override { env.seed_settings(env.settings()); }

    // Serves `root`, with `extra` passed on as further server directives; the tests use it to slow
    // transfers or to turn ranges off. A second call would replace the first server, so a
    // reference got earlier must not be used after it.
    ts::Nginx& nginx(const std::string& extra = {}) {
        web.emplace(ts::Nginx::Options{.root = root.path(), .server_extra = extra});
        return *web;
    }

    ManagerEnv env;
    jorv::tests::Sandbox root;
    std::optional<ts::Nginx> web;
};

TEST_F(ManagerRuns, CompletesIntoPlaceWithItsEvents) {
    // At 1 MiB/s for each connection, 3 MiB take about three seconds on one. That leaves time for
    // an event showing a part of the bytes, which the progress check below needs.
    auto data = random_bytes(3 * 1'048'576, 1);
    ts::write_file(root.path() / "file.bin", data);
    auto& w = nginx("limit_rate 1m;");
    env.seed(env.download(1, w.url("/file.bin"), "file.bin"));
    auto m = env.start();
    // The log is attached before the start, so that the counts below cover the run from its first
    // event.
    EventLog log(m.take_events());
    m.inner()->start({1});
    // The completion event can come before the last writes to the store, so this wait alone is not
    // enough to check the stored rows.
    ASSERT_TRUE(log.wait([](const auto& es) { return completed(es, 1); }));
    // The flushes after the end: the stored row, its pieces gone, and the end of the activity announced.
    EXPECT_TRUE(eventually([&] {
        auto stored = m.inner()->store().load_downloads();
        return stored.size() == 1 && stored[0].status == DownloadStatus::Completed &&
               m.inner()->store().load_segments(1).empty() && log.all<CoreEvent::ActiveChanged>().size() >= 2;
    }));

    auto rec = m.inner()->record(1);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, DownloadStatus::Completed);
    EXPECT_EQ(rec->downloaded, data.size());
    EXPECT_FALSE(rec->temp_path);
    EXPECT_EQ(read_file(fs::path(rec->save_dir) / rec->file_name), data);
    EXPECT_FALSE(fs::exists(fs::path(rec->save_dir) / "file.bin.jorvpart"));
    EXPECT_TRUE(m.inner()->store().load_segments(1).empty());
    auto stored = m.inner()->store().load_downloads();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, DownloadStatus::Completed);

    auto started = log.all<CoreEvent::DownloadStarted>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].show_progress);
    // One snapshot of the running download with a byte count strictly between 0 and the full size
    // is enough. How many such snapshots come depends on timing and is not checked.
    bool progress = false;
    for (const auto& c : log.all<CoreEvent::DownloadsChanged>()) {
        for (const auto& i : c.items) {
            if (i.id == 1 && i.status == DownloadStatus::Downloading && i.downloaded > 0 &&
                i.downloaded < data.size()) {
                progress = true;
            }
        }
    }
    EXPECT_TRUE(progress);
    auto done = log.all<CoreEvent::DownloadCompleted>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].show_window);
    auto active = log.all<CoreEvent::ActiveChanged>();
    // Exactly two: one as the only download begins and one as it ends. A repeat of the same state
    // in between would fail here.
    ASSERT_EQ(active.size(), 2u);
    EXPECT_TRUE(active[0].active);
    EXPECT_FALSE(active[1].active);
    EXPECT_TRUE(log.all<CoreEvent::DownloadFailed>().empty());

    // A second start of a completed download does nothing.
    m.inner()->start({1});
    // There is no event to wait for when nothing is expected, so the test gives a wrong second
    // start 300 ms to show itself and then counts again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.all<CoreEvent::DownloadStarted>().size(), 1u);
}

TEST_F(ManagerRuns, OneActionsStartsAreOneBatchAndEachOtherStartIsItsOwn) {
    // 1 MiB at 16 KiB/s is 64 seconds on one connection, so the downloads are still running while
    // their batches are read.
    ts::write_file(root.path() / "slow.bin", random_bytes(1'048'576, 3));
    auto& w = nginx("limit_rate 16k;");
    for (std::uint64_t id = 1; id <= 5; ++id)
        env.seed(env.download(id, w.url("/slow.bin"), "slow-" + std::to_string(id) + ".bin"));
    auto m = env.start();
    EventLog log(m.take_events());
    // The second of the three is running already: the batch is the two that start.
    m.inner()->start({2});
    m.inner()->start({1, 2, 3});
    m.inner()->start({4});
    m.inner()->start({5});
    ASSERT_TRUE(log.wait([](const auto& es) {
        std::size_t n = 0;
        // `is` gives a bool that adds 0 or 1 to the count. The `template` keyword is needed
        // because the type of `e` depends on the lambda's `auto` parameter.
        for (const auto& e : es) n += e.template is<CoreEvent::DownloadStarted>();
        return n == 5;
    }));
    // Looking up an id that had no event would give 0, the same value as a start without a batch.
    // The wait for five starts therefore has to come first.
    std::map<std::uint64_t, std::uint64_t> batch;
    for (const auto& s : log.all<CoreEvent::DownloadStarted>()) batch[s.id] = s.batch;
    EXPECT_EQ(batch[2], 0u);
    // The batch number itself is not fixed: it only has to differ from 0 and be the same for 1 and
    // 3, the two downloads that the call for three really started.
    EXPECT_NE(batch[1], 0u);
    EXPECT_EQ(batch[3], batch[1]);
    EXPECT_EQ(batch[4], 0u);
    EXPECT_EQ(batch[5], 0u);
    // Asking for one member gives the whole batch, itself included.
    EXPECT_EQ(m.inner()->batch_of(3), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(m.inner()->batch_of(4).empty());
    using Place = std::pair<std::uint64_t, std::uint64_t>;
    // Position and count within the batch, with (0, 0) standing for no batch. Positions count from
    // 1 over the downloads that started: 3 was third in the request, but 2 was already running, so
    // its place is (2, 2).
    auto place = [&](std::uint64_t id) {
        auto b = m.inner()->detail(id)->batch;
        return b ? Place(b->position, b->count) : Place(0, 0);
    };
    EXPECT_EQ(place(1), Place(1, 2));
    EXPECT_EQ(place(3), Place(2, 2));
    EXPECT_EQ(place(4), Place(0, 0));
    m.inner()->pause({1, 2, 3, 4, 5});
}

TEST_F(ManagerRuns, ExistingFileIsKeptAndTheNewOneNumbered) {
    auto data = random_bytes(300'000, 2);
    ts::write_file(root.path() / "movie.mkv", data);
    auto& w = nginx();
    // Same name, different folder: the served file lies under `root`, the older one in the
    // download folder where the new one is to go. The different contents show below that neither
    // replaced the other.
    ts::write_file(env.downloads / "movie.mkv", "older");
    env.seed(env.download(1, w.url("/movie.mkv"), "movie.mkv"));
    auto m = env.start();
    EventLog log(m.take_events());
    m.inner()->start({1});
    ASSERT_TRUE(log.wait([](const auto& es) { return completed(es, 1); }));
    auto rec = m.inner()->record(1);
    EXPECT_EQ(rec->file_name, "movie (1).mkv");
    EXPECT_EQ(read_file(env.downloads / "movie.mkv"), "older");
    EXPECT_EQ(read_file(env.downloads / "movie (1).mkv"), data);
}

// A server that takes no ranges: each new run starts over, truncating and reusing its own part file, and
// the file keeps the name the user saw.
TEST_F(ManagerRuns, AStartOverKeepsTheNameAndLeavesNoPartFile) {
    // 2 MiB at 400 KiB/s take about five seconds, and the 300,000 bytes waited for below are there
    // in under one. Both interruptions thus fall in the middle of the transfer.
    auto data = random_bytes(2 * 1'048'576, 5);
    ts::write_file(root.path() / "f1.bin", data);
    auto& w = nginx("max_ranges 0; limit_rate 400k;");
    env.seed(env.download(1, w.url("/f1.bin"), "f1.bin"));
    // Waits until the only download has passed 300,000 bytes, so that there is a part file worth
    // starting over. The test for an empty list guards the index.
    auto some = [](Manager& m) {
        return eventually([&] {
            auto l = m.inner()->list();
            return !l.empty() && l[0].downloaded > 300'000;
        });
    };
    {
        // Stopped by the user, then by the program's end.
        auto m = env.start();
        m.inner()->start({1});
        ASSERT_TRUE(some(m));
        m.inner()->pause({1});
        // The pause takes effect later than the call. Starting again before the status is Stopped
        // could meet the old run and be dropped.
        ASSERT_TRUE(eventually([&] { return m.inner()->list()[0].status == DownloadStatus::Stopped; }));
        m.inner()->start({1});
        ASSERT_TRUE(some(m));
        // Closes the manager in mid-transfer without a pause, the second way a run can end. The
        // block then ends before another manager opens the same data.
        m.close();
    }
    auto m = env.start();
    EventLog log(m.take_events());
    m.inner()->start({1});
    ASSERT_TRUE(log.wait([](const auto& es) { return completed(es, 1); }, 60s));
    auto rec = m.inner()->record(1);
    EXPECT_EQ(rec->file_name, "f1.bin");
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "f1.bin")), sha256_hex(data));
    EXPECT_FALSE(fs::exists(env.downloads / "f1.bin.jorvpart"));
    // A numbered file would mean that a new run had taken the name as held by the leavings of an
    // earlier one.
    EXPECT_FALSE(fs::exists(env.downloads / "f1 (1).bin"));
}

// A start made the moment the list shows a paused download as stopped starts it: the run has left its slot
// by then, so the start is not taken for one of a download still running and dropped.
TEST_F(ManagerRuns, AStartTheMomentAPauseShowsIsNeverLost) {
    // Large and slow enough that the rounds end by the pause. A download that completed would
    // never show Stopped, and the wait for it would run out.
    ts::write_file(root.path() / "f1.bin", random_bytes(16 * 1'048'576, 7));
    auto& w = nginx("limit_rate 1m;");
    env.seed(env.download(1, w.url("/f1.bin"), "f1.bin"));
    auto m = env.start();
    auto status = [&] { return m.inner()->record(1)->status; };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(m.inner()->start({1}));
        // The start must show in the record by the time the call returns. Otherwise the loop below
        // could see the old Stopped and end before the pause had done anything.
        ASSERT_NE(status(), DownloadStatus::Stopped);
        m.inner()->pause({1});
        // Yields instead of sleeping between looks, so that the next start falls as close as
        // possible to the moment Stopped first shows. The deadline keeps a lost pause from hanging
        // the test.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (status() != DownloadStatus::Stopped) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::yield();
        }
        ASSERT_TRUE(m.inner()->start({1}));
        EXPECT_NE(status(), DownloadStatus::Stopped) << "the start was dropped";
        m.inner()->pause({1});
        // Each round has to leave the download stopped, since the next one begins with a start
        // that must be accepted.
        ASSERT_TRUE(eventually([&] { return status() == DownloadStatus::Stopped; }));
    }
    m.close();
}

TEST_F(ManagerRuns, ResumesAfterARestartFromItsSavedSegments) {
    // Two connections at 300 KiB/s each need about five seconds for 3 MiB. The 700,000 bytes
    // waited for are there after little more than one, so the shutdown comes well before the end.
    auto data = random_bytes(3 * 1'048'576, 3);
    ts::write_file(root.path() / "big.bin", data);
    auto& w = nginx("limit_rate 300k;");
    auto rec = env.download(1, w.url("/big.bin"), "big.bin");
    rec.max_connections = 2;
    env.seed(rec);
    {
        auto m = env.start();
        m.inner()->start({1});
        ASSERT_TRUE(eventually([&] {
            auto l = m.inner()->list();
            return !l.empty() && l[0].downloaded > 700'000;
        }));
        // This call comes before the close and leaves the note of what was running, which the
        // store is checked for below. The next manager picks the download up from that note.
        m.inner()->shutdown_for_restart();
        m.close();
    }
    // The store is opened directly between the two managers, to see what is really on disk and not
    // what a manager holds in memory.
    std::uint64_t saved = 0;
    env.with_store([&](Store& s) {
        EXPECT_EQ(s.get_kv("restart_resume"), "{\"downloads\":[1],\"queues\":[]}");
        auto rows = s.load_segments(1);
        EXPECT_FALSE(rows.empty());
        for (const auto& r : rows) saved += r.downloaded;
        auto recs = s.load_downloads();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].status, DownloadStatus::Stopped);
    });
    // The bound lies 200,000 bytes below what the list had shown: the saved segments may trail the
    // live count, but most of the progress has to be there.
    EXPECT_GT(saved, 500'000u);

    // Nobody calls `start` on this manager: the download has to go on by itself because of the
    // note in `restart_resume`. The note must then be empty, or a later start would resume the
    // download once more.
    auto m = env.start();
    EventLog log(m.take_events());
    ASSERT_TRUE(log.wait([](const auto& es) { return completed(es, 1); }, 60s));
    auto done = m.inner()->record(1);
    EXPECT_EQ(sha256_hex(read_file(fs::path(done->save_dir) / done->file_name)), sha256_hex(data));
    EXPECT_EQ(m.inner()->store().get_kv("restart_resume"), "{\"downloads\":[],\"queues\":[]}");
    auto detail = m.inner()->detail(1);
    ASSERT_TRUE(detail);
    // The right hash alone would also come from a download begun anew, so the run log has to show
    // that this one resumed.
    EXPECT_TRUE(std::any_of(detail->log.begin(), detail->log.end(),
                            [](const std::string& l) { return l.find("Resuming:") != std::string::npos; }));
}

TEST_F(ManagerRuns, DeletingARunningDownloadLeavesNothingBehind) {
    auto data = random_bytes(2 * 1'048'576, 4);
    ts::write_file(root.path() / "slow.bin", data);
    auto& w = nginx("limit_rate 100k;");
    env.seed(env.download(1, w.url("/slow.bin"), "slow.bin"));
    // The password is kept under "download:" and the id, outside the download's row, so deleting
    // the row alone would leave it behind.
    env.secrets->set("download:1", "pw");
    Queue own;
    own.id = "q-0000000a";
    own.name = "Own";
    own.items = {1};
    env.with_store([&](Store& s) { s.save_queues(std::vector<Queue>{own}); });
    auto m = env.start();
    EventLog log(m.take_events());
    m.inner()->start({1});
    // The path is noted while the run is going, since the record that holds it goes away with the
    // deletion.
    std::optional<std::string> part;
    ASSERT_TRUE(eventually([&] {
        auto r = m.inner()->record(1);
        if (r && r->temp_path && fs::exists(*r->temp_path) && r->downloaded > 0) part = r->temp_path;
        return part.has_value();
    }));
    // Id 99 does not exist and must not keep 1 from being deleted. The second argument is false,
    // yet the part file of the unfinished download still has to go.
    m.inner()->delete_downloads({1, 99}, false);
    ASSERT_TRUE(eventually([&] { return m.inner()->active_count() == 0; }));
    // The rest of the deletion follows the end of the run: the part file, the rows, the secret, the queue.
    EXPECT_TRUE(eventually([&] {
        auto active = log.all<CoreEvent::ActiveChanged>();
        bool announced = false;
        for (const auto& c : log.all<CoreEvent::DownloadsChanged>())
            announced = announced || std::count(c.removed.begin(), c.removed.end(), 1u) > 0;
        return announced && !fs::exists(*part) && m.inner()->store().load_downloads().empty() &&
               m.inner()->store().load_segments(1).empty() && !env.secrets->get("download:1") &&
               m.inner()->queues().list()[2].items.empty() && !active.empty() && !active.back().active;
    }));
    // The same conditions again, one by one: if the wait above ran out, these lines tell which of
    // them was not met.
    EXPECT_FALSE(fs::exists(*part));
    EXPECT_TRUE(m.inner()->store().load_downloads().empty());
    EXPECT_TRUE(m.inner()->store().load_segments(1).empty());
    EXPECT_FALSE(env.secrets->get("download:1"));
    // Entry 2 is taken to be the queue seeded above. If the number of queues before it changed,
    // this would look at another one.
    EXPECT_TRUE(m.inner()->queues().list()[2].items.empty());
    EXPECT_TRUE(log.all<CoreEvent::DownloadFailed>().empty());
    // Counts the mentions of id 1 over all change events: its removal must be announced once, not
    // again with a later flush.
    std::size_t removed = 0;
    for (const auto& c : log.all<CoreEvent::DownloadsChanged>())
        removed += std::count(c.removed.begin(), c.removed.end(), 1u);
    EXPECT_EQ(removed, 1u);
    auto active = log.all<CoreEvent::ActiveChanged>();
    ASSERT_FALSE(active.empty());
    EXPECT_FALSE(active.back().active);
}

TEST_F(ManagerRuns, DeleteCompletedKeepsFilesAndRefreshArmsTheAddress) {
    auto data = random_bytes(100'000, 5);
    ts::write_file(root.path() / "done.bin", data);
    auto& w = nginx();
    env.seed(env.download(1, w.url("/done.bin"), "done.bin"));
    // This download is never started; it stays unfinished, so `delete_completed` has to leave it,
    // and it serves for the refresh below. Its page address is what the refresh hands back.
    auto other = env.download(2, w.url("/missing.bin"), "missing.bin");
    other.page_url = "https://example.test/page";
    env.seed(other);
    auto m = env.start();
    EventLog log(m.take_events());
    m.inner()->start({1});
    ASSERT_TRUE(log.wait([](const auto& es) { return completed(es, 1); }));
    EXPECT_EQ(m.inner()->delete_completed(), 1u);
    EXPECT_EQ(m.inner()->delete_completed(), 0u);
    EXPECT_TRUE(fs::exists(env.downloads / "done.bin"));
    ASSERT_EQ(m.inner()->list().size(), 1u);

    auto page = m.inner()->address_refresh().ask(2);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, "https://example.test/page");
    auto armed = m.inner()->address_refresh().waiting();
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->first, 2u);
    // The `OpenUrl` event is read right after this wait, so the test relies on it being in the log
    // by the time the toast is.
    ASSERT_TRUE(log.wait_count<CoreEvent::Toast>(1));
    EXPECT_EQ(log.all<CoreEvent::OpenUrl>().at(0).url, "https://example.test/page");
    EXPECT_EQ(
        log.all<CoreEvent::Toast>().at(0).message,
        "Click the download link again in your browser: Jorv will take the new address for this download.");
    EXPECT_EQ(m.inner()->address_refresh().ask(7).error(), "no such download");
}

// A download that cannot be resumed fails on a full disk: its run takes the part file with it, and every
// view and the stored row then say nothing is kept, so the next start is a fresh one rather than a resume
// of bytes now gone.
TEST_F(ManagerRuns, AFailureThatRemovesThePartLeavesNothingDownloaded) {
    // Only the folder for this download lies on the small disk: 6 MiB cannot fit into 2 MiB, while
    // the database keeps its room and can record the failure.
    jorv::tests::SmallDisk disk(env.downloads / "small", 2 * 1'048'576);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    ts::write_file(root.path() / "once.bin", random_bytes(6 * 1'048'576, 9));
    // Filtered, the answer tells neither its size nor ranges; slow, a checkpoint stores bytes first.
    auto& w = nginx("max_ranges 0; limit_rate 400k; sub_filter_types *; sub_filter 'jorv' 'jorv';");
    auto rec = env.download(1, w.url("/once.bin"), "once.bin");
    rec.save_dir = (env.downloads / "small").string();
    env.seed(rec);
    auto m = env.start();
    EventLog log(m.take_events());
    m.inner()->start({1});
    // Noted during the run, because the record must have no part path once the run has failed.
    std::optional<std::string> part;
    ASSERT_TRUE(eventually(
        [&] {
            auto r = m.inner()->record(1);
            if (r && r->temp_path && r->downloaded > 0) part = r->temp_path;
            return part.has_value();
        },
        30s));
    ASSERT_TRUE(log.wait_count<CoreEvent::DownloadFailed>(1, 60s));
    // The failure event may come before the run has left the manager, so the file and the views
    // are looked at only when nothing is active.
    ASSERT_TRUE(eventually([&] { return m.inner()->active_count() == 0; }));
    EXPECT_FALSE(fs::exists(*part));
    auto ended = m.inner()->record(1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, DownloadStatus::Failed);
    // The record, the list, the detail and the stored row are each checked, since one with an old
    // count would promise bytes that are gone.
    EXPECT_EQ(ended->downloaded, 0u);
    EXPECT_EQ(ended->temp_path, std::nullopt);
    auto listed = m.inner()->list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].downloaded, 0u);
    auto detail = m.inner()->detail(1);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->info.downloaded, 0u);
    EXPECT_TRUE(detail->segments.empty());
    auto stored = m.inner()->store().load_downloads();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].downloaded, 0u);
    EXPECT_EQ(stored[0].temp_path, std::nullopt);
    EXPECT_TRUE(m.inner()->store().load_segments(1).empty());
}

TEST_F(ManagerRuns, ChangingFileRestartsThreeTimesThenFailsAndTheNextRunKeepsTheLog) {
    ts::FaultServer server;
    ts::Route route;
    // Version 0 has 600,000 bytes and the tag "v0", version 1 has 601,000 and "v1", and so on.
    // Size and tag both change, so what was fetched of one version cannot be continued with the
    // next.
    for (int i = 0; i < 40; ++i) {
        // Each answer a new file of another size: a stale If-Range gets the whole new file.
        route.versions.push_back(
            ts::FileVersion{random_bytes(600'000 + 1000 * i, 100 + i), "\"v" + std::to_string(i) + "\"", {}});
    }
    // Less than the smallest version, so no single answer brings a whole file and the download has
    // to ask again, meeting a changed file.
    route.close_after = 200'000;
    server.route("/changing", route);
    env.seed(env.download(1, server.url("/changing"), "changing.bin"));
    auto m = env.start();
    EventLog log(m.take_events());
    m.inner()->start({1});
    ASSERT_TRUE(log.wait_count<CoreEvent::DownloadFailed>(1, 60s));
    auto rec = m.inner()->record(1);
    EXPECT_EQ(rec->status, DownloadStatus::Failed);
    auto lines = m.inner()->detail(1)->log;
    // Keeps only the matching prefixes, in the order of the log. The reasons after them and the
    // other lines may vary without breaking the comparison.
    std::vector<std::string> restarts;
    for (const auto& l : lines) {
        for (const char* p :
             {"Restarting from the beginning: ", "Restarting with a single connection: ", "Failed: "}) {
            if (l.find(p) != std::string::npos) restarts.push_back(p);
        }
    }
    // Three changes are answered with a restart, the second of them with a single connection; the
    // next one ends the run.
    const std::vector<std::string> expected{
        "Restarting from the beginning: ", "Restarting with a single connection: ",
        "Restarting from the beginning: ", "Failed: "};
    EXPECT_EQ(restarts, expected);
    EXPECT_EQ(log.all<CoreEvent::DownloadFailed>()[0].error.text, *rec->error);

    // The next run's log starts with the last run's lines and a separator.
    auto first_run = lines;
    m.inner()->start({1});
    ASSERT_TRUE(eventually(
        [&] {
            auto r = m.inner()->record(1);
            return r && r->status != DownloadStatus::Connecting && r->status != DownloadStatus::Downloading &&
                   m.inner()->active_count() == 0;
        },
        60s));
    auto second = m.inner()->detail(1)->log;
    // Has to hold before the two lines below: they read `second` over the full length of the first
    // log and one entry beyond it.
    ASSERT_GT(second.size(), first_run.size());
    EXPECT_TRUE(std::equal(first_run.begin(), first_run.end(), second.begin()));
    EXPECT_EQ(second[first_run.size()], "\u2014");
}

TEST_F(ManagerRuns, FtpDownloadsWithAndWithoutALogin) {
    jorv::tests::Sandbox ftp_root;
    auto data = random_bytes(700'000, 6);
    // Each file lies in only one of the two roots, so a download using the wrong login would not
    // find its file.
    ts::write_file(ftp_root.path() / "pub" / "anon.bin", data);
    ts::write_file(ftp_root.path() / "home" / "mine.bin", data);
    ts::Vsftpd ftp({.anon_root = ftp_root.path() / "pub",
                    .user = "jorv",
                    .password = "pw",
                    .user_root = ftp_root.path() / "home"});
    auto anon = env.download(1, ftp.url("/anon.bin"), "anon.bin");
    anon.kind = Kind::Ftp;
    env.seed(anon);
    auto mine = env.download(2, ftp.url("/mine.bin"), "mine.bin");
    // The record carries only the user name; the password comes from the secrets, under the id of
    // the download.
    mine.user = "jorv";
    env.seed(mine);
    env.secrets->set("download:2", "pw");
    auto m = env.start();
    EventLog log(m.take_events());
    m.inner()->start({1, 2});
    // gtest evaluates the streamed text only if the wait fails, and the condition in it avoids
    // reading an error that is not set.
    ASSERT_TRUE(log.wait([](const auto& es) { return completed(es, 1) && completed(es, 2); }, 60s))
        << (m.inner()->record(2)->error ? *m.inner()->record(2)->error : "");
    EXPECT_EQ(read_file(env.downloads / "anon.bin"), data);
    EXPECT_EQ(read_file(env.downloads / "mine.bin"), data);
}

TEST(ManagerNaming, FirstResponseNamesCategoriesAndFreePaths) {
    ManagerEnv env;
    auto settings = env.settings();
    settings.categories = settings::default_categories(env.downloads.string(), true);
    // With Overwrite set, the fourth case can get a number only because another download holds the
    // name, not because of the setting.
    settings.duplicate_action = DuplicateAction::Overwrite;
    env.seed_settings(settings);
    // An unknown id gives an empty string, so a mistyped category would show up as a wrong folder
    // in the comparisons below.
    auto folder_of = [&](std::string_view id) {
        for (const auto& c : settings.categories) {
            if (c.id == id) return c.save_dir;
        }
        return std::string();
    };
    ts::FaultServer server;
    // The address ends in "get" while the header offers "report.pdf", so the final name tells
    // which of the two was used.
    server.route(
        "/get", ts::Route{.content = "pdf bytes",
                          .extra_headers = {{"Content-Disposition", "attachment; filename=\"report.pdf\""}}});
    server.route("/movie.mkv", ts::Route{.content = "new movie"});

    // The fields up to `locked` are what is seeded; the `want_` fields are what record and disk
    // must show after the run.
    const struct {
        std::uint64_t id;
        std::string url;
        std::string name;
        std::string folder;
        bool locked;
        std::string want_name;
        std::string want_category;
        std::string want_folder;
    } cases[] = {
        // In its category's folder: follows the name into the category that fits it, folder included.
        {1, server.url("/get"), "get", folder_of("general"), false, "report.pdf", "documents",
         folder_of("documents")},
        // A folder the user chose stays, and so does the category.
        {2, server.url("/get"), "get", (env.dir.path() / "mine").string(), false, "report.pdf", "general",
         (env.dir.path() / "mine").string()},
        // A locked name stays whatever the server offers.
        {3, server.url("/get"), "kept.bin", folder_of("general"), true, "kept.bin", "general",
         folder_of("general")},
        // Another unfinished download holds movie.mkv there: numbered even with "overwrite".
        {4, server.url("/movie.mkv"), "movie.mkv", folder_of("video"), false, "movie (1).mkv", "video",
         folder_of("video")},
    };
    for (const auto& c : cases) {
        auto r = env.download(c.id, c.url, c.name);
        r.save_dir = c.folder;
        r.category = c.id == 4 ? "video" : "general";
        r.name_locked = c.locked;
        env.seed(r);
    }
    // Never started, so its address is not contacted and no movie.mkv exists on disk. Its record
    // alone claims the name in the video folder, which makes case 4 take "movie (1).mkv".
    auto holder = env.download(9, "http://127.0.0.1:1/movie.mkv", "movie.mkv");
    holder.save_dir = folder_of("video");
    env.seed(holder);

    auto m = env.start();
    EventLog log(m.take_events());
    // Cases 1 and 2 both end as "report.pdf" in the same batch, but in different folders, so
    // neither needs a number.
    m.inner()->start({1, 2, 3, 4});
    ASSERT_TRUE(log.wait([&](const auto& es) {
        for (const auto& c : cases) {
            if (!completed(es, c.id)) return false;
        }
        return true;
    }));
    for (const auto& c : cases) {
        auto r = m.inner()->record(c.id);
        EXPECT_EQ(r->file_name, c.want_name) << c.id;
        EXPECT_EQ(r->category, c.want_category) << c.id;
        EXPECT_EQ(r->save_dir, c.want_folder) << c.id;
        // The record could name a place the file never reached, so the disk is checked as well.
        EXPECT_TRUE(fs::exists(fs::path(c.want_folder) / c.want_name)) << c.id;
    }
}

}  // namespace
