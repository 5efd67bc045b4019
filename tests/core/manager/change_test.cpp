// Changing and moving downloads, and the synchronisation re-check, on a real manager against nginx and
// the fault server.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/manager/file_moves.hpp"
#include "core/manager/records.hpp"
#include "core/store/store.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/small_disk.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

using jorv::tests::read_file;

namespace {

// Drives changes, moves and re-checks of downloads through a real manager, then compares the
// stored record with the files on disk. A test seeds records and files into `env`, calls start()
// to bring up the manager, acts through inner() and reads the outcome back with rec(). `env`
// outlives the manager, so a test can close it and start another on the same store, or open the
// store directly. The later tests use this to plant the notes and files of an interrupted move and
// see how the next start settles them.
class Changes : public ::testing::Test {
  protected:
    void start() {
        env.seed_settings(env.settings());
        m.emplace(env.start());
    }
    // Needs start() to have run: before that `m` is empty.
    Inner& inner() { return *m->inner(); }
    // Gives a copy, so it shows the record as it was at the call; call it again after a change.
    // The id must be a known one, as the result is dereferenced unchecked.
    DownloadRecord rec(std::uint64_t id) { return *inner().record(id); }
    // A stopped download with some of its part file written.
    DownloadRecord partial(std::uint64_t id, const std::string& name) {
        // The address is only a value in the record: the tests that build on this never start the
        // download.
        auto r = env.download(id, "http://127.0.0.1:9/" + name, name);
        r.temp_path = (env.downloads / (name + ".jorvpart")).string();
        // Matches the three bytes "abc" written to the part below.
        r.downloaded = 3;
        ts::write_file(*r.temp_path, "abc");
        return r;
    }

    // Declared before `m` so that it is destroyed after it: the manager works on this
    // environment's store and folders.
    ManagerEnv env;
    // Optional because records have to be seeded before the manager exists, and because some tests
    // end one manager and start a second.
    std::optional<Manager> m;
};

TEST_F(Changes, RenamingMovesThePartFileAndRefusesTakenPaths) {
    env.seed(partial(1, "a.bin"));
    env.seed(partial(2, "other.bin"));
    ts::write_file(env.downloads / "taken.bin", "file");
    start();

    DownloadPatch to_free;
    // The colon is replaced in the stored name: "b:new.bin" becomes "b_new.bin", and the part file
    // follows as "b_new.bin.jorvpart".
    to_free.file_name = "b:new.bin";
    auto view = inner().update(1, to_free);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->file_name, "b_new.bin");
    auto r = rec(1);
    EXPECT_TRUE(r.name_locked);
    EXPECT_EQ(r.temp_path, (env.downloads / "b_new.bin.jorvpart").string());
    EXPECT_EQ(read_file(env.downloads / "b_new.bin.jorvpart"), "abc");
    EXPECT_FALSE(fs::exists(env.downloads / "a.bin.jorvpart"));

    // Two ways of being taken: "taken.bin" is a file on disk that no record names, while
    // "other.bin" is claimed by download 2, which so far has only "other.bin.jorvpart" on disk.
    for (std::string target : {"taken.bin", "other.bin"}) {
        DownloadPatch onto;
        onto.file_name = target;
        // Travels with the refused name to show that a patch is applied whole or not at all.
        onto.description = "not applied";
        auto refused = inner().update(1, onto);
        ASSERT_FALSE(refused) << target;
        EXPECT_EQ(refused.error().text,
                  (env.downloads / target).string() + " is already used by another file or download");
        EXPECT_EQ(rec(1).file_name, "b_new.bin");
        EXPECT_EQ(rec(1).description, "");
    }

    DownloadPatch blank;
    // A name of spaces counts as no new name: the update succeeds, but the name stays and is not
    // locked.
    blank.file_name = "   ";
    ASSERT_TRUE(inner().update(2, blank));
    EXPECT_EQ(rec(2).file_name, "other.bin");
    EXPECT_FALSE(rec(2).name_locked);
    EXPECT_EQ(inner().update(99, blank).error().text, "no such download");
}

