// The preview of a download's archive against real servers: nginx with ranges, without them and throttled,
// vsftpd, the fault server, a socket that never answers and the fake WeTransfer API. None of them may
// leave anything in the downloads folder.
#include "core/zip/zip_preview.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/manager/inner.hpp"
#include "tests/core/manager/adds_hooks.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/ftp_servers.hpp"
#include "tests/servers/raw_server.hpp"
#include "tests/servers/test_hooks.hpp"
#include "tests/support/files.hpp"

namespace jorv::core::zippreview {
// The scale is one value for the whole process, so whoever changes it has to set it back to 1.0.
struct TestHooks {
    static void scale_limits(double factor) { ZipLimits::set_scale(factor); }
};
}  // namespace jorv::core::zippreview

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;
namespace zp = jorv::core::zippreview;

namespace {

// name -> (size, modification time) of every file under a folder.
using Snapshot = std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>>;

// Two snapshots differ when a file appears, vanishes, changes its size or is written again.
// Folders get zeros, so a new or missing folder shows but the changed time of an existing one does
// not.
Snapshot snapshot(const fs::path& dir) {
    Snapshot out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file())
            out[e.path().string()] = {e.file_size(), e.last_write_time()};
        else
            out[e.path().string()] = {0, {}};
    }
    return out;
}

// An archive of `count` stored files of `each` random bytes in the folder "data/", plus one comment.
void make_archive(const fs::path& path, int count, int each) {
    // The fixed seed gives the same bytes on every run. Python's ZipFile stores without
    // compression by default, so the archive is a little larger than count × each: 30 parts of
    // 100,000 bytes make just over 3,000,000.
    int rc = ts::run_command({"python3", "-c",
                              "import zipfile,random,sys\n"
                              "r=random.Random(7)\n"
                              "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
                              "  for i in range(int(sys.argv[2])):\n"
                              "    z.writestr('data/part%03d.bin'%i, r.randbytes(int(sys.argv[3])))\n"
                              "  z.comment=b'made for the preview'\n",
                              path.string(), std::to_string(count), std::to_string(each)});
    // Thrown from SetUp, this fails the test before anything runs against a missing archive.
    if (rc != 0) throw std::runtime_error("python3 could not make the archive");
}

// The archive is served from a folder of its own, and a manager started by the test holds the
// downloads. Tests seed their records before starting the manager and then ask for previews
// through the helpers here.
class ZipPreview : public ::testing::Test {
  protected:
    void SetUp() override {
        env.seed_settings(env.settings());
        // Kept outside the downloads folder, so the snapshots do not see it.
        make_archive(root.path() / "a.zip", 30, 100'000);
        // Shortens the preview's time limits to a fiftieth: 30 seconds would become 0.6. The
        // wording of the errors does not follow the scale.
        zp::TestHooks::scale_limits(0.02);
    }
    // Puts the shared limits back for tests that run later in the same process.
    void TearDown() override { zp::TestHooks::scale_limits(1.0); }

    // Calls the coroutine directly on the manager's inner part and blocks this thread until it has
    // its answer.
    std::expected<ZipListing, std::string> preview(Manager& m, std::uint64_t id) {
        return rt::block_on(*env.runtime, zp::preview(m.inner(), id));
    }
    // The preview, checked to leave the downloads folder as it found it.
    std::expected<ZipListing, std::string> preview_untouched(Manager& m, std::uint64_t id) {
        // Nothing else may write to the folder between the two snapshots, so a download has to be
        // stopped before this is called.
        auto before = snapshot(env.downloads);
        auto out = preview(m, id);
        EXPECT_EQ(snapshot(env.downloads), before);
        return out;
    }
    // A failed ASSERT ends this helper, not the calling test. The total is 30 × 100,000 bytes, and
    // index 29 is the last part because numbering starts at 0.
    static void expect_archive(const std::expected<ZipListing, std::string>& l) {
        ASSERT_TRUE(l) << l.error();
        ASSERT_EQ(l->entries.size(), 30u);
        EXPECT_EQ(l->entries[29].name, "data/part029.bin");
        EXPECT_EQ(l->total_size, 3'000'000u);
        EXPECT_EQ(l->comment, "made for the preview");
    }
    // Starts a download and pauses it once it holds at least `bytes`.
    void pause_after(Manager& m, std::uint64_t id, std::uint64_t bytes) {
        m.inner()->start({id});
        ASSERT_TRUE(eventually([&] { return m.inner()->record(id)->downloaded >= bytes; }, 60s));
        m.inner()->pause({id});
        // pause merely asks for the stop. Without this wait the run could still be writing to its
        // file while the test takes its snapshots.
        ASSERT_TRUE(rt::block_on(*env.runtime, m.inner()->wait_stopped(id)));
        auto rec = m.inner()->record(id);
        ASSERT_EQ(rec->status, DownloadStatus::Stopped);
        // The download must not have finished, or the preview would read the complete file and the
        // test would prove nothing.
        ASSERT_LT(rec->downloaded, 3'000'000u);
    }

    ManagerEnv env;
    jorv::tests::Sandbox root;
};

TEST_F(ZipPreview, APausedArchiveIsListedFromTheServer) {
    // nginx applies the rate to a connection, which is why the record below allows just one. At
    // 400k a second the 3 MB take about seven seconds, long enough to stop the download after the
    // first 300,000 bytes.
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 400k;"});
    auto rec = env.download(1, web.url("/a.zip"), "a.zip");
    rec.max_connections = 1;
    env.seed(rec);
    auto m = env.start();
    pause_after(m, 1, 300'000);
    expect_archive(preview_untouched(m, 1));
    // Looking into the archive must not set the paused download going again.
    EXPECT_EQ(m.inner()->record(1)->status, DownloadStatus::Stopped);
}

TEST_F(ZipPreview, ACompletedArchiveIsListedFromDiskAndAMovedOneIsNot) {
    ts::Nginx web({.root = root.path()});
    auto rec = env.download(1, web.url("/a.zip"), "a.zip");
    env.seed(rec);
    // This playlist does not exist on the server and the download is not started: its kind alone
    // has to lead to the refusal.
    auto hls = env.download(2, web.url("/index.m3u8"), "video.mp4");
    hls.kind = Kind::Hls;
    env.seed(hls);
    auto m = env.start();
    // The events are taken before the start, so the completion cannot slip past the log.
    EventLog log(m.take_events());
    m.inner()->start({1});
    ASSERT_TRUE(log.wait_count<CoreEvent::DownloadCompleted>(1, 60s));
    // The record is waited for as well, so the test does not rely on whether the event or the new
    // status comes first.
    ASSERT_TRUE(eventually([&] { return m.inner()->record(1)->status == DownloadStatus::Completed; }));
    expect_archive(preview_untouched(m, 1));

    auto moved = env.downloads / "a.zip";
    // The server is still running and still has the archive, so the error shows that a completed
    // download is read from disk without falling back to its address.
    fs::rename(moved, root.path() / "elsewhere.zip");
    auto gone = preview_untouched(m, 1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "cannot open " + moved.string() + ": No such file or directory");

    auto stream = preview(m, 2);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "video streams are not ZIP archives");
    auto unknown = preview(m, 99);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "no such download");
}

