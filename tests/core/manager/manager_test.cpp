// Starting and closing the manager on a real store: the lock file, what the store's records become,
// the settings kept aside, the change flush and the event channel.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/manager/queue_runner.hpp"
#include "tests/core/manager/manager_env.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;

namespace {

// Nothing is read until all 10000 sends are done, so the channel has to queue the whole run
// without blocking or dropping, and the ids show that it hands events back in the order they were
// sent.
TEST(EventChannel, SendNeverFailsAndDropsOnceTheReceiverIsGone) {
    auto [tx, rx] = event_channel();
    for (int i = 0; i < 10000; ++i) tx.send(CoreEvent{CoreEvent::PlayReady{static_cast<std::uint64_t>(i)}});
    for (int i = 0; i < 10000; ++i) {
        auto e = rx.try_recv();
        ASSERT_TRUE(e && e->is<CoreEvent::PlayReady>());
        EXPECT_EQ(e->get<CoreEvent::PlayReady>()->id, static_cast<std::uint64_t>(i));
    }
    { auto gone = std::move(rx); }
    tx.send(CoreEvent{CoreEvent::Quit{}});  // dropped, no error

    // A fresh pair is needed because the first receiver has been moved away and destroyed. Here
    // the sender goes instead, and recv() has to return empty rather than wait for an event that
    // can no longer come.
    auto [tx2, rx2] = event_channel();
    { auto gone = std::move(tx2); }
    EXPECT_FALSE(rx2.recv().has_value());  // every sender gone: the receiver ends
}

TEST(EventChannel, AWakeEndsAWaitFromAnotherThreadAndLeavesTheEventsQueued) {
    auto [tx, rx] = event_channel();
    // Filled beforehand with a Quit event, so an empty value after the join proves that recv_for
    // returned and its result was assigned.
    std::optional<CoreEvent> got{CoreEvent{CoreEvent::Quit{}}};
    // The thread may reach its wait before or after the wake below. Both orders must end the wait,
    // which is why nothing synchronises the two. A lost wake would show as a join that blocks for
    // the full ten minutes.
    std::thread waiter([&] { got = rx.recv_for(std::chrono::minutes(10)); });
    rx.wake();
    waiter.join();
    EXPECT_FALSE(got.has_value()) << "the wait ended without an event";
    tx.send(CoreEvent{CoreEvent::PlayReady{7}});
    rx.wake();  // before the wait: that wait ends at once, and the event stays for the next read
    EXPECT_FALSE(rx.recv_for(std::chrono::minutes(10)).has_value());
    // The wait above used up the wake, so this read sees the queued event. A zero timeout is
    // enough because the event is already there.
    auto e = rx.recv_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(e && e->is<CoreEvent::PlayReady>());
}

// Two managers are opened on the same options while the first is still alive. The refusal has to
// be recognisable through already_running() and must leave the running manager's list as it was.
TEST(ManagerStart, SecondStartIsRefusedAndTheFirstGoesOn) {
    ManagerEnv env;
    env.seed(env.download(3, "http://127.0.0.1:1/a", "a.bin"));
    auto first = env.start();
    auto second = Manager::create(env.options());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().already_running());
    EXPECT_EQ(second.error().text, "Jorv is already running");
    ASSERT_EQ(first.inner()->list().size(), 1u);
    EXPECT_EQ(first.inner()->list()[0].id, 3u);