// A refused change changes nothing, its password included.
TEST_F(Changes, ARefusedRenameKeepsTheOldPassword) {
    env.seed(partial(1, "a.bin"));
    env.seed(partial(2, "other.bin"));
    // Passwords are kept apart from the record, under "download:" and the id.
    env.secrets->set("download:1", "old");
    start();
    DownloadPatch onto;
    onto.file_name = "other.bin";
    onto.password = jorv::common::json::Clearable<std::string>("new");
    ASSERT_FALSE(inner().update(1, onto));
    EXPECT_EQ(env.secrets->get("download:1"), "old");

    // The same patch with only the name changed now goes through, so it was the taken name that
    // held the password back.
    onto.file_name = "free.bin";
    ASSERT_TRUE(inner().update(1, onto));
    EXPECT_EQ(env.secrets->get("download:1"), "new");
}

TEST_F(Changes, FieldsOfAPatch) {
    auto seeded = env.download(1, "http://127.0.0.1:9/f.bin", "f.bin");
    // Seeded together with the speed limit so that the patch has something to clear.
    seeded.final_url = "http://127.0.0.1:9/final.bin";
    seeded.speed_limit = 100;
    env.seed(seeded);
    start();
    DownloadPatch p;
    // The spaces at both ends are trimmed. A new address also drops `final_url`, which belonged to
    // the old one.
    p.url = "  http://127.0.0.1:9/g.bin ";
    p.category = "no-such-category";
    // Connections are held to 1 to 32: 0 is stored as 1 here, and 99 as 32 in the second patch.
    p.max_connections = 0;
    // Zero means no limit, so the record ends with no value rather than with 0.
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
    // An explicit clear, unlike a field the patch leaves unset, which keeps what is stored.
    q.referer = jorv::common::json::Clearable<std::string>::cleared();
    ASSERT_TRUE(inner().update(1, q));
    r = rec(1);
    EXPECT_EQ(r.max_connections, 32u);
    EXPECT_EQ(r.category, "video");
    EXPECT_FALSE(r.referer);

    // An empty text clears like null; the view and the detail show null.
    DownloadPatch set;
    // Gives both fields a value first; otherwise the empty texts below would have nothing to
    // clear.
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
    // 4 MiB at 200 KiB/s takes about 20 seconds on one connection, and less when several share it,
    // which leaves time to change the download while it runs.
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 200k;"});
    env.seed(env.download(1, web.url("/slow.bin"), "slow.bin"));
    start();
    inner().start({1});
    // The limits can reach a run only once there is one, so the patches wait for it.
    ASSERT_TRUE(eventually([&] { return inner().detail(1)->info.status == DownloadStatus::Downloading; }));

    // A new name is refused while the run writes into the old one, not answered and dropped.
    DownloadPatch named;
    named.file_name = "renamed.bin";
    named.description = "dropped with the name";
    EXPECT_EQ(inner().update(1, named).error().text, "stop the download before moving it");
    DownloadPatch p;
    p.speed_limit = 64;
    p.max_connections = 2;
    p.description = "running";
    ASSERT_TRUE(inner().update(1, p));
    {
        // The slot and its run are read under the records' mutex, and the block lets it go before
        // the next calls into the manager.
        std::lock_guard lock(inner().records().mutex);
        auto* slot = inner().records().find(1);
        ASSERT_TRUE(slot && slot->run);
        // The patch gives KiB per second and the limiter counts bytes: 64 becomes 65536.
        EXPECT_EQ(slot->run->limiter.rate(), 64u * 1024);
        EXPECT_EQ(slot->run->connections.load(), 2u);
    }
    EXPECT_EQ(rec(1).file_name, "slow.bin");
    EXPECT_EQ(rec(1).description, "running");
    EXPECT_EQ(inner().move_download(1, (env.downloads / "x.bin").string()).error().text,
              "stop the download before moving it");
    inner().pause({1});
}

