// Changing and moving downloads, and the synchronisation re-check, on a real manager against nginx and
// the fault server.
#include <gtest/gtest.h>

#include "core/manager/records.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/support/files.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

using jorv::tests::read_file;

namespace {

class Changes : public ::testing::Test {
  protected:
    void start() {
        env.seed_settings(env.settings());
        m.emplace(env.start());
    }
    Inner& inner() { return *m->inner(); }
    DownloadRecord rec(std::uint64_t id) { return *inner().record(id); }
    // A stopped download with some of its part file written.
    DownloadRecord partial(std::uint64_t id, const std::string& name) {
        auto r = env.download(id, "http://127.0.0.1:9/" + name, name);
        r.temp_path = (env.downloads / (name + ".jorvpart")).string();
        r.downloaded = 3;
        ts::write_file(*r.temp_path, "abc");
        return r;
    }

    ManagerEnv env;
    std::optional<Manager> m;
};

TEST_F(Changes, RenamingMovesThePartFileAndRefusesTakenPaths) {
    env.seed(partial(1, "a.bin"));
    env.seed(partial(2, "other.bin"));
    ts::write_file(env.downloads / "taken.bin", "file");
    start();

    DownloadPatch to_free;
    to_free.file_name = "b:new.bin";
    auto view = inner().update(1, to_free);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->file_name, "b_new.bin");
    auto r = rec(1);
    EXPECT_TRUE(r.name_locked);
    EXPECT_EQ(r.temp_path, (env.downloads / "b_new.bin.jorvpart").string());
    EXPECT_EQ(read_file(env.downloads / "b_new.bin.jorvpart"), "abc");
    EXPECT_FALSE(fs::exists(env.downloads / "a.bin.jorvpart"));

    for (std::string target : {"taken.bin", "other.bin"}) {
        DownloadPatch onto;
        onto.file_name = target;
        onto.description = "not applied";
        auto refused = inner().update(1, onto);
        ASSERT_FALSE(refused) << target;
        EXPECT_EQ(refused.error(),
                  (env.downloads / target).string() + " is already used by another file or download");
        EXPECT_EQ(rec(1).file_name, "b_new.bin");
        EXPECT_EQ(rec(1).description, "");
    }

    DownloadPatch blank;
    blank.file_name = "   ";
    ASSERT_TRUE(inner().update(2, blank));
    EXPECT_EQ(rec(2).file_name, "other.bin");
    EXPECT_FALSE(rec(2).name_locked);
    EXPECT_EQ(inner().update(99, blank).error(), "no such download");
}

// A refused change changes nothing, its password included.
TEST_F(Changes, ARefusedRenameKeepsTheOldPassword) {
    env.seed(partial(1, "a.bin"));
    env.seed(partial(2, "other.bin"));
    env.secrets->set("download:1", "old");
    start();
    DownloadPatch onto;
    onto.file_name = "other.bin";
    onto.password = jorv::common::json::Clearable<std::string>("new");
    ASSERT_FALSE(inner().update(1, onto));
    EXPECT_EQ(env.secrets->get("download:1"), "old");

    onto.file_name = "free.bin";
    ASSERT_TRUE(inner().update(1, onto));
    EXPECT_EQ(env.secrets->get("download:1"), "new");
}