    struct stat st {};
    ASSERT_EQ(::stat((env.data / "jorv.lock").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Closed, the folder can be taken again in the same process.
    first.close();
    // This works only after first.close(). The same call with the same options was refused above
    // while the first manager was open.
    auto again = Manager::create(env.options());
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->inner()->list().size(), 1u);
}

TEST(ManagerStart, CreatesItsFolderForTheUserOnly) {
    ManagerEnv env;
    // The test creates neither "a" nor "b", so the start has to make the whole chain of folders.
    // The permission check below looks at the last one, the data folder itself.
    env.data = env.dir.path() / "a" / "b" / "data";
    auto m = env.start();
    struct stat st {};
    ASSERT_EQ(::stat(env.data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ManagerStart, InterruptedDownloadsLoadStoppedOthersKeepTheirStatus) {
    ManagerEnv env;
    // Pairs of stored and expected status. The states that mean work was waiting or under way come
    // back as Stopped, because no transfer is running right after a start. Completed and Failed
    // are final and must survive unchanged.
    const std::pair<DownloadStatus, DownloadStatus> cases[] = {
        {DownloadStatus::Stopped, DownloadStatus::Stopped},
        {DownloadStatus::Queued, DownloadStatus::Stopped},
        {DownloadStatus::Connecting, DownloadStatus::Stopped},
        {DownloadStatus::Downloading, DownloadStatus::Stopped},
        {DownloadStatus::Processing, DownloadStatus::Stopped},
        {DownloadStatus::Completed, DownloadStatus::Completed},
        {DownloadStatus::Failed, DownloadStatus::Failed},
    };
    std::uint64_t id = 1;
    // Ids are given out in table order from 1, so the second loop can start again at 1 and find
    // the record for each pair. The id is also part of the file name, which keeps the names
    // distinct.
    for (auto [stored, _] : cases) {
        auto r = env.download(id, "http://127.0.0.1:1/x", "x" + std::to_string(id));
        ++id;
        r.status = stored;
        env.seed(r);
    }
    auto m = env.start();
    id = 1;
    for (auto [stored, loaded] : cases) {
        auto r = m.inner()->record(id++);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, loaded) << "stored as " << static_cast<int>(stored);
    }
}

// The next id has to come from the ids in the table, not from the records that could be parsed.
// With row 7 readable and row 41 not, the list has one entry but the next id is 41 + 1 = 42.
// Counting from the list would give 8 and later run into the unreadable row.
TEST(ManagerStart, NextIdCountsRowsThatCannotBeRead) {
    {
        ManagerEnv env;
        auto m = env.start();
        EXPECT_EQ(m.inner()->next_id(), 1u);  // empty store
    }
    ManagerEnv env;
    env.seed(env.download(7, "http://127.0.0.1:1/x", "x"));
    env.with_store([](Store&) {});
    // A row the store cannot read still holds its id.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((env.data / "jorv.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO downloads (id, data) VALUES (41, 'not json')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    auto m = env.start();
    EXPECT_EQ(m.inner()->list().size(), 1u);
    EXPECT_EQ(m.inner()->next_id(), 42u);
}

// The list is read beside the check: a file whose download rows read well while another of its tables is
// damaged still fails, and the engine's list is its backup's, none of the rows read from the file.
TEST(ManagerStart, ADamagedDatabaseLoadsItsBackupsListAndNoneOfItsOwnRows) {
    ManagerEnv env;
    for (std::uint64_t id : {1, 2})
        env.seed(env.download(id, "http://127.0.0.1:1/a", "a" + std::to_string(id)));
    // The backup is taken while the store holds only downloads 1 and 2. Rows 3 to 400 are saved
    // afterwards, so any of them in the loaded list would have come from the damaged file.
    env.with_store([](Store& s) { s.daily_backup(); });
    env.with_store([&env](Store& s) {
        for (std::uint64_t id = 3; id <= 400; ++id)
            s.save_download(env.download(id, "http://127.0.0.1:1/b", "b" + std::to_string(id)));
        s.set_kv("window", std::string(3000, 'w'));
    });
    const auto db_path = env.data / "jorv.db";
    std::int64_t page = 0, page_size = 0;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // SQLite keeps the number of a table's root page in sqlite_master. Together with the page
        // size it tells where the kv table begins in the file.
        for (auto [sql, out] : {std::pair{"SELECT rootpage FROM sqlite_master WHERE name = 'kv'", &page},
                                std::pair{"PRAGMA page_size", &page_size}}) {
            ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            *out = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
    }
    {
        std::fstream f(db_path, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers its pages from 1, so page n starts at (n - 1) * page_size. With 4096-byte
        // pages, page 3 would start at byte 8192.
        f.seekp((page - 1) * page_size);
        // Exactly one page is overwritten, the root of kv, and opening for both reading and
        // writing keeps the rest of the file. The download rows live in another table's pages and
        // stay readable, which is the case this test needs.
        f << std::string(static_cast<std::size_t>(page_size), '\xa5');
    }

    auto m = env.start();
    std::vector<std::uint64_t> ids;
    for (const auto& d : m.inner()->list()) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
    // The damaged file must be kept under a new name, not deleted. The test checks just the prefix
    // of that name.
    bool set_aside = false;
    for (const auto& e : fs::directory_iterator(env.data))
        set_aside |= e.path().filename().string().starts_with("jorv.broken-");
    EXPECT_TRUE(set_aside);
}

TEST(ManagerStart, UnreadableSettingsStartWithDefaultsAndStayAside) {
    ManagerEnv env;
    // The stored value is not valid JSON, so no part of it can be used and the theme falls back to
    // its default, "system". The raw text must be found again under "settings.bad".
    env.with_store([](Store& s) { s.set_kv("settings", "{\"theme\": oops"); });
    auto m = env.start();
    EXPECT_EQ(m.inner()->settings().theme, "system");
    EXPECT_EQ(m.inner()->store().get_kv("settings.bad"), "{\"theme\": oops");
    EXPECT_EQ(m.inner()->store().get_kv("settings"), "{\"theme\": oops");  // untouched until a save
}

TEST(ManagerStart, QueuesLoadWithoutDeletedItemsAndBuiltInsFirst) {
    ManagerEnv env;
    env.seed(env.download(1, "http://127.0.0.1:1/a", "a"));
    Queue own;
    own.id = "q-00000001";
    own.name = "Own";
    // Only download 1 exists in the store, so 5 and 9 point at nothing and have to be dropped on
    // load, leaving {1}. The running flag must not survive the start either.
    own.items = {5, 1, 9};
    own.running = true;
    // Only the user's own queue is saved. The "main" and "sync" queues expected below are
    // therefore added by the start, ahead of it.
    env.with_store([&](Store& s) { s.save_queues(std::vector<Queue>{own}); });
    auto m = env.start();
    auto qs = m.inner()->queues().list();
    ASSERT_EQ(qs.size(), 3u);
    EXPECT_EQ(qs[0].id, "main");
    EXPECT_EQ(qs[0].name, "Main download queue");
    EXPECT_EQ(qs[0].files_at_once, 4u);
    EXPECT_EQ(qs[1].id, "sync");
    EXPECT_EQ(qs[1].files_at_once, 1u);
    EXPECT_EQ(qs[1].sync_every_minutes, 60u);
    EXPECT_EQ(qs[2].items, std::vector<std::uint64_t>{1});
    EXPECT_FALSE(qs[2].running);
    // The repaired list was written back.
    auto stored = m.inner()->store().load_queues();
    ASSERT_EQ(stored.queues.size(), 3u);
    EXPECT_EQ(stored.queues[2].items, std::vector<std::uint64_t>{1});
}

TEST(ManagerEvents, FlushSendsChangesOnceAndRemovalsOnce) {
    ManagerEnv env;
    env.seed(env.download(1, "http://127.0.0.1:1/a", "a"));
    env.seed(env.download(2, "http://127.0.0.1:1/b", "b"));
    auto m = env.start();
    // The log takes over the event receiver before anything is changed, so it sees the events of
    // the calls below.
    EventLog log(m.take_events());
    auto inner = m.inner();
    // A pause of an idle download changes nothing but is still announced.
    inner->pause({1});
    inner->delete_downloads({2}, false);
    ASSERT_TRUE(log.wait([](const auto& es) {
        for (const auto& e : es) {
            if (auto* d = e.template get<CoreEvent::DownloadsChanged>(); d && !d->removed.empty())
                return true;
        }
        return false;
    }));
    // The removal has arrived by now. Waiting on gives later flushes time to run, so a change that
    // was sent twice would show up in the counts below.
    std::this_thread::sleep_for(600ms);
    auto changes = log.all<CoreEvent::DownloadsChanged>();
    std::size_t removed = 0, listed_one = 0;
    for (const auto& c : changes) {
        removed += std::count(c.removed.begin(), c.removed.end(), 2u);
        for (const auto& i : c.items) {
            // A deleted download may appear in the removed ids but not among the changed items,
            // even though both changes were made close together.
            EXPECT_NE(i.id, 2u);
            listed_one += i.id == 1 ? 1 : 0;
        }
    }
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(listed_one, 1u);
    EXPECT_TRUE(log.all<CoreEvent::ActiveChanged>().empty());
    // Two queue changes in one tick: one event.
    auto before = log.all<CoreEvent::QueuesChanged>().size();
    inner->queues().create("A");
    inner->queues().create("B");
    ASSERT_TRUE(log.wait_count<CoreEvent::QueuesChanged>(before + 1));
    std::this_thread::sleep_for(600ms);
    // The two creates can fall on either side of a flush, so one or two events are both correct.
    // The last one must carry the full list: the two built-in queues plus A and B, four in all.
    EXPECT_LE(log.all<CoreEvent::QueuesChanged>().size(), before + 2);
    EXPECT_EQ(log.all<CoreEvent::QueuesChanged>().back().queues.size(), 4u);
}

// A stored maintenance status locks for 72 hours from fetchedAt, which is 259,200,000 ms. At 71
// hours (255,600,000 ms) the lock still holds and at 73 hours (262,800,000 ms) it has lapsed. A
// minimum version above the running one locks whatever the age, while "1.0" is already met and
// does not lock.
TEST(ManagerStart, StoredMaintenanceLocksOnlyWithin72Hours) {
    const std::int64_t now = 1'800'000'000'000;
    const struct {
        std::int64_t age_ms;
        bool maintenance;
        const char* min_version;
        bool locked;
    } cases[] = {
        {71LL * 3600'000, true, nullptr, true},
        {73LL * 3600'000, true, nullptr, false},
        {73LL * 3600'000, false, "1.0.1", true},  // an old version never lapses
        {1000, false, "1.0", false},
    };
    for (const auto& c : cases) {
        ManagerEnv env;
        // The test clock must be in place before the start, because the age of the stored status
        // is measured against it.
        env.time = std::make_shared<TestTime>(now);
        nlohmann::json doc = {{"status", c.maintenance ? "maintenance" : "ok"}};
        if (c.min_version) doc["minVersion"] = c.min_version;
        nlohmann::json persisted = {{"doc", doc}, {"fetchedAt", now - c.age_ms}};
        env.with_store([&](Store& s) {
            s.set_kv("remote_status", persisted.dump());
            // A resume list that names the main queue is stored in every case. In the locked cases
            // it has to move to "remote_status_resume", leaving an empty object behind, so the
            // queue is not started while the lock is on.
            s.set_kv("restart_resume", "{\"downloads\":[],\"queues\":[\"main\"]}");
        });
        auto m = env.start();
        EXPECT_EQ(m.inner()->service_locked(), c.locked) << c.age_ms;
        // The relay must follow the lock in both directions: paused when the start finds the
        // service locked, running when it does not.
        EXPECT_EQ(env.relay->paused.load(), c.locked);
        if (c.locked) {
            // Work saved for after the restart waits for the lock to end.
            EXPECT_EQ(m.inner()->store().get_kv("restart_resume"), "{}");
            EXPECT_EQ(m.inner()->load_resume_list("remote_status_resume").queues,
                      std::vector<std::string>{"main"});
        }
    }
}

}  // namespace

namespace jorv::core {
namespace {

// A path typed or pasted into the settings often carries white space or a line end around it.
TEST(FfmpegPath, TheConfiguredProgramIsTakenWithoutSurroundingWhiteSpace) {
    ManagerEnv env;
    auto manager = env.start();
    auto settings = manager.inner()->settings();
    for (const char* configured : {"/bin/sh", " /bin/sh ", "\t/bin/sh\n", "/bin/sh\r\n"}) {
        // This changes a local copy of the settings, which is handed to ffmpeg_path() directly.
        // Nothing is saved, so each round tests just the string it sets.
        settings.ffmpeg_path = configured;
        EXPECT_EQ(manager.inner()->ffmpeg_path(settings), std::filesystem::path("/bin/sh"))
            << '"' << configured << '"';
    }
    manager.close();
}

}  // namespace
}  // namespace jorv::core