TEST_F(Changes, MovingFinishedAndUnfinishedDownloads) {
    auto done = env.download(1, "http://127.0.0.1:9/done.bin", "done.bin");
    done.status = DownloadStatus::Completed;
    env.seed(done);
    ts::write_file(env.downloads / "done.bin", "finished");
    // A finished download with no file on disk: none is written for "gone.bin".
    auto gone = env.download(2, "http://127.0.0.1:9/gone.bin", "gone.bin");
    gone.status = DownloadStatus::Completed;
    env.seed(gone);
    env.seed(partial(3, "part.bin"));
    start();

    // Not created here, so the first move has to make the folder itself.
    auto other = env.downloads / "sub";
    auto moved = inner().move_download(1, (other / "kept.bin").string());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_file(other / "kept.bin"), "finished");
    EXPECT_FALSE(fs::exists(env.downloads / "done.bin"));
    EXPECT_EQ(rec(1).save_dir, other.string());

    ASSERT_TRUE(
        inner().move_download(2, (other / "g.bin").string()));  // its file was deleted: only the record
    EXPECT_EQ(rec(2).file_name, "g.bin");

    // The path given is that of the finished file. An unfinished download has only its part to
    // move, which lands beside that path with ".jorvpart" added.
    ASSERT_TRUE(inner().move_download(3, (other / "p.bin").string()));
    EXPECT_EQ(read_file(other / "p.bin.jorvpart"), "abc");
    EXPECT_EQ(rec(3).temp_path, (other / "p.bin.jorvpart").string());

    // None of these gives both a folder and a file name: "/" has no name, "name-only" has no
    // folder, and the last ends in "..".
    for (std::string bad : {std::string("/"), std::string("name-only"), (env.downloads / "..").string()})
        EXPECT_EQ(inner().move_download(3, bad).error().text, "invalid path") << bad;
    EXPECT_EQ(inner().move_download(42, "/tmp/x").error().text, "no such download");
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

    // In UTF-8 the byte E9 opens a three-byte sequence, and the "t" after it cannot continue one,
    // so this folder name is not valid text.
    const auto other = env.downloads / "\xe9t\xe9";
    ASSERT_TRUE(inner().move_download(1, (other / "done.bin").string()));
    ASSERT_TRUE(inner().move_download(2, (other / "part.bin").string()));
    auto refused = inner().move_download(1, (other / "caf\xe9.bin").string());
    ASSERT_FALSE(refused);
    // The message itself has to be valid text, so the stray E9 is shown as U+FFFD, whose UTF-8
    // bytes are EF BF BD.
    EXPECT_EQ(refused.error().text, "the file name is not valid UTF-8 text: caf\xef\xbf\xbd.bin");
    // The first manager is closed and destroyed before a second one opens the same store; what
    // rec() returns after that was read back from disk.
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
    // Seeds download 1 as completed, with a local file of `size` bytes of 'o' for old. The servers
    // hold 'n' for new, so the content tells which copy is in place. The id returned is 1 on each
    // call, so a test can use this once.
    std::uint64_t seed_finished(const std::string& url, std::uint64_t size) {
        auto r = env.download(1, url, "file.bin");
        r.status = DownloadStatus::Completed;
        r.size = size;
        r.downloaded = size;
        env.seed(r);
        ts::write_file(env.downloads / "file.bin", std::string(size, 'o'));
        return 1;
    }
    // Waits for the check itself, not for a download it starts; the tests wait for that with
    // eventually().
    void check(std::uint64_t id) { rt::block_on(*env.runtime, inner().sync_check(id)); }
};

TEST_F(SyncCheck, AChangedFileReplacesTheOldOneOnlyAtTheEnd) {
    jorv::tests::Sandbox root;
    ts::write_file(root.path() / "file.bin", std::string(2'000'000, 'n'));
    // 2,000,000 bytes at 200 KiB/s take about ten seconds on one connection, enough to look at the
    // old file while the new one is still arriving.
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
    // The name is still held by the old copy during the fetch; a numbered name here would mean
    // that the new file was put beside it instead of over it.
    EXPECT_FALSE(fs::exists(env.downloads / "file (1).bin"));

    // Unchanged now: nothing happens.
    check(id);
    EXPECT_EQ(rec(id).status, DownloadStatus::Completed);
}