TEST_F(Changes, FieldsOfAPatch) {
    auto seeded = env.download(1, "http://127.0.0.1:9/f.bin", "f.bin");
    seeded.final_url = "http://127.0.0.1:9/final.bin";
    seeded.speed_limit = 100;
    env.seed(seeded);
    start();
    DownloadPatch p;
    p.url = "  http://127.0.0.1:9/g.bin ";
    p.category = "no-such-category";
    p.max_connections = 0;
    p.speed_limit = 0;
    p.referer = jorv::common::json::Clearable<std::string>("http://ref.test/");
    p.password = jorv::common::json::Clearable<std::string>("pw");
    ASSERT_TRUE(inner().update(1, p));
    auto r = rec(1);
    EXPECT_EQ(r.url, "http://127.0.0.1:9/g.bin");
    EXPECT_FALSE(r.final_url);
    EXPECT_EQ(r.category, "general");
    EXPECT_EQ(r.max_connections, 1u);
    EXPECT_FALSE(r.speed_limit);
    EXPECT_EQ(r.referer, "http://ref.test/");
    EXPECT_EQ(env.secrets->get("download:1"), "pw");

    DownloadPatch q;
    q.max_connections = 99;
    q.category = "video";
    q.referer = jorv::common::json::Clearable<std::string>::cleared();
    ASSERT_TRUE(inner().update(1, q));
    r = rec(1);
    EXPECT_EQ(r.max_connections, 32u);
    EXPECT_EQ(r.category, "video");
    EXPECT_FALSE(r.referer);

    // An empty text clears like null; the view and the detail show null.
    DownloadPatch set;
    set.referer = jorv::common::json::Clearable<std::string>("http://ref.test/");
    set.user = jorv::common::json::Clearable<std::string>("me");
    ASSERT_TRUE(inner().update(1, set));
    DownloadPatch empty;
    empty.referer = jorv::common::json::Clearable<std::string>("");
    empty.user = jorv::common::json::Clearable<std::string>("");
    auto view = inner().update(1, empty);
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->referer);
    EXPECT_FALSE(rec(1).referer);
    EXPECT_FALSE(rec(1).user);
    EXPECT_FALSE(inner().detail(1)->user);
}

TEST_F(Changes, LimitsReachARunningDownloadAndItsNameStays) {
    jorv::tests::Sandbox root;
    ts::write_file(root.path() / "slow.bin", std::string(4 << 20, 's'));
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 200k;"});
    env.seed(env.download(1, web.url("/slow.bin"), "slow.bin"));
    start();
    inner().start({1});
    ASSERT_TRUE(eventually([&] { return inner().detail(1)->info.status == DownloadStatus::Downloading; }));

    DownloadPatch p;
    p.speed_limit = 64;
    p.max_connections = 2;
    p.file_name = "renamed.bin";
    p.description = "running";
    ASSERT_TRUE(inner().update(1, p));
    {
        std::lock_guard lock(inner().records().mutex);
        auto* slot = inner().records().find(1);
        ASSERT_TRUE(slot && slot->run);
        EXPECT_EQ(slot->run->limiter.rate(), 64u * 1024);
        EXPECT_EQ(slot->run->connections.load(), 2u);
    }
    EXPECT_EQ(rec(1).file_name, "slow.bin");
    EXPECT_EQ(rec(1).description, "running");
    EXPECT_EQ(inner().move_download(1, (env.downloads / "x.bin").string()).error(),
              "stop the download before moving it");
    inner().pause({1});
}

TEST_F(Changes, MovingFinishedAndUnfinishedDownloads) {
    auto done = env.download(1, "http://127.0.0.1:9/done.bin", "done.bin");
    done.status = DownloadStatus::Completed;
    env.seed(done);
    ts::write_file(env.downloads / "done.bin", "finished");
    auto gone = env.download(2, "http://127.0.0.1:9/gone.bin", "gone.bin");
    gone.status = DownloadStatus::Completed;
    env.seed(gone);
    env.seed(partial(3, "part.bin"));
    start();

    auto other = env.downloads / "sub";
    auto moved = inner().move_download(1, (other / "kept.bin").string());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_file(other / "kept.bin"), "finished");
    EXPECT_FALSE(fs::exists(env.downloads / "done.bin"));
    EXPECT_EQ(rec(1).save_dir, other.string());

    ASSERT_TRUE(
        inner().move_download(2, (other / "g.bin").string()));  // its file was deleted: only the record
    EXPECT_EQ(rec(2).file_name, "g.bin");

    ASSERT_TRUE(inner().move_download(3, (other / "p.bin").string()));
    EXPECT_EQ(read_file(other / "p.bin.jorvpart"), "abc");
    EXPECT_EQ(rec(3).temp_path, (other / "p.bin.jorvpart").string());

    for (std::string bad : {std::string("/"), std::string("name-only"), (env.downloads / "..").string()})
        EXPECT_EQ(inner().move_download(3, bad).error(), "invalid path") << bad;
    EXPECT_EQ(inner().move_download(42, "/tmp/x").error(), "no such download");
}