TEST_F(ZipPreview, ACheckpointedTailIsReadFromThePartFileWhenTheServerIsGone) {
    const auto archive = jorv::tests::read_file(root.path() / "a.zip");
    const std::uint64_t size = archive.size();
    // The last 200,000 bytes cover everything a listing reads: 30 headers of 46 + 16 bytes, the
    // end record of 22 and the comment of 20 come to 1,902 bytes.
    const std::uint64_t tail_from = size - 200'000;
    auto part = env.downloads / "a.zip.jorvpart";
    {
        // Supplies a real address for the record and is gone again when the block ends, before the
        // manager starts.
        ts::Nginx web({.root = root.path()});
        auto rec = env.download(1, web.url("/a.zip"), "a.zip");
        rec.size = size;
        rec.resumable = true;
        rec.temp_path = part.string();
        // Has to agree with the segments saved below: 100,000 bytes of the first and 200,000 of
        // the last.
        rec.downloaded = 100'000 + (size - tail_from);
        // What a run would leave: the first bytes and the last segment written and checkpointed.
        std::string bytes(size, '\0');
        std::copy_n(archive.begin(), 100'000, bytes.begin());
        std::copy(archive.begin() + static_cast<std::ptrdiff_t>(tail_from), archive.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(tail_from));
        // The gap between the two written pieces stays zero, as in a file whose middle has not
        // arrived.
        ts::write_file(part, bytes);
        env.with_store([&](Store& s) {
            s.save_download(rec);
            // A segment holds its first byte, its last byte (inclusive) and the count of bytes
            // done. The first is done up to 100,000, the second completely.
            std::vector<StoredSegment> segs = {{0, tail_from - 1, 100'000},
                                               {tail_from, size - 1, size - tail_from}};
            s.save_progress(rec, segs);
        });
    }  // nginx ends here
    auto m = env.start();
    expect_archive(preview_untouched(m, 1));
    // Without the checkpoint the same bytes on disk are not trusted, and the server is gone.
    m.inner()->store().clear_segments(1);
    // Just the refusal is checked, because the text of a failed connection is not the subject
    // here.
    auto refused = preview_untouched(m, 1);
    ASSERT_FALSE(refused);
}

TEST_F(ZipPreview, AServerWithoutRangesCanOnlyBeListedWhenDone) {
    // max_ranges 0 makes nginx ignore Range headers and send the whole file. The rate limit again
    // leaves time for the pause.
    ts::Nginx web({.root = root.path(), .server_extra = "max_ranges 0; limit_rate 400k;"});
    auto rec = env.download(1, web.url("/a.zip"), "a.zip");
    rec.max_connections = 1;
    env.seed(rec);
    auto m = env.start();
    pause_after(m, 1, 300'000);
    // The part file holds the start of the archive, while its table of contents is at the end,
    // which this server will not send by itself.
    auto l = preview_untouched(m, 1);
    ASSERT_FALSE(l);
    EXPECT_EQ(
        l.error(),
        "this server does not support partial requests, so the archive's contents can be listed only after "
        "the download finishes");
}

TEST_F(ZipPreview, ServersThatDoNotTellOrDoNotAnswer) {
    ts::FaultServer server;
    // The route offers neither ranges nor a length, so there is no way to tell where the end of
    // the archive lies.
    server.route(
        "/nolength.zip",
        {.content = jorv::tests::read_file(root.path() / "a.zip"), .ranges = false, .send_length = false});
    ts::SilentPort silent;
    env.seed(env.download(1, server.url("/nolength.zip"), "nolength.zip"));
    env.seed(env.download(2, silent.url("/silent.zip"), "silent.zip"));
    auto m = env.start();
    auto unsized = preview_untouched(m, 1);
    ASSERT_FALSE(unsized);
    EXPECT_EQ(unsized.error(),
              "the server does not tell the file size, so the archive's contents can't be listed before the "
              "download finishes");
    // The time is taken to show that the scaled limit was applied: the text still speaks of 30
    // seconds, but the answer must come in under 10.
    auto started = std::chrono::steady_clock::now();
    auto silent_answer = preview_untouched(m, 2);
    ASSERT_FALSE(silent_answer);
    EXPECT_EQ(silent_answer.error(), "the server did not answer within 30 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(ZipPreview, AnFtpArchivePausedHalfWay) {
    jorv::tests::Sandbox ftp_root;
    fs::create_directories(ftp_root.path() / "pub");
    fs::copy_file(root.path() / "a.zip", ftp_root.path() / "pub" / "a.zip");
    // The rate is in bytes a second, so the 3 MB take about five seconds and half of them are
    // there after two or three.
    ts::Vsftpd ftp({.anon_root = ftp_root.path() / "pub", .extra = "anon_max_rate=600000\n"});
    auto rec = env.download(1, ftp.url("/a.zip"), "a.zip");
    // The kind is set by hand because the record is written straight to the store and does not
    // pass through the usual adding of a link.
    rec.kind = Kind::Ftp;
    rec.max_connections = 1;
    env.seed(rec);
    auto m = env.start();
    pause_after(m, 1, 1'500'000);
    expect_archive(preview_untouched(m, 1));
}

TEST_F(ZipPreview, AWeTransferLinkNamesTheDownloadAndLocksTheName) {
    ts::Nginx files({.root = root.path()});
    jorv::tests::Sandbox ca_dir;
    ts::TestCa ca(ca_dir.path());
    jorv::tests::Sandbox api_root;
    // An nginx location plays the API: it answers one path with a fixed JSON naming the file and
    // the address of its data. The size of 1 given there is not the archive's, and the listing
    // must work all the same.
    std::string extra =
        "location = /api/v4/transfers/t1/waybill { default_type application/json; return 200 '" +
        std::string(R"({"filename":"holiday photos.zip","segments":[{"url":")") + files.url("/a.zip") +
        R"(","size":1}]})" + "'; }\n";
    ts::Nginx api({.root = api_root.path(), .https = true, .ca = &ca, .server_extra = extra});
    // The base address is shared by the whole process, so the last line of the test resets it.
    wetransfer::TestHooks::api_base(api.url("/api/v4"));
    env.seed(env.download(1, "https://wetransfer.com/downloads/t1/h1", "h1"));
    auto m = env.start();
    // The clients belong to the manager, so the test's certificate authority can be added only
    // once the manager has started.
    http::TestHooks::trust_ca(m.inner()->clients(), ca.ca_cert());
    expect_archive(preview_untouched(m, 1));
    auto rec = m.inner()->record(1);
    // The record was seeded as "h1"; the new name is the one from the API's answer.
    EXPECT_EQ(rec->file_name, "holiday photos.zip");
    EXPECT_TRUE(rec->name_locked);
    // The record keeps the address of the share page and not the direct address the API gave.
    EXPECT_EQ(rec->url, "https://wetransfer.com/downloads/t1/h1");
    // Read from the store as well, since a change made just in memory would be lost with the
    // manager.
    auto stored = m.inner()->store().load_downloads();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].file_name, "holiday photos.zip");
    EXPECT_TRUE(stored[0].name_locked);
    wetransfer::TestHooks::api_base(std::nullopt);
}

}  // namespace