TEST_F(SyncCheck, AFailingServerLeavesTheOldFile) {
    ts::FaultServer server;
    // The server closes after 100 of 5000 bytes and offers no ranges, so no attempt can go on from
    // where the last one ended and the file is never whole.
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
    // The recorded size equals the server's, 1000 bytes, so the missing file is what gives the
    // check a reason to fetch.
    fs::remove(env.downloads / "file.bin");
    start();
    check(id);
    // The record is seeded as Completed, so the status alone could pass before anything was
    // fetched; the file has to be there as well.
    ASSERT_TRUE(eventually([&] {
        return rec(id).status == DownloadStatus::Completed && fs::exists(env.downloads / "file.bin");
    }));
    EXPECT_EQ(read_file(env.downloads / "file.bin"), std::string(1000, 'n'));
}

}  // namespace

// ---- moves racing starts, and moves a kill interrupted ---------------------------------------------

namespace {

// Makes the same varied bytes on each call with a xorshift generator. In a body of one repeated
// letter, pieces written at the wrong offset would go unnoticed.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    // Must not be zero: xorshift would then give zero for ever.
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Every part, copy or work folder left under `dir`.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    // With an error code the walk does not throw: a folder that is missing or cannot be read ends
    // the loop, and the list holds what was found until then.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto name = it->path().filename().string();
        // The order of the walk is unspecified, so callers compare with a list of one path at
        // most.
        if (name.ends_with(".jorvpart") || name.ends_with(".jorvcopy") || name.ends_with(".jorvpart.d"))
            out.push_back(it->path().string());
    }
    return out;
}

}  // namespace

TEST_F(Changes, AMoveToAnotherVolumeThatMeetsAStartEndsWithTheServersBytes) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a second volume needs root";
    jorv::tests::Sandbox root;
    const auto body = pattern_bytes(16 << 20);
    for (int n = 1; n <= 4; ++n) ts::write_file(root.path() / ("big-" + std::to_string(n) + ".bin"), body);
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 400k;"});
    auto other = env.dir.path() / "other";
    // A mount of its own puts the target on another file system, where a rename cannot reach and
    // the part has to be copied. That gives a start time to arrive halfway.
    jorv::tests::SmallDisk volume(other, 256 << 20);
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Each way a move arrives: the move command, and a changed folder in the properties.
    const std::uint64_t ids[] = {1, 2, 3, 4};
    for (auto id : ids) {
        auto name = "big-" + std::to_string(id) + ".bin";
        env.seed(env.download(id, web.url("/" + name), name));
    }
    start();
    for (auto id : ids) {
        SCOPED_TRACE(id);
        inner().start({id});
        // Waits for 4 of the 16 MiB, so there is a sizeable part to copy.
        ASSERT_TRUE(eventually([&] { return rec(id).downloaded >= (4u << 20); }, 60s));
        inner().pause({id});
        // A pause takes effect later than its call, and a move made before the run has ended is
        // refused.
        ASSERT_TRUE(eventually([&] { return rec(id).status == DownloadStatus::Stopped; }))
            << static_cast<int>(rec(id).status);
        auto to = other / ("big-" + std::to_string(id) + ".bin");
        // Holds a failure from the outset, so a mover that never assigned it could not pass for a
        // success.
        std::expected<DownloadInfo, Failure> moved = std::unexpected(Failure::words("not run"));
        std::thread mover([&] {
            // Odd ids take the move command and even ids the changed folder, so each way is tried
            // twice.
            if (id % 2) {
                moved = inner().move_download(id, to.string());
            } else {
                DownloadPatch p;
                p.save_dir = other.string();
                moved = inner().update(id, p);
            }
        });
        // Sleeps 1 to 4 ms by id, so the start meets the move at a different point each time.
        // Either may win; the checks below hold for both outcomes.
        std::this_thread::sleep_for(std::chrono::milliseconds(id));
        inner().start({id});
        // `moved` is written by the other thread without a lock, so it may be read only after the
        // join.
        mover.join();
        // A start that came first keeps its run where it writes; one that came second waits for the move.
        if (!moved) {
            EXPECT_EQ(moved.error().text, "stop the download before moving it");
        }
        ASSERT_TRUE(eventually([&] { return rec(id).status == DownloadStatus::Completed; }, 90s))
            << rec(id).error.value_or("");
        auto r = rec(id);
        EXPECT_EQ(fs::path(r.save_dir), moved ? other : env.downloads);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of bytes.
        EXPECT_TRUE(read_file(fs::path(r.save_dir) / r.file_name) == body) << "not the server's bytes";
    }
    EXPECT_EQ(leftovers(env.downloads), std::vector<std::string>{});
    EXPECT_EQ(leftovers(other), std::vector<std::string>{});
    m->close();
}

