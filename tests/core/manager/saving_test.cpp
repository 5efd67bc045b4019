// What the manager answers while its data folder's disk is full: adds, deletes and a settings change all
// reach the database once there is room again, the user is told both ways, and files go only with their
// record.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/manager/queue_runner.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/small_disk.hpp"

namespace jorv::core::testing {
namespace {

using Saving = CoreEvent::SavingChanged;

// SQLite's own check of the file, or the error that kept it from running. A connection that has only just
// closed may still hold its lock for a moment on a loaded machine: the check waits for it.
std::string integrity_of(const fs::path& db) {
    sqlite3* c = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(c, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        else
            out = std::string("cannot check: ") + sqlite3_errmsg(c);
        sqlite3_finalize(st);
    } else {
        out = std::string("cannot open: ") + (c ? sqlite3_errmsg(c) : "no memory");
    }
    sqlite3_close(c);
    return out;
}

// The rows of download `id` in the database as another reader sees them.
int stored_rows(const fs::path& db, std::uint64_t id) {
    sqlite3* c = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(c, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c, "SELECT count(*) FROM downloads WHERE id = ?1", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(id)) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(c);
    return n;
}

std::set<std::uint64_t> ids_of(const std::vector<DownloadInfo>& list) {
    std::set<std::uint64_t> out;
    for (const auto& d : list) out.insert(d.id);
    return out;
}

TEST(ManagerSaving, WhatIsAnsweredWhileTheDiskIsFullIsSavedOnceThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    ManagerEnv env;
    jorv::tests::SmallDisk disk(env.data, 4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    auto finished = env.download(1, "http://127.0.0.1:9/finished.bin", "finished.bin");
    finished.status = DownloadStatus::Completed;
    auto file = env.downloads / "finished.bin";
    env.dir.write(file, "complete");
    env.seed_settings(env.settings());
    env.seed(finished);
    env.seed(env.download(2, "http://127.0.0.1:9/other.bin", "other.bin"));

    std::set<std::uint64_t> kept;
    {
        auto m = env.start();
        EventLog events(m.take_events());
        auto& inner = *m.inner();
        {
            jorv::tests::DiskFiller fill(env.data / "filler");
            ASSERT_TRUE(fill.filled());
            auto add = [&](int n) {
                AddRequest req;
                req.url = "http://127.0.0.1:9/file-" + std::to_string(n) + ".bin";
                auto id = inner.add(req);
                ASSERT_TRUE(id) << id.error();
                kept.insert(*id);
            };
            // The journal may hold some room of its own: add until a save has to be kept.
            for (int n = 0; n < 3000 && !inner.store().save_state().failing; ++n) add(n);
            ASSERT_TRUE(inner.store().save_state().failing);
            for (int n = 0; n < 21; ++n) add(10000 + n);
            inner.delete_downloads({2}, false);
            inner.delete_downloads({1}, true);
            // Gone only with its record: room the journal gave back may have let the delete through.
            if (!fs::exists(file)) {
                EXPECT_EQ(stored_rows(env.data / "jorv.db", 1), 0);
            }
            ASSERT_TRUE(inner.patch_settings({{"maxRetries", 7}}));
            EXPECT_EQ(ids_of(inner.list()), kept);
            ASSERT_TRUE(events.wait_count<Saving>(1));
            auto told = events.all<Saving>();
            EXPECT_TRUE(told[0].failing);
            EXPECT_TRUE(told[0].disk_full) << told[0].error;
        }
        // The retries find the room without another change.
        ASSERT_TRUE(events.wait([](const std::vector<CoreEvent>& es) {
            auto last =
                std::find_if(es.rbegin(), es.rend(), [](const CoreEvent& e) { return e.is<Saving>(); });
            return last != es.rend() && !last->get<Saving>()->failing;
        }));
        EXPECT_TRUE(eventually([&] { return !fs::exists(file); }))
            << "the finished file goes with its record";
        // Told once each way while the disk stayed full, then once it had room.
        auto told = events.all<Saving>();
        for (std::size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i].failing, i % 2 == 0) << i;
        m.close();
    }

    EXPECT_EQ(integrity_of(env.data / "jorv.db"), "ok");
    auto m = env.start();
    EXPECT_EQ(ids_of(m.inner()->list()), kept) << "every add is back, the deleted ones are not";
    EXPECT_EQ(m.inner()->settings().max_retries, 7u);
    m.close();
}

// A download that finishes while the list cannot be saved, then a quit before there is room: the next
// start ends with one copy of the server's bytes under the download's own name, not a second download.
TEST(ManagerSaving, AFinishWhileTheDiskIsFullThenAQuitLeavesOneCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    ManagerEnv env;
    jorv::tests::SmallDisk disk(env.data, 4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    jorv::tests::Sandbox root;
    std::string body(3 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 4096);
    jorv::testservers::write_file(root.path() / "f.bin", body);
    jorv::testservers::Nginx web({.root = root.path(), .server_extra = "limit_rate 300k;"});
    env.seed_settings(env.settings());
    auto rec = env.download(1, web.url("/f.bin"), "f.bin");
    rec.max_connections = 1;
    env.seed(rec);
    {
        auto m = env.start();
        auto& inner = *m.inner();
        inner.start({1});
        // Its first checkpoint is stored while there is room.
        ASSERT_TRUE(eventually([&] {
            auto r = inner.record(1);
            return r && r->temp_path && r->downloaded > 0;
        })) << static_cast<int>(inner.record(1)->status)
            << " " << inner.record(1)->error.value_or("") << " " << inner.record(1)->downloaded;
        jorv::tests::DiskFiller fill(env.data / "filler");
        ASSERT_TRUE(fill.filled());
        ASSERT_TRUE(add_until_saving_fails(inner));
        ASSERT_TRUE(eventually(
            [&] {
                auto r = inner.record(1);
                return r && (r->status == DownloadStatus::Completed || r->status == DownloadStatus::Failed);
            },
            std::chrono::seconds(60)));
        // A quit while the disk is still full: what the store kept is lost with it.
        m.close();
    }
    auto m = env.start();
    auto& inner = *m.inner();
    auto r = inner.record(1);
    ASSERT_TRUE(r);
    if (r->status != DownloadStatus::Completed) {
        inner.start({1});
        ASSERT_TRUE(eventually([&] { return inner.record(1)->status == DownloadStatus::Completed; },
                               std::chrono::seconds(60)))
            << inner.record(1)->error.value_or("");
    }
    r = inner.record(1);
    EXPECT_EQ(r->file_name, "f.bin");
    EXPECT_TRUE(jorv::tests::read_file(env.downloads / "f.bin") == body) << "not the server's bytes";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(env.downloads)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f.bin"});
    m.close();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The data folder removed while the engine runs: the user is told once, the folder, its lock and a store
// holding the whole list are there again, and a restart shows every download, queue and setting.
TEST(ManagerSaving, ADataFolderRemovedWhileRunningGetsTheWholeListBack) {
    using namespace std::chrono_literals;
    ManagerEnv env;
    env.seed_settings(env.settings());
    env.seed(env.download(1, "http://127.0.0.1:9/before.bin", "before.bin"));
    auto options = env.options();
    options.take_lock = true;
    std::set<std::uint64_t> ids{1};
    std::string queue;
    auto add = [&](Inner& inner, const std::string& name) {
        AddRequest req;
        req.url = "http://127.0.0.1:9/" + name;
        auto id = inner.add(req);
        ASSERT_TRUE(id) << id.error();
        ids.insert(*id);
    };
    {
        auto m = Manager::create(options);
        ASSERT_TRUE(m) << m.error().text;
        EventLog events(m->take_events());
        auto& inner = *m->inner();
        queue = inner.queues().create("Nightly").id;

        // As `rm -rf` does it: the engine may write the folder again before its last entry goes.
        std::error_code removing;
        fs::remove_all(env.data, removing);
        add(inner, "while-gone.bin");
        ASSERT_TRUE(inner.patch_settings({{"maxRetries", 7}}));
        ASSERT_TRUE(events.wait_count<Saving>(1, 10s)) << "nothing was said";
        auto told = events.all<Saving>();
        EXPECT_TRUE(told[0].lost);
        EXPECT_FALSE(told[0].failing) << told[0].error;
        EXPECT_EQ(mode_of(env.data), 0700u);
        EXPECT_EQ(mode_of(env.data / "jorv.db"), 0600u);
        auto second = Manager::create(options);
        ASSERT_FALSE(second) << "a second engine took the new folder";
        EXPECT_EQ(second.error().kind, ManagerError::Kind::AlreadyRunning) << second.error().text;

        add(inner, "after.bin");
        // Ticks that find the new file in place say nothing more.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(events.all<Saving>().size(), 1u);
        m->close();
    }

    auto m = env.start();
    EXPECT_EQ(ids_of(m.inner()->list()), ids);
    EXPECT_EQ(m.inner()->settings().max_retries, 7u);
    auto queues = m.inner()->queues().list();
    EXPECT_TRUE(std::any_of(queues.begin(), queues.end(), [&](const Queue& q) { return q.id == queue; }));
    m.close();
}

// Fills the disk of `file` once: room given back later stays free.
bool fill_once(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string zeros(1 << 16, 'x');
    for (std::size_t piece = zeros.size(); piece > 0;) {
        if (::write(fd, zeros.data(), piece) <= 0) piece /= 2;
    }
    ::close(fd);
    return true;
}

// The data folder removed while its disk is full: the removal gives back enough room to write the list
// anew but not the changes kept meanwhile. "Saved" is said only once they are on disk, as another reader
// (the next start after a kill) finds them; until then the failure stays what is told.
TEST(ManagerSaving, ADataFolderRemovedOnAFullDiskIsNotCalledSavedWhileChangesAreOnlyKept) {
    using namespace std::chrono_literals;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    ManagerEnv env;
    const auto small = env.dir.path() / "small";
    jorv::tests::SmallDisk disk(small, 4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    env.data = small / "data";
    env.seed_settings(env.settings());
    env.seed(env.download(1, "http://127.0.0.1:9/before.bin", "before.bin"));
    // What the removal gives back: a file of the folder's that nobody holds open.
    jorv::testservers::write_file(env.data / "spare", std::string(640 << 10, 's'));
    auto m = env.start();
    EventLog events(m.take_events());
    auto& inner = *m.inner();
    std::set<std::uint64_t> ids{1};
    ASSERT_TRUE(fill_once(small / "filler"));
    ASSERT_TRUE(add_until_saving_fails(inner));
    for (int n = 0; n < 60; ++n) {
        AddRequest req;
        req.url = "http://127.0.0.1:9/kept-" + std::to_string(n) + ".bin";
        auto id = inner.add(req);
        ASSERT_TRUE(id) << id.error();
        ids.insert(*id);
    }
    for (const auto& d : inner.list()) ids.insert(d.id);

    std::error_code removing;
    fs::remove_all(env.data, removing);
    auto lost_told = [](const std::vector<CoreEvent>& es) {
        return std::any_of(es.begin(), es.end(), [](const CoreEvent& e) {
            const auto* s = e.get<Saving>();
            return s && s->lost;
        });
    };
    ASSERT_TRUE(events.wait(lost_told, 20s)) << "nothing was said of the removed folder";
    ASSERT_TRUE(fs::exists(env.data / "jorv.db")) << "the list was not written anew";
    auto is_saved = [](const Saving& s) { return !s.failing; };
    auto told = events.all<Saving>();
    EXPECT_TRUE(std::none_of(told.begin(), told.end(), is_saved)) << "called saved with changes only kept";
    auto lost = std::find_if(told.begin(), told.end(), [](const Saving& s) { return s.lost; });
    EXPECT_TRUE(lost->failing);
    EXPECT_TRUE(lost->disk_full) << lost->error;

    fs::remove(small / "filler");
    ASSERT_TRUE(events.wait(
        [&](const std::vector<CoreEvent>& es) {
            return std::any_of(es.begin(), es.end(), [&](const CoreEvent& e) {
                const auto* s = e.get<Saving>();
                return s && is_saved(*s);
            });
        },
        20s))
        << "not saved once there was room";
    for (auto id : ids) EXPECT_EQ(stored_rows(env.data / "jorv.db", id), 1) << id;
    m.close();
}

}  // namespace
}  // namespace jorv::core::testing
