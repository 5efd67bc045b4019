// jorv-get and jorv-fetch with ftp:// addresses: segmented downloads from vsftpd that end with the
// source's bytes, resumes after SIGKILL with REST from the saved progress, a server that refuses REST,
// a file that shrank between runs, and jorv-fetch's output line.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/servers/ftp_fault_server.hpp"
#include "tests/servers/ftp_servers.hpp"
#include "tests/support/files.hpp"

namespace ts = jorv::testservers;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using jorv::tests::random_bytes;
using jorv::tests::read_file;
using jorv::tests::sha256_hex;

namespace {

std::string jorv_get() {
    return std::string(JORV_BINARY_DIR) + "/bin/jorv-get";
}

// Runs jorv-get until it is killed at `after` (or sooner, once `ready` holds), or to its end when it finishes
// first; true when killed.
bool run_and_kill(const std::vector<std::string>& argv, const fs::path& log, std::chrono::milliseconds after,
                  const std::function<bool()>& ready = {}) {
    ts::Process p(argv, log);
    auto deadline = std::chrono::steady_clock::now() + after;
    while (std::chrono::steady_clock::now() < deadline && !(ready && ready())) {
        if (!p.running()) return false;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(p.pid(), SIGKILL);
    while (p.running()) std::this_thread::sleep_for(10ms);
    return true;
}

// Whether a running jorv-get has checkpointed progress in every one of at least two segments, read without
// opening its store (which would write, or create the file before the run does).
bool every_segment_checkpointed(const fs::path& db) {
    if (!fs::exists(db)) return false;
    sqlite3* conn = nullptr;
    bool all = false;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(conn, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT COUNT(*), MIN(downloaded) FROM segments", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            all = sqlite3_column_int64(st, 0) >= 2 && sqlite3_column_int64(st, 1) > 0;
        sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return all;
}

}  // namespace

TEST(JorvGetFtp, EightConnectionsEndWithTheSourceBytes) {
    jorv::tests::Sandbox dir;
    ts::make_readable(dir.path());
    auto data = random_bytes(24 * 1'048'576, 7);
    ts::write_file(dir.path() / "pub" / "big.bin", data);
    ts::Vsftpd server({.anon_root = dir.path() / "pub"});
    auto out = dir.path() / "out" / "big.bin";
    fs::create_directories(out.parent_path());
    auto log = dir.path() / "get.log";
    int rc = ts::run_command({jorv_get(), "-c", "8", "-o", out.string(), server.url("/big.bin")}, log);
    auto text = read_file(log);
    ASSERT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("\"outcome\":\"completed\""), std::string::npos) << text;
    EXPECT_EQ(sha256_hex(read_file(out)), sha256_hex(data));
    // More than one connection logged in and read a range of its own.
    auto flog = server.log();
    EXPECT_NE(flog.find("REST "), std::string::npos);
}

TEST(JorvGetFtp, KilledAndRerunResumesWithRestFromSavedProgress) {
    jorv::tests::Sandbox dir;
    ts::make_readable(dir.path());
    auto data = random_bytes(20 * 1'048'576, 11);
    ts::write_file(dir.path() / "pub" / "slow.bin", data);
    // 500 kB/s per connection: the run is killed once every segment has checkpointed part of its range.
    ts::Vsftpd server({.anon_root = dir.path() / "pub", .extra = "anon_max_rate=500000"});
    auto out = dir.path() / "out" / "slow.bin";
    fs::create_directories(out.parent_path());
    auto state = dir.path() / "state";
    std::vector<std::string> argv{jorv_get(),     "-c", "4",          "--state",
                                  state.string(), "-o", out.string(), server.url("/slow.bin")};
    ASSERT_TRUE(run_and_kill(argv, dir.path() / "run1.log", 30s,
                             [&] { return every_segment_checkpointed(state / "jorv.db"); }));
    auto before = server.log();
    auto log = dir.path() / "run2.log";
    int rc = ts::run_command(argv, log);
    ASSERT_EQ(rc, 0) << read_file(log);
    EXPECT_EQ(sha256_hex(read_file(out)), sha256_hex(data));

    // The rerun logged in again and every RETR of it was positioned with REST past the start: no
    // connection of the resumed run read the file from 0.
    auto after = server.log().substr(before.size());
    EXPECT_NE(after.find("REST "), std::string::npos) << after;
    std::size_t retr = 0, rest = 0;
    for (std::size_t at = after.find("\"RETR "); at != std::string::npos; at = after.find("\"RETR ", at + 1))
        ++retr;
    for (std::size_t at = after.find("\"REST "); at != std::string::npos; at = after.find("\"REST ", at + 1))
        ++rest;
    EXPECT_GT(retr, 0u);
    EXPECT_EQ(rest, retr) << after;
}

TEST(JorvGetFtp, RefusedRestEndsOnOneConnectionFromTheStart) {
    ts::FtpFaultServer server({.refuse_rest = true});
    auto data = random_bytes(3 * 1'048'576, 3);
    server.set_file("/f.bin", data);
    jorv::tests::Sandbox dir;
    auto out = dir.path() / "f.bin";
    auto log = dir.path() / "get.log";
    int rc = ts::run_command({jorv_get(), "-c", "8", "-o", out.string(), server.url("/f.bin")}, log);
    ASSERT_EQ(rc, 0) << read_file(log);
    EXPECT_EQ(sha256_hex(read_file(out)), sha256_hex(data));
    // No RETR ever ran after an accepted REST: every byte came from a transfer that began at 0.
    for (const auto& s : server.sessions()) {
        bool rest = false;
        for (const auto& c : s) rest = rest || c.starts_with("REST");
        if (rest) {
            EXPECT_EQ(std::count(s.begin(), s.end(), std::string("RETR /f.bin")), 0);
        }
    }
}

TEST(JorvGetFtp, FileThatShrankBetweenRunsStartsOver) {
    jorv::tests::Sandbox dir;
    ts::make_readable(dir.path());
    auto data = random_bytes(8 * 1'048'576, 5);
    ts::write_file(dir.path() / "pub" / "s.bin", data);
    ts::Vsftpd server({.anon_root = dir.path() / "pub", .extra = "anon_max_rate=500000"});
    auto out = dir.path() / "out" / "s.bin";
    fs::create_directories(out.parent_path());
    auto state = dir.path() / "state";
    std::vector<std::string> argv{jorv_get(),     "-c", "2",          "--state",
                                  state.string(), "-o", out.string(), server.url("/s.bin")};
    ASSERT_TRUE(run_and_kill(argv, dir.path() / "run1.log", 4000ms));
    auto smaller = data.substr(0, 5 * 1'048'576);
    ts::write_file(dir.path() / "pub" / "s.bin", smaller);
    auto log = dir.path() / "run2.log";
    int rc = ts::run_command(argv, log);
    ASSERT_EQ(rc, 0) << read_file(log);
    EXPECT_EQ(sha256_hex(read_file(out)), sha256_hex(smaller));
}

TEST(JorvFetchFtp, PrintsItsLineWithoutStatusAndEtag) {
    ts::FtpFaultServer server({.mdtm = "20240102030405"});
    server.set_file("/f.bin", "hello ftp");
    jorv::tests::Sandbox dir;
    auto out = dir.path() / "f.bin";
    auto log = dir.path() / "fetch.log";
    int rc = ts::run_command({std::string(JORV_BINARY_DIR) + "/bin/jorv-fetch", "--header", "X-Ignored: 1",
                              "-o", out.string(), server.url("/f.bin")},
                             log);
    auto text = read_file(log);
    ASSERT_EQ(rc, 0) << text;
    EXPECT_EQ(text,
              "{\"status\":null,\"totalSize\":9,\"resumable\":true,\"finalUrl\":\"" + server.url("/f.bin") +
                  "\",\"fileName\":null,\"mimeType\":null,\"etag\":null,\"lastModified\":\"Tue, 02 Jan 2024 "
                  "03:04:05 +0000\"}\n");
    EXPECT_EQ(read_file(out), "hello ftp");

    auto bad = dir.path() / "bad.log";
    EXPECT_EQ(ts::run_command({std::string(JORV_BINARY_DIR) + "/bin/jorv-fetch", "ftps://127.0.0.1/f"}, bad),
              1);
    EXPECT_EQ(read_file(bad), "only ftp:// URLs are supported (FTPS is not)\n");
}