// The window words a failed move by its kind: a full disk says so in the user's language, not as English.
TEST_F(Changes, AMoveOntoAFullDiskKeepsItsKindAndLeavesTheFileWhereItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
    auto done = env.download(1, "http://127.0.0.1:9/done.bin", "done.bin");
    done.status = DownloadStatus::Completed;
    env.seed(done);
    const auto body = pattern_bytes(1 << 20);
    ts::write_file(env.downloads / "done.bin", body);
    auto small = env.dir.path() / "small";
    // 256 KiB against a file of 1 MiB: the copy must run out of room partway.
    jorv::tests::SmallDisk volume(small, 256 << 10);
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    start();
    auto moved = inner().move_download(1, (small / "done.bin").string());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, FailureKind::NoSpace) << moved.error().text;
    EXPECT_TRUE(moved.error().text.starts_with("cannot move the file: ")) << moved.error().text;
    EXPECT_EQ(fs::path(rec(1).save_dir), env.downloads);
    EXPECT_TRUE(read_file(env.downloads / "done.bin") == body) << "the user's file is whole where it was";
    // The half-written copy is removed as well, which also gives the disk its space back.
    EXPECT_EQ(leftovers(small), std::vector<std::string>{});
}

TEST_F(Changes, FinishedDownloadsMoveTheirFileThroughEitherCommand) {
    auto done = env.download(1, "http://127.0.0.1:9/done.bin", "done.bin");
    done.status = DownloadStatus::Completed;
    env.seed(done);
    ts::write_file(env.downloads / "done.bin", "finished");
    start();
    // Folder and name change in one patch, and the file must make both changes as one move. "sub"
    // does not exist beforehand.
    DownloadPatch p;
    p.save_dir = (env.downloads / "sub").string();
    p.file_name = "renamed.bin";
    ASSERT_TRUE(inner().update(1, p));
    auto r = rec(1);
    EXPECT_EQ(read_file(fs::path(r.save_dir) / r.file_name), "finished") << "the record points at its file";
    EXPECT_FALSE(fs::exists(env.downloads / "done.bin"));
}

TEST_F(Changes, AStartSettlesTheMovesAKillInterrupted) {
    // Each state a kill can leave a move in, as the files and the stored record were then.
    struct Case {
        const char* what;
        // `source` is the part at its old place, `copy_temp` an unfinished ".jorvcopy" beside the
        // new place, `target` a whole part at the new place, and `record_moved` says that the
        // stored record already points there.
        bool source, copy_temp, target, record_moved;
        bool want_at_target;  // where the record and its one part end up
    };
    // A record that already names the new place keeps it, and the old part goes. If it still names
    // the old place, that part stays and the copy goes, unless the old part is gone: in the last
    // case the only bytes are at the target, so the record has to follow them.
    const Case cases[] = {
        {"killed while copying", true, true, false, false, false},
        {"killed after the copy was renamed into place", true, false, true, false, false},
        {"killed after the record was stored", true, false, true, true, true},
        {"killed after a rename on one volume", false, false, true, false, true},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        auto name = "f" + std::to_string(id) + ".bin";
        auto from = env.downloads / (name + ".jorvpart");
        auto to = env.downloads / "sub" / (name + ".jorvpart");
        fs::create_directories(to.parent_path());
        auto r = env.download(id, "http://127.0.0.1:9/" + name, name);
        r.downloaded = 4;
        r.temp_path = from.string();
        if (c.record_moved) {
            r.save_dir = to.parent_path().string();
            r.temp_path = to.string();
        }
        env.seed(r);
        if (c.source) ts::write_file(from, "part");
        // Two of the four bytes of "part": a copy cut off in the middle.
        if (c.copy_temp) ts::write_file(to.string() + ".jorvcopy", "pa");
        if (c.target) ts::write_file(to, "part");
        // Stores the note of a move under way, which is what the next start reads to know there is
        // something to settle. It is written while no manager is running.
        env.with_store([&](Store& st) {
            moves::begin(
                st, {.id = id, .from = from, .to = to, .folder = to.parent_path().string(), .name = name});
        });
    }
    start();
    // Counts again from 1 in the order of the table, so each case meets the id it was seeded with.
    id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        auto name = "f" + std::to_string(id) + ".bin";
        auto from = env.downloads / (name + ".jorvpart");
        auto to = env.downloads / "sub" / (name + ".jorvpart");
        auto r = rec(id);
        const auto& want = c.want_at_target ? to : from;
        EXPECT_EQ(r.temp_path, want.string());
        EXPECT_EQ(read_file(want), "part");
        EXPECT_FALSE(fs::exists(c.want_at_target ? from : to)) << "a second copy";
        EXPECT_FALSE(fs::exists(to.string() + ".jorvcopy"));
    }
    // The manager is closed and destroyed before the store is opened directly.
    m->close();
    m.reset();
    // Settled once: the notes are gone.
    env.with_store([&](Store& st) { EXPECT_TRUE(moves::under_way(st).empty()); });
}