TEST_F(Changes, MovingIntoAFolderWhoseNameIsNotUtf8) {
    // The folder is kept as its bytes, so the records still find their files after a restart; a name
    // that is not UTF-8 is refused before anything moves (names are text everywhere).
    auto done = env.download(1, "http://127.0.0.1:9/done.bin", "done.bin");
    done.status = DownloadStatus::Completed;
    env.seed(done);
    ts::write_file(env.downloads / "done.bin", "finished");
    env.seed(partial(2, "part.bin"));
    start();

    const auto other = env.downloads / "\xe9t\xe9";
    ASSERT_TRUE(inner().move_download(1, (other / "done.bin").string()));
    ASSERT_TRUE(inner().move_download(2, (other / "part.bin").string()));
    auto refused = inner().move_download(1, (other / "caf\xe9.bin").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the file name is not valid UTF-8 text: caf\xef\xbf\xbd.bin");
    m->close();
    m.reset();

    start();
    EXPECT_EQ(rec(1).save_dir, other.string());
    EXPECT_EQ(read_file(fs::path(rec(1).save_dir) / rec(1).file_name), "finished");
    EXPECT_EQ(rec(2).save_dir, other.string());
    EXPECT_EQ(rec(2).temp_path, (other / "part.bin.jorvpart").string());
    EXPECT_EQ(read_file(*rec(2).temp_path), "abc");
}

// ---- the synchronisation re-check ------------------------------------------------------------------

class SyncCheck : public Changes {
  protected:
    std::uint64_t seed_finished(const std::string& url, std::uint64_t size) {
        auto r = env.download(1, url, "file.bin");
        r.status = DownloadStatus::Completed;
        r.size = size;
        r.downloaded = size;
        env.seed(r);
        ts::write_file(env.downloads / "file.bin", std::string(size, 'o'));
        return 1;
    }
    void check(std::uint64_t id) { rt::block_on(*env.runtime, inner().sync_check(id)); }
};

TEST_F(SyncCheck, AChangedFileReplacesTheOldOneOnlyAtTheEnd) {
    jorv::tests::Sandbox root;
    ts::write_file(root.path() / "file.bin", std::string(2'000'000, 'n'));
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 200k;"});
    auto id = seed_finished(web.url("/file.bin"), 1000);
    start();
    check(id);
    ASSERT_TRUE(eventually([&] { return inner().detail(id)->info.downloaded > 0; }));
    ASSERT_NE(rec(id).status, DownloadStatus::Completed);
    EXPECT_EQ(read_file(env.downloads / "file.bin"), std::string(1000, 'o'));  // still the user's copy
    ASSERT_TRUE(eventually([&] { return rec(id).status == DownloadStatus::Completed; }));
    EXPECT_EQ(rec(id).file_name, "file.bin");
    EXPECT_EQ(read_file(env.downloads / "file.bin"), std::string(2'000'000, 'n'));
    EXPECT_FALSE(fs::exists(env.downloads / "file (1).bin"));

    // Unchanged now: nothing happens.
    check(id);
    EXPECT_EQ(rec(id).status, DownloadStatus::Completed);
}

TEST_F(SyncCheck, AFailingServerLeavesTheOldFile) {
    ts::FaultServer server;
    server.route("/file.bin", {.content = std::string(5000, 'n'), .ranges = false, .close_after = 100});
    auto id = seed_finished(server.url("/file.bin"), 1000);
    start();
    check(id);
    ASSERT_TRUE(eventually([&] { return rec(id).status == DownloadStatus::Failed; }, 60s));
    EXPECT_EQ(read_file(env.downloads / "file.bin"), std::string(1000, 'o'));
    EXPECT_EQ(rec(id).file_name, "file.bin");
}

TEST_F(SyncCheck, AMissingLocalCopyIsFetchedAgain) {
    jorv::tests::Sandbox root;
    ts::write_file(root.path() / "file.bin", std::string(1000, 'n'));
    ts::Nginx web({.root = root.path()});
    auto id = seed_finished(web.url("/file.bin"), 1000);
    fs::remove(env.downloads / "file.bin");
    start();
    check(id);
    ASSERT_TRUE(eventually([&] {
        return rec(id).status == DownloadStatus::Completed && fs::exists(env.downloads / "file.bin");
    }));
    EXPECT_EQ(read_file(env.downloads / "file.bin"), std::string(1000, 'n'));
}

}  // namespace