// A file at the new path is someone's: a finished download moved or renamed onto it is refused as a part is,
// on one volume and across two, and replaces it only when the caller says so (a confirmed save dialog).
TEST_F(Changes, AFinishedFileNeverReplacesAnotherUnasked) {
    jorv::tests::Sandbox root;
    auto other = root.path() / "other";
    std::optional<jorv::tests::SmallDisk> volume;
    // Without root `other` stays a plain folder, and the cases still run, though they may then
    // cross no volume.
    if (::geteuid() == 0) volume.emplace(other, 16 << 20);
    fs::create_directories(other);
    const auto body = std::string(300000, 'd');
    struct Case {
        const char* what;
        fs::path folder;  // where the user's file is
        int how;          // 0: update_download's fileName (and saveDir), 1: move_download
    };
    const Case cases[] = {
        {"renamed in its folder", env.downloads, 0},
        {"moved by a changed folder", env.downloads / "sub", 0},
        {"moved in its folder", env.downloads, 1},
        {"moved to another volume", other, 1},
        {"moved by a changed folder to another volume", other, 0},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        auto r = env.download(id, "http://127.0.0.1:9/d.bin", "d" + std::to_string(id) + ".bin");
        r.status = DownloadStatus::Completed;
        env.seed(r);
        ts::write_file(env.downloads / r.file_name, body);
        fs::create_directories(c.folder);
        ts::write_file(c.folder / ("mine-" + std::to_string(id) + ".txt"), "the user's own file");
    }
    // Two downloads that may not take a file's place even with leave to replace: 20 is finished
    // but has no file, and 21 is still a part.
    auto gone = env.download(20, "http://127.0.0.1:9/g.bin", "g.bin");
    gone.status = DownloadStatus::Completed;
    env.seed(gone);
    env.seed(partial(21, "p.bin"));
    ts::write_file(env.downloads / "kept.txt", "kept");
    start();
    // Sends the same change by either route. An update names a folder only when it differs from
    // the downloads folder, so a plain rename carries the name alone.
    auto change = [&](std::uint64_t n, const fs::path& to, int how, bool replace) {
        if (how == 1) return inner().move_download(n, to.string(), replace);
        DownloadPatch p;
        p.file_name = path_text(to.filename());
        if (to.parent_path() != env.downloads) p.save_dir = to.parent_path().string();
        return inner().update(n, p, replace);
    };
    id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        const auto own = env.downloads / ("d" + std::to_string(id) + ".bin");
        const auto mine = c.folder / ("mine-" + std::to_string(id) + ".txt");
        // Asked first without leave to replace: both files and the record must be as they were, so
        // that the second request starts from the same state.
        auto refused = change(id, mine, c.how, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, mine.string() + " is already used by another file or download");
        EXPECT_EQ(read_file(mine), "the user's own file");
        EXPECT_EQ(read_file(own), body);
        EXPECT_EQ(rec(id).file_name, own.filename().string());

        auto replaced = change(id, mine, c.how, true);
        ASSERT_TRUE(replaced) << replaced.error();
        EXPECT_EQ(read_file(mine), body);
        EXPECT_FALSE(fs::exists(own));
        EXPECT_EQ(fs::path(rec(id).save_dir) / rec(id).file_name, mine);
    }
    // The one part left is the one seeded for download 21; the replacing moves leave no copies
    // behind.
    EXPECT_EQ(leftovers(env.downloads),
              std::vector<std::string>{(env.downloads / "p.bin.jorvpart").string()});
    EXPECT_EQ(leftovers(other), std::vector<std::string>{});

    // A finished download whose file is gone would make the user's file its own; a part is never put
    // over a file, asked or not.
    for (std::uint64_t n : {20, 21}) {
        for (bool replace : {false, true})
            EXPECT_FALSE(inner().move_download(n, (env.downloads / "kept.txt").string(), replace)) << n;
        EXPECT_EQ(read_file(env.downloads / "kept.txt"), "kept");
    }
    EXPECT_EQ(rec(20).file_name, "g.bin");
    EXPECT_EQ(read_file(env.downloads / "p.bin.jorvpart"), "abc");
    m->close();
}

// What a kill inside a move leaves, settled at the next start: the move's own copy goes, the user's files
// stay. A finished file copied to another volume and renamed into place before its record was stored is
// there twice; a part whose download was deleted (with its files) during the move is no one's.
TEST_F(Changes, AStartRemovesTheCopyAKilledMoveLeft) {
    const auto body = pattern_bytes(3 << 20);
    struct Case {
        const char* what;
        // `finished` tells a whole file from a part, `recorded` whether the download is still in
        // the store, and `source` whether the old place still has its file.
        bool finished, recorded, source;
        const char* at_target;  // what the move left at the new place
        bool want_target, want_source;
    };
    // The first two cases differ only in the bytes at the new place: equal to the source they are
    // the move's own copy and go, different they are the user's and stay. With the record deleted,
    // a part at the new place goes, but a finished file stays, since it is the only copy left.
    const Case cases[] = {
        {"a finished file's copy renamed into place", true, true, true, "copy", false, true},
        {"a user's own file at the finished file's new place", true, true, true, "other", true, true},
        {"a part moved while its download was deleted with its files", false, false, false, "copy", false,
         false},
        {"a part copied while its download was deleted", false, false, true, "copy", false, true},
        {"a finished file moved while its download was deleted", true, false, false, "copy", true, false},
    };
    // A finished file moves under its own name and a part with ".jorvpart" added, so both ends of
    // the move depend on the kind.
    auto paths = [&](std::uint64_t id, bool finished) {
        auto name = "k" + std::to_string(id) + ".bin" + (finished ? "" : ".jorvpart");
        return std::pair{env.downloads / name, env.downloads / "elsewhere" / name};
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        auto [from, to] = paths(id, c.finished);
        fs::create_directories(to.parent_path());
        auto r = env.download(id, "http://127.0.0.1:9/k.bin", "k" + std::to_string(id) + ".bin");
        if (c.finished) {
            r.status = DownloadStatus::Completed;
        } else {
            r.temp_path = from.string();
        }
        // Without this the note stored below is all that is left of the download.
        if (c.recorded) env.seed(r);
        if (c.source) ts::write_file(from, body);
        ts::write_file(to, std::string(c.at_target) == "copy" ? body : std::string("the user's own"));
        env.with_store([&](Store& st) {
            moves::begin(st, {.id = id,
                              .from = from,
                              .to = to,
                              .finished = c.finished,
                              .folder = to.parent_path().string(),
                              .name = r.file_name});
        });
    }
    start();
    id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        auto [from, to] = paths(id, c.finished);
        EXPECT_EQ(fs::exists(to), c.want_target);
        EXPECT_EQ(fs::exists(from), c.want_source);
        if (c.want_source) {
            EXPECT_TRUE(read_file(from) == body);
        }
        // The kill came before the new place was stored, so the record must still name the
        // downloads folder; deleted downloads have no record to read.
        if (c.recorded) {
            EXPECT_EQ(rec(id).save_dir, env.downloads.string());
        }
    }
    m->close();
    m.reset();
    env.with_store([&](Store& st) { EXPECT_TRUE(moves::under_way(st).empty()); });
}
