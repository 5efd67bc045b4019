/*
 * Exercises a SQLite-backed store of downloads, segments, queues and key/value entries through its
 * public calls, and checks the outcome from three sides: what the store reads back, what a second
 * connection sees in the file, and what was logged. The StoreTest fixture gives a test its own
 * folder and a log-capturing sink; RestoreTest adds a ruined database beside good backups, and the
 * small-disk fixtures put the database on a volume that can be filled. Tests that alter the
 * database file's own bytes close the store first, then reopen it to see what survived. Injected
 * faults come from SQL triggers, overwritten files, removed folders and a full disk.
 */
#include "core/store/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/small_disk.hpp"

namespace fs = std::filesystem;
namespace json = jorv::common::json;
using jorv::core::DownloadRecord;
using jorv::core::DownloadStatus;
using jorv::core::Queue;
using jorv::core::ResumeList;
using jorv::core::Store;
using jorv::core::StoredSegment;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using jorv::tests::read_file;

namespace {

// A second connection to the same file, for looking at rows the way the store cannot show them and for
// planting bad rows and failing triggers.
class Raw {
  public:
    // Opens with EXPECT because a fatal ASSERT returns from the function, which a constructor does
    // not allow. The five-second busy timeout makes a statement wait for a lock the store holds
    // instead of failing at once with SQLITE_BUSY.
    explicit Raw(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Raw() { sqlite3_close(db_); }
    // Runs one or more statements separated by semicolons. The ASSERT leaves this helper and not
    // the calling test, so a test goes on after a failed statement with the failure recorded.
    void exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "") << sql;
    }
    // Rows of the query, columns joined with '|', NULL as "NULL".
    std::vector<std::string> rows(const std::string& sql) {
        // A query that does not compile leaves st null: the failure is recorded, the loop is
        // skipped, finalizing null does nothing, and the caller gets an empty list.
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // The separator goes before every column but the first, so the columns A and 0
                // give "A|0" with no bar at the end.
                if (i) row += '|';
                // SQLite returns a null pointer for an SQL NULL, which must be caught before it is
                // added to a string. Numbers come converted to text, so expectations are written
                // as strings.
                auto* t = sqlite3_column_text(st, i);
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Keeps the store's log lines as "level message".
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Returns a copy made under the lock, so a test can walk the lines while threads of the store
    // still log.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  protected:
    // The base sink holds mutex_ while it calls this, so lines_ is changed under the same lock
    // that lines() and clear() take. Locking again here would deadlock on the plain std::mutex.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Builds the line from the raw payload and not through a formatter, so no time or logger
        // name gets in and tests can compare exact text such as "error progress 1: boom". The
        // sizes are passed along because these views need not end in a null byte.
        lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                     spdlog::level::to_string_view(msg.level).size()) +
                         " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// Returns what the command wrote to standard output, with its final newline. The exit status is
// dropped, so a command that cannot start or fails silently shows as an empty string, which the
// callers' comparisons then reject.
std::string run_program(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Masks off the file type and keeps the permission, set-id and sticky bits, so a private file
// compares equal to 0600 exactly. When stat fails the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Replaces the whole content. The stream is a temporary that closes at the end of the statement,
// so the bytes have left its buffer before the next line of a test opens the file.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The fixed seed makes two calls with the same length return the same bytes. The restore test
// relies on it: it compares the file set aside with a fresh random_bytes(8192) and keeps no copy.
std::string random_bytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Builds a filled-in record that differs by id and name. The name ends up in both the URL and the
// file name, so a name of 100000 characters makes a row of over 200000 bytes, which the journal
// tests use to grow the file quickly.
DownloadRecord record(std::uint64_t id, std::string name) {
    DownloadRecord r;
    r.id = id;
    // Must come before the next line, which moves name away.
    r.url = "https://example.test/" + name;
    r.file_name = std::move(name);
    r.save_dir = "/tmp/dl";
    r.cookies = "session=abc";
    // Two headers with the same name, so a round trip fails if duplicates are merged or reordered.
    r.headers = {{"X-A", "1"}, {"X-A", "2"}};
    r.status = DownloadStatus::Downloading;
    r.added_at = 1700000000000;
    return r;
}

Queue queue(std::string id) {
    Queue q;
    q.id = id;
    q.name = "Queue " + id;
    q.items = {1, 2};
    return q;
}

// Day 19723 after the epoch is 2024-01-01, so day(1) gives the backup name jorv-20240101.db and
// day(3) gives jorv-20240103.db. Starting at noon leaves room to add hours without changing the
// date, as day(1) plus six hours does.
std::chrono::system_clock::time_point day(int n) {
    // Noon UTC of consecutive days; the tests run with TZ=UTC so the local date is that day.
    return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * (19722 + n) + 12);
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        root_ = box_.path();
        // The folder is only named here and not created, so the first open has to make it, with
        // its permissions.
        dir_ = root_ / "com.jorv.app";
        db_ = dir_ / "jorv.db";
        sink_ = std::make_shared<CaptureSink>();
        // The logger outlives the test, so TearDown has to take this sink off again; otherwise
        // later tests would keep writing into it as well.
        jorv::common::log::get("store").sinks().push_back(sink_);
    }
    void TearDown() override {
        auto& sinks = jorv::common::log::get("store").sinks();
        std::erase(sinks, sink_);
    }

    // Opens the store at db_ and hands over ownership. A failed open is recorded and gives null,
    // so a test that goes on to use the store should ASSERT on it first. Destroying or resetting
    // the result closes the database.
    std::unique_ptr<Store> open() {
        auto s = Store::open(db_);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
        return s ? std::move(*s) : nullptr;
    }
    std::vector<std::string> log() { return sink_->lines(); }
    // Matches any part of the line, level word included. A text ending in a number also matches
    // longer numbers: "progress 1" would find "progress 10".
    std::vector<std::string> log_matching(const std::string& text) {
        std::vector<std::string> out;
        for (auto& line : log())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    // Lists the direct entries of a folder whose names start with the prefix; an empty prefix
    // lists them all, folders included. A missing folder throws.
    std::vector<fs::path> files_named(const fs::path& dir, const std::string& prefix) {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
        // Directory order is unspecified. Sorting makes it stable, and since backup names carry
        // year, month and day, it also puts the oldest backup first.
        std::sort(out.begin(), out.end());
        return out;
    }

    jorv::tests::Sandbox box_;
    fs::path root_, dir_, db_;
    std::shared_ptr<CaptureSink> sink_;
};

TEST_F(StoreTest, FirstOpenCreatesAPrivateWalDatabaseQuietly) {
    auto store = open();
    ASSERT_TRUE(store);
    store->save_download(record(1, "a.iso"));  // a write brings the journal files into being

    EXPECT_EQ(run_program("sqlite3 '" + db_.string() + "' 'PRAGMA journal_mode;'"), "wal\n");
    // The listing is alphabetical, so position 0 means that "downloads" is the first table. A
    // missing table would give npos and fail.
    EXPECT_EQ(run_program("sqlite3 '" + db_.string() + "' '.tables'").find("downloads"), 0u);
    EXPECT_EQ(mode_of(dir_), 0700u);
    // Checked while the store is still open, because SQLite removes the -wal and -shm files when
    // the last connection closes.
    for (const char* name : {"jorv.db", "jorv.db-wal", "jorv.db-shm"}) {
        ASSERT_TRUE(fs::exists(dir_ / name)) << name;
        EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
    }
    EXPECT_TRUE(files_named(dir_, "jorv.broken").empty());

    store->daily_backup(day(1));
    EXPECT_EQ(mode_of(dir_ / "backups"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "backups" / "jorv-20240101.db"), 0600u);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(log().empty()) << log().front();
}

TEST_F(StoreTest, OpenFailsWhenTheFileCannotBeReached) {
    {
        // A folder stands where the database file should be, so SQLite cannot open it. The error
        // must name the full path.
        fs::create_directories(root_ / "not-a-db" / "jorv.db");
        auto s = Store::open(root_ / "not-a-db" / "jorv.db");
        ASSERT_FALSE(s.has_value());
        EXPECT_THAT(s.error(),
                    HasSubstr("cannot read the database " + (root_ / "not-a-db" / "jorv.db").string()));
    }
    {
        // An ordinary file stands where a parent folder is needed, so the folder for the database
        // cannot be created.
        write_file(root_ / "plain-file", "x");
        auto s = Store::open(root_ / "plain-file" / "sub" / "jorv.db");
        EXPECT_FALSE(s.has_value());
    }
    // A path that cannot be opened is a different case from a damaged database: neither attempt
    // may start the restore path.
    EXPECT_TRUE(log_matching("restoring").empty());
}

TEST_F(StoreTest, DownloadsRoundTripAndTheRowIdWins) {
    auto store = open();
    // An empty store answers 0, so the highest id plus one gives 1 as the first id.
    EXPECT_EQ(store->max_download_id(), 0);
    auto a = record(2, "a.iso");
    auto b = record(1, "b.zip");
    b.size = 12345;
    b.error = "";
    // Saved as 2 then 1 and expected as 1 then 2: loading orders by id and not by the time of
    // writing.
    store->save_download(a);
    store->save_download(b);
    EXPECT_THAT(store->load_downloads(), ElementsAre(b, a));

    a.downloaded = 500;
    store->save_download(a);  // upsert: replaces, never duplicates
    EXPECT_EQ(store->load_downloads().back(), a);

    Raw raw(db_);
    // The record says 99 inside its JSON but is stored in row 7. It must load as 7, and the
    // highest id must be 7 too, which shows that both come from the id column and not from the
    // data.
    auto moved = record(99, "moved.bin");
    raw.exec("INSERT INTO downloads (id, data) VALUES (7, '" + json::write(moved) + "')");
    auto loaded = store->load_downloads();
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[2].id, 7u);
    EXPECT_EQ(loaded[2].file_name, "moved.bin");
    EXPECT_EQ(store->max_download_id(), 7);
}

TEST_F(StoreTest, UnreadableDownloadRowsAreSkippedLoggedAndKept) {
    auto store = open();
    store->save_download(record(1, "good.iso"));
    Raw raw(db_);
    // Three kinds of unreadable row: text that is not JSON, a blob in a text column, and valid
    // JSON with a status name the reader does not know. The good rows 1 and 9 lie on both sides,
    // so a load that stops at the first bad row would lose 9.
    raw.exec("INSERT INTO downloads (id, data) VALUES (5, 'not json')");
    raw.exec("INSERT INTO downloads (id, data) VALUES (6, X'7B7D')");  // a blob, not text
    raw.exec("INSERT INTO downloads (id, data) VALUES (8, '{\"id\":8,\"status\":\"sleeping\"}')");
    store->save_download(record(9, "also-good.iso"));

    auto loaded = store->load_downloads();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].id, 1u);
    EXPECT_EQ(loaded[1].id, 9u);
    EXPECT_EQ(log_matching("download 5 unreadable").size(), 1u);
    EXPECT_EQ(log_matching("download 8 unreadable").size(), 1u);
    EXPECT_EQ(raw.rows("SELECT id, data FROM downloads WHERE id IN (5, 8) ORDER BY id"),
              (std::vector<std::string>{"5|not json", "8|{\"id\":8,\"status\":\"sleeping\"}"}));
    // The bad rows' ids stay taken.
    store->save_download(record(10, "x"));
    // Removes the good rows above the bad ones, so the highest id left is 8, an unreadable row.
    // Counting it keeps a new download from being given an id that would overwrite the stored row.
    raw.exec("DELETE FROM downloads WHERE id IN (9, 10)");
    EXPECT_EQ(store->max_download_id(), 8);
}

// A list long enough to be read in many stretches at once: every record still comes in id order with its
// row's id, and each unreadable row is logged once, in its place.
TEST_F(StoreTest, ALongListLoadsInIdOrderWithItsUnreadableRowsInPlace) {
    // The rows are planted through a second connection, since the store would not write the bad
    // ones itself.
    auto store = open();
    constexpr std::uint64_t kRows = 5000;
    std::vector<DownloadRecord> expected;
    std::vector<std::uint64_t> bad_ids;
    // All rows go into one string and one transaction, which saves a separate commit for each of
    // the 5000 inserts.
    std::string sql = "BEGIN;";
    for (std::uint64_t id = 1; id <= kRows; ++id) {
        // The bad rows are 256, 257, the multiples of 997 (997, 1994, 2991, 3988, 4985) and the
        // last row, 5000. That covers two neighbours, scattered single rows and the end of the
        // list, and leaves 4992 good records.
        if (id % 997 == 0 || id == 256 || id == 257 || id == kRows) {
            sql += "INSERT INTO downloads (id, data) VALUES (" + std::to_string(id) + ", '{\"status\":1}');";
            bad_ids.push_back(id);
            continue;
        }
        auto rec = record(id, "file-" + std::to_string(id) + ".bin");
        rec.downloaded = id * 3;
        // Stored before rec.id is changed below, so expected holds the true id while the row's
        // JSON carries 0 for even ids.
        expected.push_back(rec);
        rec.id = id % 2 ? id : 0;  // the row's id wins over the one inside
        sql += "INSERT INTO downloads (id, data) VALUES (" + std::to_string(id) + ", '" + json::write(rec) +
               "');";
    }
    Raw raw(db_);
    raw.exec(sql + "COMMIT;");

    std::vector<DownloadRecord> loaded;
    store->each_download([&](DownloadRecord&& rec) {
        loaded.push_back(std::move(rec));
        // A slow taker holds the stretches being read behind it.
        if (loaded.size() % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    ASSERT_EQ(loaded.size(), expected.size());
    EXPECT_TRUE(loaded == expected);
    // Collected before load_downloads runs again further down, because that second read meets the
    // same bad rows. Comparing the ids as a list checks their order as well as that each was
    // logged once.
    std::vector<std::uint64_t> logged;
    for (const auto& line : log_matching(" unreadable"))
        logged.push_back(std::stoull(line.substr(line.find("download ") + 9)));
    EXPECT_EQ(logged, bad_ids);
    EXPECT_EQ(store->load_downloads(), expected);
}

TEST_F(StoreTest, TextThatIsNotUtf8ReadsBackAsWritten) {
    // Linux allows any bytes in a folder name; the record keeps the path as the file system's bytes.
    // Written raw, such a row could never be read again and the download started over beside it.
    struct Case {
        const char* what;
        std::string folder;
    };
    // The first folder name is split into several literals because a \x escape takes every hex
    // digit after it: "\xe9" directly followed by "chargements" would swallow the c.
    const std::vector<Case> cases{
        {"Latin-1 byte",
         "/home/u/T\xe9"
         "l\xe9"
         "chargements"},
        {"lone continuation and truncated sequence", "/d/\x80x\xe2\x82"},
        {"encoded surrogate and overlong slash", "/d/\xed\xa0\x80\xc0\xaf"},
        {"bytes beside valid UTF-8 and escapes", "/d/caf\xc3\xa9 \"q\"\\\xff\t\xfe"},
    };
    {
        auto store = open();
        std::uint64_t id = 1;
        for (const auto& c : cases) {
            auto rec = record(id, "file.bin");
            rec.save_dir = c.folder;
            rec.temp_path = c.folder + "/file.bin.jorvpart";
            // Odd ids go through save_download and even ids through save_progress, so both ways of
            // writing a record have to encode the raw bytes.
            if (id % 2)
                store->save_download(rec);
            else
                store->save_progress(rec, std::vector{StoredSegment{0, 99, 50}});
            ++id;
        }
        auto q = queue("Q");
        q.name = "nightly \xa0";
        store->save_queues(std::vector{q});
    }
    // A fresh connection to the file, as after a restart.
    auto store = open();
    auto loaded = store->load_downloads();
    ASSERT_EQ(loaded.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(loaded[i].save_dir, cases[i].folder);
        EXPECT_EQ(loaded[i].temp_path, cases[i].folder + "/file.bin.jorvpart");
    }
    EXPECT_EQ(store->load_segments(2), (std::vector{StoredSegment{0, 99, 50}}));
    auto queues = store->load_queues();
    EXPECT_TRUE(queues.all_read);
    ASSERT_EQ(queues.queues.size(), 1u);
    EXPECT_EQ(queues.queues[0].name, "nightly \xa0");
    EXPECT_TRUE(log().empty()) << log().front();

    // Rows stay valid UTF-8 text in the database, and rows of valid text are stored as before.
    Raw raw(db_);
    // The raw bytes must not reach the column as they are, so the text stays readable for other
    // SQLite tools and for SQL functions such as json_extract.
    for (const auto& row : raw.rows("SELECT data FROM downloads"))
        EXPECT_TRUE(jorv::common::utf8::valid(row));
    EXPECT_THAT(raw.rows("SELECT data FROM downloads WHERE id = 1"),
                ElementsAre(HasSubstr("\"/home/u/T\\udce9l\\udce9chargements\"")));
    auto plain = record(20, "plain.iso");
    store->save_download(plain);
    EXPECT_EQ(raw.rows("SELECT data FROM downloads WHERE id = 20"), std::vector{json::write(plain)});

    // A row an earlier version wrote with the raw bytes reads back too.
    auto legacy = record(30, "old.bin");
    // json::write would escape the raw byte, so the row is written with @ in its place and the @
    // characters are then replaced in the finished text. No other field of the record may contain
    // an @.
    legacy.save_dir = "/d/@t@";
    auto old_row = json::write(legacy);
    for (auto at = old_row.find('@'); at != std::string::npos; at = old_row.find('@')) old_row[at] = '\xe9';
    // Now set to the folder the row really holds, so that legacy is the expected result of the
    // load.
    legacy.save_dir = "/d/\xe9t\xe9";
    raw.exec("INSERT INTO downloads (id, data) VALUES (30, '" + old_row + "')");
    auto again = store->load_downloads();
    // The two extra rows are 20 and 30; 30 has the highest id and so comes last.
    ASSERT_EQ(again.size(), cases.size() + 2);
    EXPECT_EQ(again.back(), legacy);
}

TEST_F(StoreTest, CheckpointsReplaceTheWholeSegmentList) {
    auto store = open();
    auto rec = record(3, "big.iso");
    // A segment is start, end and bytes downloaded. An end of nullopt is open, for a range whose
    // last byte is not known, and must come back as nullopt and not as 0.
    std::vector<StoredSegment> segs{{0, 99, 100}, {100, std::nullopt, 7}};
    store->save_progress(rec, segs);
    EXPECT_EQ(store->load_segments(3), segs);
    EXPECT_EQ(store->load_downloads(), std::vector{rec});

    // Large offsets survive the signed column.
    std::vector<StoredSegment> three{{0, 9, 1}, {10, 19, 2}, {20, (1ull << 40), 3}};
    store->save_progress(rec, three);
    EXPECT_EQ(store->load_segments(3), three);
    Raw raw(db_);
    EXPECT_EQ(
        raw.rows("SELECT idx, start, end_, downloaded FROM segments WHERE download_id = 3 ORDER BY idx"),
        (std::vector<std::string>{"0|0|9|1", "1|10|19|2", "2|20|1099511627776|3"}));

    rec.downloaded = 6;
    // An empty list removes the stored segments but still saves the record, whose downloaded count
    // becomes 6.
    store->save_progress(rec, {});
    EXPECT_TRUE(store->load_segments(3).empty());
    EXPECT_EQ(store->load_downloads().front().downloaded, 6u);

    // Longer and shorter lists than the stored one, across the sizes the rows are written in.
    for (std::size_t n : {37u, 17u, 16u, 40u, 1u, 0u}) {
        std::vector<StoredSegment> list;
        // With n = 37 and k = 1 the segment is 1037 to 1999 with 38 downloaded. Since n enters the
        // start and the count, a row left from another round does not match.
        for (std::uint64_t k = 0; k < n; ++k) list.push_back({k * 1000 + n, k * 1000 + 999, k + n});
        if (n) list.back().end.reset();
        store->save_progress(rec, list);
        EXPECT_EQ(store->load_segments(3), list) << n;
        // A count of n with n - 1 as the highest index means the rows are numbered from 0 without
        // gaps. COALESCE turns the NULL maximum of no rows into -1, so n = 0 gives "0|-1".
        EXPECT_EQ(
            raw.rows("SELECT COUNT(*), COALESCE(MAX(idx), -1) FROM segments WHERE download_id = 3"),
            std::vector<std::string>{std::to_string(n) + "|" + std::to_string(static_cast<int>(n) - 1)});
    }

    // Two downloads with equal segments: clearing those of 3 must leave both records and the
    // segments of 4. Deleting 4 must then take its segments along with its record.
    store->save_progress(rec, segs);
    store->save_progress(record(4, "other"), segs);
    store->clear_segments(3);
    EXPECT_TRUE(store->load_segments(3).empty());
    EXPECT_EQ(store->load_segments(4), segs);
    EXPECT_EQ(store->load_downloads().size(), 2u);

    store->delete_download(4);
    EXPECT_TRUE(store->load_segments(4).empty());
    EXPECT_EQ(store->load_downloads().size(), 1u);
    EXPECT_EQ(log_matching("store: deleting download 4").size(), 1u);
}

TEST_F(StoreTest, AFailingCheckpointLeavesThePreviousOneIntact) {
    struct Case {
        const char* what;
        const char* trigger;
    };
    // Each trigger stops the checkpoint at a different statement. The first fires at index 1,
    // after the row for index 0 has gone in, so only a rollback of the whole checkpoint can bring
    // the old rows back.
    const Case cases[] = {
        {"second segment insert",
         "CREATE TRIGGER boom BEFORE INSERT ON segments WHEN NEW.idx = 1 BEGIN SELECT RAISE(ABORT, 'boom'); "
         "END"},
        {"record upsert",
         "CREATE TRIGGER boom BEFORE UPDATE ON downloads BEGIN SELECT RAISE(ABORT, 'boom'); END"},
        {"segment delete",
         "CREATE TRIGGER boom BEFORE DELETE ON segments BEGIN SELECT RAISE(ABORT, 'boom'); END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink_->clear();
        // Starts each case from a new database without the earlier trigger. The previous store and
        // raw connection were destroyed at the end of the last round, so nothing holds the files
        // open.
        fs::remove_all(dir_);
        auto store = open();
        auto rec = record(1, "f.iso");
        rec.downloaded = 100;
        // Three segments here and two in the next checkpoint, so replacing the list has to delete
        // a row. Without that the trigger on deletes would not fire.
        std::vector<StoredSegment> before{{0, 499, 50}, {500, 999, 50}, {1000, std::nullopt, 50}};
        store->save_progress(rec, before);

        Raw raw(db_);
        raw.exec(c.trigger);
        auto next = rec;
        next.downloaded = 900;
        store->save_progress(next, std::vector<StoredSegment>{{0, 499, 450}, {500, std::nullopt, 450}});
        // Record and segments must agree: keeping the old segments with the new downloaded count
        // would be a half-written checkpoint.
        EXPECT_EQ(store->load_segments(1), before);
        EXPECT_EQ(store->load_downloads(), std::vector{rec});
        EXPECT_EQ(log_matching("error progress 1: boom").size(), 1u);

        // No transaction is left open: the next checkpoint goes through.
        raw.exec("DROP TRIGGER boom");
        store->save_progress(next, before);
        EXPECT_EQ(store->load_downloads(), std::vector{next});
    }
}

// Checkpoints of many downloads at once, each thread its own download's in turn: every one is in the
// database when its call returns, and what stays is each download's last.
TEST_F(StoreTest, CheckpointsSavedAtOnceAreEachInTheDatabaseWhenTheirCallReturns) {
    auto store = open();
    constexpr std::uint64_t kDownloads = 8;
    constexpr std::uint64_t kRounds = 150;
    // Gives one to five segments, with the round as each one's downloaded count. For id 1, round 1
    // gives three segments and round 150 gives two.
    auto rows_of = [](std::uint64_t id, std::uint64_t round) {
        // The list's length changes too, so that a stale list would show as surplus or missing rows.
        std::vector<StoredSegment> list;
        for (std::uint64_t k = 0; k <= (round + id) % 5; ++k) list.push_back({k * 100, k * 100 + 99, round});
        return list;
    };
    // Threads count their mismatches here and the main thread checks the total after joining them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::uint64_t id = 1; id <= kDownloads; ++id) {
        threads.emplace_back([&, id] {
            auto rec = record(id, "f" + std::to_string(id));
            for (std::uint64_t round = 1; round <= kRounds; ++round) {
                rec.downloaded = round;
                auto list = rows_of(id, round);
                // This thread is the only writer of its id, so reading back straight after the
                // save must give exactly the list just saved, whatever the other threads are
                // doing.
                if (!store->save_progress(rec, list) || store->load_segments(id) != list) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);

    Raw raw(db_);
    for (std::uint64_t id = 1; id <= kDownloads; ++id) {
        auto last = rows_of(id, kRounds);
        EXPECT_EQ(store->load_segments(id), last) << id;
        // No row can carry more than round 150, so a minimum of 150 means that no segment of an
        // earlier round is left.
        EXPECT_EQ(raw.rows("SELECT COUNT(*), MIN(downloaded) FROM segments WHERE download_id = " +
                           std::to_string(id)),
                  std::vector<std::string>{std::to_string(last.size()) + "|" + std::to_string(kRounds)});
    }
    auto loaded = store->load_downloads();
    ASSERT_EQ(loaded.size(), kDownloads);
    for (const auto& rec : loaded) EXPECT_EQ(rec.downloaded, kRounds) << rec.id;
}

// Checkpoints that wait while another connection holds the database: one of them that fails keeps its
// previous checkpoint and takes none of the others with it.
TEST_F(StoreTest, AFailingCheckpointAmongOthersThatWaitedFailsAlone) {
    auto store = open();
    const std::vector<StoredSegment> before{{0, 499, 10}, {500, std::nullopt, 10}};
    for (std::uint64_t id = 1; id <= 6; ++id) store->save_progress(record(id, "f"), before);

    Raw raw(db_);
    // Added after the first checkpoints, so those go in normally and the update of download 4 is
    // the one refused.
    raw.exec(
        "CREATE TRIGGER boom BEFORE UPDATE ON downloads WHEN OLD.id = 4 BEGIN SELECT RAISE(ABORT, 'boom'); "
        "END");
    // Another connection holds the write lock: the first checkpoint waits for it inside the store, and the
    // ones after it wait for their turn.
    raw.exec("BEGIN IMMEDIATE");
    // Indexed by id, with slot 0 unused and -1 for a save that has not answered. It holds int
    // because the threads write their own elements at the same time; vector<bool> packs several
    // into one word, which would be a data race.
    std::vector<int> saved(7, -1);
    std::vector<std::thread> threads;
    auto save = [&](std::uint64_t id) {
        auto rec = record(id, "f");
        rec.downloaded = 100 + id;
        saved[id] =
            store->save_progress(rec, std::vector<StoredSegment>{{0, std::nullopt, 100 + id}}) ? 1 : 0;
    };
    // One save starts alone and gets 100 ms to reach the lock. The other five then pile up behind
    // it for 200 ms, so that they are waiting together when the lock is released.
    threads.emplace_back(save, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::uint64_t id = 2; id <= 6; ++id) threads.emplace_back(save, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Ends the empty transaction and frees the write lock, which lets the waiting saves go on.
    raw.exec("ROLLBACK");
    for (auto& t : threads) t.join();

    for (std::uint64_t id = 1; id <= 6; ++id) {
        SCOPED_TRACE(id);
        if (id == 4) {
            EXPECT_EQ(saved[id], 0);
            // Only the segments are compared by value here; the final count of six downloads shows
            // that the record of 4 is still there too.
            EXPECT_EQ(store->load_segments(id), before);
            continue;
        }
        EXPECT_EQ(saved[id], 1);
        EXPECT_EQ(store->load_segments(id), (std::vector<StoredSegment>{{0, std::nullopt, 100 + id}}));
        // Reads the stored row itself, so an answer from the store's memory cannot pass for a
        // written one.
        EXPECT_EQ(raw.rows("SELECT json_extract(data, '$.downloaded') FROM downloads WHERE id = " +
                           std::to_string(id)),
                  std::vector{std::to_string(100 + id)});
    }
    EXPECT_EQ(log_matching("error progress 4: boom").size(), 1u);
    EXPECT_TRUE(log_matching("error progress 1").empty());
    EXPECT_EQ(store->load_downloads().size(), 6u);
}

// Checkpoints saved together: each is in the database as save_progress would have written it, and one
// that the database refuses fails alone, keeping its earlier checkpoint.
TEST_F(StoreTest, CheckpointsSavedTogetherAreEachWrittenAndARefusedOneFailsAlone) {
    auto store = open();
    const std::vector<StoredSegment> before{{0, 499, 10}, {500, std::nullopt, 10}};
    for (std::uint64_t id = 1; id <= 4; ++id) store->save_progress(record(id, "f"), before);
    // The checkpoints hold pointers to these records, so recs must not grow or go away while a
    // call uses them. It is filled completely before save_all runs.
    std::vector<DownloadRecord> recs;
    std::vector<std::vector<StoredSegment>> rows;
    for (std::uint64_t id = 1; id <= 4; ++id) {
        recs.push_back(record(id, "f"));
        recs.back().downloaded = 100 + id;
        rows.push_back({{0, 299, 100 + id}, {300, 399, id}, {400, std::nullopt, 0}});
    }
    auto save_all = [&] {
        std::vector<Store::Checkpoint> all;
        for (std::size_t i = 0; i < recs.size(); ++i) all.push_back({.rec = &recs[i], .segments = rows[i]});
        store->save_progress_all(all);
    };
    // Compares the store's answer for the segments and the file's answer for the record. It reads
    // rows when called, so it checks the values of the latest change.
    auto expect_saved = [&](std::uint64_t id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(store->load_segments(id), rows[id - 1]);
        Raw raw(db_);
        EXPECT_EQ(raw.rows("SELECT json_extract(data, '$.downloaded') FROM downloads WHERE id = " +
                           std::to_string(id)),
                  std::vector{std::to_string(100 + id)});
    };

    save_all();
    for (std::uint64_t id = 1; id <= 4; ++id) expect_saved(id);
    EXPECT_TRUE(log().empty());

    // The second round raises the counts from 101..104 to 201..204 and shortens the lists from
    // three segments to one, so the old and the new checkpoint cannot be mistaken for each other.
    for (std::uint64_t id = 1; id <= 4; ++id) {
        recs[id - 1].downloaded += 100;
        rows[id - 1] = {{0, std::nullopt, 200 + id}};
    }
    Raw raw(db_);
    raw.exec(
        "CREATE TRIGGER boom BEFORE UPDATE ON downloads WHEN OLD.id = 3 BEGIN SELECT RAISE(ABORT, 'boom'); "
        "END");
    const auto saved_rows = rows;
    save_all();
    // Download 4 comes after the refused one, so it shows that the batch goes on past a failure
    // and does not stop there.
    for (std::uint64_t id : {1, 2, 4}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(store->load_segments(id), saved_rows[id - 1]);
    }
    // Still the values of the first round: 100 + 3, then 3, then 0.
    EXPECT_EQ(store->load_segments(3),
              (std::vector<StoredSegment>{{0, 299, 103}, {300, 399, 3}, {400, std::nullopt, 0}}));
    EXPECT_EQ(raw.rows("SELECT id, json_extract(data, '$.downloaded') FROM downloads ORDER BY id"),
              (std::vector<std::string>{"1|201", "2|202", "3|103", "4|204"}));
    EXPECT_EQ(log_matching("error progress 3: boom").size(), 1u);
    EXPECT_EQ(store->load_downloads().size(), 4u);
}

TEST_F(StoreTest, QueuesKeepTheirOrderAndUnreadableRows) {
    auto store = open();
    store->save_queues(std::vector{queue("A"), queue("B"), queue("C")});
    Raw raw(db_);
    EXPECT_EQ(raw.rows("SELECT id, ord FROM queues ORDER BY ord"),
              (std::vector<std::string>{"A|0", "B|1", "C|2"}));
    // Saving replaces the whole list: C is absent and so disappears, and ord is numbered again
    // from the new positions.
    store->save_queues(std::vector{queue("B"), queue("A")});
    EXPECT_EQ(raw.rows("SELECT id, ord FROM queues ORDER BY ord"), (std::vector<std::string>{"B|0", "A|1"}));
    auto loaded = store->load_queues();
    EXPECT_TRUE(loaded.all_read);
    EXPECT_EQ(loaded.queues, (std::vector{queue("B"), queue("A")}));
    EXPECT_TRUE(log().empty());

    // Moves A to 2 so that the bad row can sit between the two good ones. Its item -1 cannot be an
    // id, so the row is left out of the list and all_read turns false.
    raw.exec("UPDATE queues SET ord = 2 WHERE id = 'A'");
    raw.exec("INSERT INTO queues (id, ord, data) VALUES ('bad', 1, '{\"id\":\"bad\",\"items\":[-1]}')");
    loaded = store->load_queues();
    EXPECT_FALSE(loaded.all_read);
    EXPECT_EQ(loaded.queues, (std::vector{queue("B"), queue("A")}));
    EXPECT_EQ(
        log_matching("warning some saved queues could not be read; keeping them stored as they are").size(),
        1u);
    // Loading must not remove what it could not read.
    EXPECT_EQ(raw.rows("SELECT id FROM queues WHERE id = 'bad'").size(), 1u);
}

TEST_F(StoreTest, AFailingQueueSaveKeepsTheOldList) {
    auto store = open();
    store->save_queues(std::vector{queue("A"), queue("B")});
    Raw raw(db_);
    // Z is the second of three, so Y has already been inserted when the save fails. The old list
    // A, B comes back only if the removal and the first insert are undone together.
    raw.exec(
        "CREATE TRIGGER boom BEFORE INSERT ON queues WHEN NEW.id = 'Z' BEGIN SELECT RAISE(ABORT, 'boom'); "
        "END");
    store->save_queues(std::vector{queue("Y"), queue("Z"), queue("A")});
    EXPECT_EQ(store->load_queues().queues, (std::vector{queue("A"), queue("B")}));
    raw.exec("DROP TRIGGER boom");
    // Goes through only if the failed save left no transaction open.
    store->save_queues(std::vector{queue("Y")});
    EXPECT_EQ(store->load_queues().queues, std::vector{queue("Y")});
}

TEST_F(StoreTest, KeyValueEntries) {
    auto store = open();
    EXPECT_EQ(store->get_kv("settings"), std::nullopt);
    EXPECT_TRUE(store->set_kv("settings", "{\"a\":1}"));
    EXPECT_TRUE(store->set_kv("settings", "{\"a\":2}"));
    EXPECT_EQ(store->get_kv("settings"), "{\"a\":2}");
    EXPECT_TRUE(store->set_kv("restart_resume", "{}"));
    EXPECT_EQ(store->get_kv("restart_resume"), "{}");

    Raw raw(db_);
    // A blob whose bytes are valid UTF-8 is read as text, while the single byte FF is not valid
    // and answers like a missing key. Neither is logged.
    raw.exec("INSERT INTO kv (key, value) VALUES ('utf8-blob', X'C3A9'), ('bad-blob', X'FF')");
    EXPECT_EQ(store->get_kv("utf8-blob"), "\xC3\xA9");
    EXPECT_EQ(store->get_kv("bad-blob"), std::nullopt);
    EXPECT_TRUE(log().empty());

    // A refused write is reported, and logged with its key but never its value.
    raw.exec("CREATE TRIGGER boom BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'boom'); END");
    EXPECT_FALSE(store->set_kv("settings", "{\"cookie\":\"secret-value\"}"));
    EXPECT_EQ(store->get_kv("settings"), "{\"a\":2}");
    ASSERT_EQ(log_matching("error store: cannot write settings").size(), 1u);
    EXPECT_TRUE(log_matching("secret-value").empty());
}

TEST_F(StoreTest, ResumeListJson) {
    EXPECT_EQ(json::write(ResumeList{{3, 7}, {"main"}}), R"({"downloads":[3,7],"queues":["main"]})");
    EXPECT_EQ(json::write(ResumeList{}), R"({"downloads":[],"queues":[]})");
    // Accepted forms: a missing key leaves its list empty, an unknown key is ignored, the order of
    // keys does not matter, and the two lists may also come by position in an array.
    const std::pair<const char*, ResumeList> good[] = {
        {"{}", {}},
        {R"({"downloads":[5]})", {{5}, {}}},
        {R"({"queues":["q"],"downloads":[1],"other":true})", {{1}, {"q"}}},
        {R"([[2],["x"]])", {{2}, {"x"}}},
        {"[]", {}},
    };
    for (const auto& [text, want] : good) {
        auto got = json::read<ResumeList>(text);
        ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
        EXPECT_EQ(*got, want) << text;
    }
    // Refused forms: ids that are negative or fractional, a queue that is not a string, an array
    // with a third element, a repeated key, and text after the end of the value.
    for (const char* bad :
         {"not json", R"({"downloads":[-1]})", R"({"downloads":[1.5]})", R"({"queues":[1]})", R"([[],[],[]])",
          R"({"downloads":[],"downloads":[]})", "{} x"}) {
        EXPECT_FALSE(json::read<ResumeList>(bad).has_value()) << bad;
    }
}

// Backups of three days, each holding one more download than the day before.
class RestoreTest : public StoreTest {
  protected:
    // Leaves three good backups and a ruined database. The backup of day d holds downloads 1 to d,
    // so the ids found after a restore tell which one was used: {1, 2} means day 2.
    void make_backups() {
        auto store = open();
        for (int d = 1; d <= 3; ++d) {
            store->save_download(record(d, "file" + std::to_string(d)));
            store->daily_backup(day(d));
        }
        // Closes the database before its file is overwritten, so no open connection or journal is
        // left to mix with the random bytes.
        store.reset();
        backups_ = files_named(dir_ / "backups", "jorv-");
        ASSERT_EQ(backups_.size(), 3u);
        // Appends, so a test that calls this more than once has to clear original_ itself.
        for (auto& b : backups_) original_.push_back(read_file(b));
        write_file(db_, random_bytes(8192));
        // Drops what was logged while setting up, so later counts cover the reopening alone.
        sink_->clear();
    }
    std::vector<std::uint64_t> ids(Store& s) {
        std::vector<std::uint64_t> out;
        for (auto& r : s.load_downloads()) out.push_back(r.id);
        return out;
    }
    std::vector<fs::path> backups_;
    std::vector<std::string> original_;
};

TEST_F(RestoreTest, ARandomFileIsSetAsideAndTheNewestBackupRestored) {
    make_backups();
    ASSERT_EQ(backups_[2].filename(), "jorv-20240103.db");
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_THAT(ids(*store), ElementsAre(1, 2, 3));

    auto broken = files_named(dir_, "jorv.broken-");
    ASSERT_EQ(broken.size(), 1u);
    // The damaged file must be kept byte for byte under its new name, so its content can still be
    // looked into.
    EXPECT_EQ(read_file(broken[0]), random_bytes(8192));
    EXPECT_EQ(mode_of(broken[0]), 0600u);
    EXPECT_EQ(mode_of(db_), 0600u);
    EXPECT_EQ(
        log_matching("error database " + db_.string() + " failed the integrity check; restoring").size(), 1u);
    EXPECT_EQ(log_matching("warning database restored from " + backups_[2].string()).size(), 1u);
    // Restoring copies the backup and must not open it in a way that changes it.
    for (std::size_t i = 0; i < backups_.size(); ++i) EXPECT_EQ(read_file(backups_[i]), original_[i]);

    // The restored copy is a working database again.
    store->save_download(record(4, "after"));
    // The second open must find a database that passes the check: a repeated restore would lose
    // download 4 and leave a second file set aside.
    store.reset();
    EXPECT_THAT(ids(*open()), ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(files_named(dir_, "jorv.broken-").size(), 1u);
}

TEST_F(RestoreTest, AnEmptiedOrForeignDatabaseIsRestoredWhenABackupExists) {
    struct Case {
        const char* what;
        std::string content;  // the database file as found
        bool with_backups;
        std::vector<std::uint64_t> want;
    };
    std::string foreign;
    {
        // A valid SQLite file that holds somebody else's table.
        auto other = dir_.parent_path() / "foreign.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        foreign = read_file(other);
    }
    // A file that opens as valid SQLite, or is simply empty, still counts as damage when there is
    // a backup to go back to. An empty file without backups is taken as a new store, with nothing
    // set aside.
    const Case cases[] = {
        {"zero bytes, backups", "", true, {1, 2, 3}},
        {"foreign tables, backups", foreign, true, {1, 2, 3}},
        {"zero bytes, no backup", "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        backups_.clear();
        original_.clear();
        make_backups();
        if (!c.with_backups) fs::remove_all(dir_ / "backups");
        write_file(db_, c.content);
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(ids(*store), c.want);
        EXPECT_EQ(files_named(dir_, "jorv.broken-").size(), c.with_backups ? 1u : 0u);
    }
    // A missing file is a new store, even beside backups.
    fs::remove_all(dir_);
    backups_.clear();
    original_.clear();
    make_backups();
    // A file that is missing, unlike one that is empty, does not bring a backup back: the store
    // starts with no downloads although three backups lie beside it.
    fs::remove(db_);
    EXPECT_TRUE(ids(*open()).empty());
    EXPECT_TRUE(files_named(dir_, "jorv.broken-").empty());
}

TEST_F(RestoreTest, DamagedBackupsAreSkipped) {
    struct Case {
        const char* what;
        std::vector<int> damaged;  // indexes into the three backups, oldest first
        bool remove_folder;
        std::vector<std::uint64_t> want;
    };
    // With the newest backup damaged the next older one is used, which gives {1, 2}. With none
    // usable the store still opens, empty, and says so in the log.
    const Case cases[] = {
        {"newest damaged", {2}, false, {1, 2}},
        {"all damaged", {0, 1, 2}, false, {}},
        {"no backups folder", {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        backups_.clear();
        original_.clear();
        make_backups();
        for (int i : c.damaged)
            write_file(backups_[i], "garbage, not a database at all" + random_bytes(4096));
        if (c.remove_folder) fs::remove_all(dir_ / "backups");

        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(ids(*store), c.want);
        for (int i : c.damaged)
            EXPECT_EQ(log_matching("warning backup " + backups_[i].string() + " is damaged too").size(), 1u);
        EXPECT_EQ(log_matching("no usable backup; starting with an empty download list").size(),
                  c.want.empty() ? 1u : 0u);
        EXPECT_EQ(files_named(dir_, "jorv.broken-").size(), 1u);
        if (!c.remove_folder) {
            // Damaged backups are passed over and not deleted, so three files remain.
            EXPECT_EQ(files_named(dir_ / "backups", "jorv-").size(), 3u);
        }
    }
}

// The list read beside the check of a file whose list reads well while another of its tables is damaged: the
// file fails the check as before, and the newest backup's list is what loads, not what was read of the file.
TEST_F(RestoreTest, AListReadBesideTheCheckOfADamagedFileIsNotLoaded) {
    make_backups();
    // With no file at the path the open below starts a new database and ignores the backups.
    fs::remove(db_);
    {
        auto store = open();
        // Ids 7 to 9 do not occur in the backups, which hold 1 to 3, so the loaded ids show where
        // the list came from.
        for (std::uint64_t id : {7, 8, 9}) store->save_download(record(id, "damaged-" + std::to_string(id)));
        store->set_kv("window", std::string(3000, 'w'));
    }
    std::int64_t page = 0, page_size = 0;
    {
        // Scoped so that the connection is closed before the file's bytes are changed.
        Raw raw(db_);
        page = std::stoll(raw.rows("SELECT rootpage FROM sqlite_master WHERE name = 'kv'").at(0));
        page_size = std::stoll(raw.rows("PRAGMA page_size").at(0));
    }
    {
        std::fstream f(db_, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers its pages from 1, so page 5 with a size of 4096 starts at byte 16384.
        // Opening for both input and output keeps the rest of the file, which output alone would
        // truncate.
        f.seekp((page - 1) * page_size);
        f << random_bytes(static_cast<std::size_t>(page_size));
    }
    // Makes sure the damage missed the downloads table. Otherwise the list could not be read at
    // all and the test would prove nothing about dropping it.
    EXPECT_EQ(Raw(db_).rows("SELECT id FROM downloads ORDER BY id"),
              (std::vector<std::string>{"7", "8", "9"}));
    const auto damaged = read_file(db_);
    sink_->clear();

    auto opened = Store::open(db_, [](DownloadRecord&&) {});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // False means that the list passed to the callback must not be used and the caller has to load
    // again.
    EXPECT_FALSE((*opened)->take_read_beside());
    EXPECT_THAT(ids(**opened), ElementsAre(1, 2, 3));
    auto broken = files_named(dir_, "jorv.broken-");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(read_file(broken[0]), damaged);
    EXPECT_EQ(log_matching("restoring").size(), 1u);
    EXPECT_EQ(log_matching("warning database restored from " + backups_[2].string()).size(), 1u);
    EXPECT_TRUE(log_matching("unreadable").empty());
}

// The list read beside the check is what loads only while the database is as it was read: a row another
// program or the store itself writes after the open is in the list, and an unreadable row is logged once.
TEST_F(StoreTest, AListReadBesideTheCheckGivesWayToLaterWrites) {
    {
        auto store = open();
        for (std::uint64_t id = 1; id <= 600; ++id)
            store->save_download(record(id, "f" + std::to_string(id)));
        Raw(db_).exec("INSERT INTO downloads (id, data) VALUES (700, 'not json')");
    }
    std::vector<std::uint64_t> want(600);
    // Ids 1 to 600. Row 700 is unreadable and so is not expected in any case.
    std::iota(want.begin(), want.end(), 1);
    struct Case {
        const char* what;
        std::function<void(Store&)> after_open;
        std::vector<std::uint64_t> added;
    };
    const Case cases[] = {
        {"nothing written", [](Store&) {}, {}},
        {"another program's row",
         [&](Store&) {
             Raw(db_).exec("INSERT INTO downloads (id, data) VALUES (800, '" + json::write(record(800, "x")) +
                           "')");
         },
         {800}},
        {"the store's own row", [](Store& s) { s.save_download(record(900, "y")); }, {900}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink_->clear();
        std::vector<std::uint64_t> read;
        // The callback collects the list read during the open. Whether it still holds is known
        // only after take_read_beside has answered.
        auto opened = Store::open(db_, [&read](DownloadRecord&& rec) { read.push_back(rec.id); });
        ASSERT_TRUE(opened.has_value()) << opened.error();
        auto& store = **opened;
        c.after_open(store);
        // The rows stay in the database from case to case, so want grows with them: 600 ids, then
        // 601 with 800, then 602 with 900.
        want.insert(want.end(), c.added.begin(), c.added.end());
        const bool taken = store.take_read_beside();
        // Only the unchanged database must give a true answer. In the other cases the final list
        // is what counts, and it has to include the added row.
        if (c.added.empty()) {
            EXPECT_TRUE(taken);
        }
        std::vector<std::uint64_t> loaded = read;
        if (!taken) {
            loaded.clear();
            for (auto& r : store.load_downloads()) loaded.push_back(r.id);
        }
        EXPECT_EQ(loaded, want);
        // Reading during the open and loading again later both meet row 700, but the log may name
        // it only once.
        EXPECT_EQ(log_matching("download 700 unreadable").size(), 1u);
        // The list can be taken once; a second call answers false.
        EXPECT_FALSE(store.take_read_beside());
    }
}

TEST_F(StoreTest, OneBackupADayFiveKept) {
    auto store = open();
    // A folder and a file that are not backups must survive the clearing of old ones, while the
    // partial file must go with the next backup.
    fs::create_directories(dir_ / "backups" / "keep-folder");
    write_file(dir_ / "backups" / "notes.txt", "mine");
    write_file(dir_ / "backups" / "jorv-20240101.db.partial", "left by a crash");

    store->save_download(record(1, "one"));
    store->daily_backup(day(1));
    EXPECT_FALSE(fs::exists(dir_ / "backups" / "jorv-20240101.db.partial"));
    store->save_download(record(2, "two"));
    store->daily_backup(day(1) + std::chrono::hours(6));  // same day: the first copy stands
    // Holds download 1 alone, so the second call on the same day did not replace the copy.
    Raw first(dir_ / "backups" / "jorv-20240101.db");
    EXPECT_EQ(first.rows("SELECT id FROM downloads"), std::vector<std::string>{"1"});

    // Days 1 to 7 make seven backups in all; the two oldest are dropped and days 3 to 7 remain.
    for (int d = 2; d <= 7; ++d) store->daily_backup(day(d));
    std::vector<std::string> names;
    for (auto& p : files_named(dir_ / "backups", "")) names.push_back(p.filename().string());
    EXPECT_EQ(names,
              (std::vector<std::string>{"jorv-20240103.db", "jorv-20240104.db", "jorv-20240105.db",
                                        "jorv-20240106.db", "jorv-20240107.db", "keep-folder", "notes.txt"}));
    Raw last(dir_ / "backups" / "jorv-20240107.db");
    EXPECT_EQ(last.rows("SELECT id FROM downloads ORDER BY id"), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(log().empty());
}

// A backup that cannot be made is logged and leaves neither a backup nor its partial file; a database that
// went away is not brought back as an empty file.
TEST_F(StoreTest, AFailedBackupLeavesNoFile) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* error;
        bool database_stays;
    };
    const fs::path backups = dir_ / "backups", partial = backups / "jorv-20240101.db.partial";
    // The folder in the way has a folder inside it, so a plain remove cannot clear it. In the
    // second case the file is moved from under the open store.
    const Case cases[] = {
        {"the partial name is a folder", [&] { fs::create_directories(partial / "inside"); }, "File exists",
         true},
        {"the database file is gone", [&] { fs::rename(db_, root_ / "elsewhere.db"); },
         "unable to open database file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        sink_->clear();
        auto store = open();
        store->save_download(record(1, "one"));
        fs::create_directories(backups);
        // Runs after the store is open and holds a download, so it is the backup that fails and
        // not the open.
        c.spoil();
        store->daily_backup(day(1));
        // Compares the whole log, so a second message about the same failure would not pass.
        EXPECT_THAT(log(), ElementsAre("warning backup failed: " + std::string(c.error)));
        EXPECT_FALSE(fs::exists(backups / "jorv-20240101.db"));
        // Asks for a regular file and not for mere existence, because in the first case the
        // planted folder of that name stays.
        EXPECT_FALSE(fs::is_regular_file(partial));
        EXPECT_EQ(fs::exists(db_), c.database_stays);
    }
}

// A large store is copied while settings and downloads are saved and another program reads the database
// now and then, as the desktop tests do: no save is lost, and the copy is one consistent state holding at
// least what was stored before it began.
TEST_F(StoreTest, SavesMadeDuringABackupStayAndTheCopyIsOneState) {
    constexpr std::uint64_t kStored = 40'000;
    {
        auto store = open();
        store->save_download(record(1, "seed"));
        // Fills the table inside SQLite by copying the JSON of row 1 to ids 2 to 40000, much
        // faster than as many saves. Each copy carries id 1 inside, which does no harm since the
        // row's id wins.
        Raw(db_).exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kStored) +
                      ") INSERT INTO downloads SELECT i, (SELECT data FROM downloads WHERE id = 1) FROM n");
    }
    auto store = open();
    // Runs the sqlite3 program, a separate process, with a wait of up to five seconds for locks.
    // Its output ends in a newline, so expectations carry one too.
    auto outside_read = [&] {
        return run_program("sqlite3 -cmd '.timeout 5000' '" + db_.string() +
                           "' \"SELECT value FROM kv WHERE key = 'settings'\"");
    };

    std::atomic<bool> done = false;
    std::thread backup([&] {
        store->daily_backup(day(1));
        done = true;
    });
    std::uint64_t last = kStored;
    // Saves at least once even if the backup finishes first, then goes on until it is done. The
    // download is saved before the setting, which the check of the copy depends on.
    do {
        ++last;
        store->save_download(record(last, "during" + std::to_string(last)));
        EXPECT_TRUE(store->set_kv("settings", "value " + std::to_string(last)));
        if (last % 10 == 0) {
            EXPECT_EQ(outside_read(), "value " + std::to_string(last) + "\n");
        }
    } while (!done);
    backup.join();
    EXPECT_EQ(outside_read(), "value " + std::to_string(last) + "\n");
    ++last;
    store->save_download(record(last, "after"));
    ASSERT_TRUE(store->set_kv("settings", "after"));
    EXPECT_EQ(outside_read(), "after\n");
    store.reset();
    EXPECT_TRUE(log().empty()) << log().front();

    store = open();
    auto loaded = store->load_downloads();
    // The ids run from 1 to last without gaps, so the number of records equals the last id.
    ASSERT_EQ(loaded.size(), last);
    EXPECT_EQ(loaded.back().id, last);
    EXPECT_EQ(loaded.back().file_name, "after");
    EXPECT_EQ(store->get_kv("settings"), "after");

    // Each round saved download n, then the setting "value n": a copy of one state holds the ids 1..m
    // without a gap, and the setting of round m or m - 1 (none before the first round).
    Raw copy(dir_ / "backups" / "jorv-20240101.db");
    EXPECT_EQ(copy.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    auto counted = copy.rows("SELECT count(*), max(id) FROM downloads").at(0);
    auto bar = counted.find('|');
    const auto copied = std::stoull(counted.substr(0, bar)), top = std::stoull(counted.substr(bar + 1));
    // Ids start at 1 and are unique, so a count equal to the highest id leaves no room for a gap.
    EXPECT_EQ(copied, top);
    EXPECT_GE(copied, kStored);
    // The download named "after" was saved when the backup had already ended, so the copy cannot
    // hold it.
    EXPECT_LT(copied, last);
    // With 40005 downloads copied the setting is "value 40005", or "value 40004" if the copy falls
    // between the two saves of that round. With 40001 it may be absent, since no setting came
    // before; with 40000 it must be.
    std::vector<std::string> this_round{"value " + std::to_string(copied)}, last_round;
    if (copied == kStored) this_round.clear();
    if (copied - 1 > kStored) last_round = {"value " + std::to_string(copied - 1)};
    EXPECT_THAT(copy.rows("SELECT value FROM kv WHERE key = 'settings'"),
                ::testing::AnyOf(::testing::Eq(this_round), ::testing::Eq(last_round)))
        << copied;
}

// A data folder removed while the store runs: what was stored and what is written after goes to a new
// database at the path, in a folder made private again, and a reopen finds it all. A file someone else
// put at the path meanwhile is not written over.
TEST_F(StoreTest, ADatabaseGoneFromItsPathIsWrittenThereAgain) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->save_download(record(1, "before.iso")));
    ASSERT_TRUE(store->save_progress(record(2, "part.iso"), std::vector<StoredSegment>{{0, 99, 40}}));
    ASSERT_TRUE(store->set_kv("settings", "before"));
    ASSERT_TRUE(store->save_queues(std::vector{queue("A")}));
    EXPECT_FALSE(store->lost());

    // On Linux a removed file stays usable through the descriptors already open, so the store can
    // go on reading and writing while nothing at the path shows its data.
    fs::remove_all(dir_);
    EXPECT_TRUE(store->lost());
    ASSERT_TRUE(store->save_download(record(3, "while-gone.iso")));
    ASSERT_TRUE(store->set_kv("settings", "while gone"));
    ASSERT_TRUE(store->replace_lost()) << "nothing at the path";
    EXPECT_FALSE(store->lost());
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(mode_of(db_), 0600u);
    // replace_extension turns jorv.db into jorv.db.partial. The new database must not leave such a
    // file behind.
    EXPECT_FALSE(fs::exists(fs::path(db_).replace_extension("db.partial")));
    ASSERT_TRUE(store->save_download(record(4, "after.iso")));
    ASSERT_TRUE(store->delete_download(1));
    EXPECT_EQ(mode_of(fs::path(db_.string() + "-wal")), 0600u);

    // Someone else's file at the path.
    fs::rename(db_, root_ / "aside.db");
    write_file(db_, "not ours");
    // A file at the path is not enough: it has to be the one the store has open. Hence lost() is
    // true with a foreign file there, and false again once the store's own file is moved back.
    EXPECT_TRUE(store->lost());
    auto refused = store->replace_lost();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("another file"));
    EXPECT_EQ(read_file(db_), "not ours");
    fs::remove(db_);
    fs::rename(root_ / "aside.db", db_);
    EXPECT_FALSE(store->lost());

    store.reset();
    store = open();
    ASSERT_TRUE(store);
    std::vector<std::uint64_t> ids;
    for (const auto& r : store->load_downloads()) ids.push_back(r.id);
    // 1 was deleted after the replacement, 2 was stored before the loss, 3 while the folder was
    // gone and 4 afterwards.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(store->load_segments(2), (std::vector<StoredSegment>{{0, 99, 40}}));
    EXPECT_EQ(store->get_kv("settings"), "while gone");
    EXPECT_EQ(store->load_queues().queues, std::vector{queue("A")});
    Raw raw(db_);
    EXPECT_EQ(raw.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The database on a small disk of its own, which the tests fill.
class SmallDiskStore : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does,
        // so it has to cope with a disk that was not created.
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        disk_.emplace(root_ / "small", disk_bytes());
        if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        // Points the paths of the base fixture at the mounted volume, so open() and the helpers
        // work there unchanged.
        dir_ = root_ / "small" / "com.jorv.app";
        db_ = dir_ / "jorv.db";
    }
    void TearDown() override {
        // Released before the base fixture's teardown and before the sandbox folder that holds the
        // mount point goes away. Resetting an empty optional does nothing.
        disk_.reset();
        StoreTest::TearDown();
    }
    // 12 MiB, enough for a journal of several megabytes before the filler takes the rest. A
    // derived fixture can choose another size.
    virtual std::uint64_t disk_bytes() const { return 12 << 20; }

    std::optional<jorv::tests::SmallDisk> disk_;
};

// A data volume of a few megabytes, which the store's own writes fill.
class TinyDiskStore : public SmallDiskStore {
  protected:
    std::uint64_t disk_bytes() const override { return 3 << 20; }
};

// Writes made while the disk is full are kept, read back, and reach the database with the first write
// that finds room again; a delete's files step runs only once the delete is in the database.
TEST_F(SmallDiskStore, WritesOnAFullDiskAreKeptUntilThereIsRoom) {
    auto store = open();
    ASSERT_TRUE(store);
    // Declared after the store, so it is destroyed first; the callback holds a reference to it and
    // is not expected to run after the last check of told.
    std::vector<jorv::core::SaveState> told;
    store->on_save_state([&told](const jorv::core::SaveState& s) { told.push_back(s); });
    ASSERT_TRUE(store->save_download(record(1, "gone.iso")));
    ASSERT_TRUE(store->save_download(record(2, "gone-with-files.iso")));
    ASSERT_TRUE(store->set_kv("settings", "before"));
    ASSERT_TRUE(store->save_queues(std::vector{queue("A")}));

    std::vector<DownloadRecord> added;
    {
        jorv::tests::DiskFiller fill(root_ / "small" / "filler");
        ASSERT_TRUE(fill.filled());
        // The journal may still have room of its own: write until a write is kept.
        for (std::uint64_t id = 10; id < 3000 && !store->save_state().failing; ++id) {
            // Added to the list before the save and whatever the save answers, because a write
            // that fails is kept and must reach the database in the end.
            added.push_back(record(id, "added-" + std::string(2000, 'n') + ".iso"));
            (void)store->save_download(added.back());
        }
        ASSERT_TRUE(store->save_state().failing) << "no write failed";
        EXPECT_TRUE(told.empty()) << "told only when a retry fails too";
        EXPECT_FALSE(store->retry_kept());
        ASSERT_EQ(told.size(), 1u);
        EXPECT_TRUE(told[0].failing);
        EXPECT_TRUE(told[0].disk_full) << told[0].error;

        added.push_back(record(5000, "while-full.iso"));
        // False means not yet in the database, not lost. The reads further down must still give
        // the new values.
        EXPECT_FALSE(store->save_download(added.back()));
        auto progress = record(3, "part.iso");
        EXPECT_FALSE(store->save_progress(progress, std::vector<StoredSegment>{{0, 99, 40}}));
        added.push_back(progress);
        EXPECT_EQ(store->load_segments(3), (std::vector<StoredSegment>{{0, 99, 40}}));
        EXPECT_FALSE(store->set_kv("settings", "after"));
        EXPECT_EQ(store->get_kv("settings"), "after");
        EXPECT_FALSE(store->save_queues(std::vector{queue("B")}));
        EXPECT_FALSE(store->delete_download(1));
        bool files_removed = false;
        // The callback stands for removing the download's files. Running it before the delete is
        // stored could leave a record whose files are gone if the program ended in between.
        EXPECT_FALSE(store->delete_download(2, [&files_removed] { files_removed = true; }));
        EXPECT_FALSE(files_removed) << "the delete is not in the database yet";
        // A further failed retry repeats a state already told, so the callback stays silent.
        EXPECT_FALSE(store->retry_kept());
        EXPECT_EQ(told.size(), 1u) << "told once";

        // Gives the space back. The retry then has to write everything kept and run the waiting
        // files step.
        fill.stop();
        EXPECT_TRUE(store->retry_kept());
        EXPECT_TRUE(files_removed);
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_FALSE(told[1].failing);
    EXPECT_FALSE(store->save_state().failing);

    store.reset();
    store = open();
    std::vector<std::uint64_t> want, got;
    for (const auto& r : added) want.push_back(r.id);
    // The ids were collected as 10 and up, then 5000, then 3, while loading returns them in id
    // order.
    std::sort(want.begin(), want.end());
    for (const auto& r : store->load_downloads()) got.push_back(r.id);
    EXPECT_EQ(got, want) << "downloads 1 and 2 deleted, every other one saved";
    EXPECT_EQ(store->load_segments(3), (std::vector<StoredSegment>{{0, 99, 40}}));
    EXPECT_EQ(store->get_kv("settings"), "after");
    EXPECT_EQ(store->load_queues().queues, std::vector{queue("B")});
    Raw raw(db_);
    EXPECT_EQ(raw.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Checkpoints saved together while the disk is full are kept, read back at once, and written with the
// first write that finds room.
TEST_F(SmallDiskStore, CheckpointsSavedTogetherOnAFullDiskAreKeptUntilThereIsRoom) {
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<DownloadRecord> recs;
    std::vector<std::vector<StoredSegment>> rows;
    // Small checkpoints stored while there is room, so the ones on the full disk replace rows that
    // exist.
    for (std::uint64_t id = 1; id <= 3; ++id) {
        recs.push_back(record(id, "part-" + std::to_string(id) + ".iso"));
        rows.push_back({{0, 99, 10 * id}});
        ASSERT_TRUE(store->save_progress(recs.back(), rows.back()));
    }
    {
        jorv::tests::DiskFiller fill(root_ / "small" / "filler");
        ASSERT_TRUE(fill.filled());
        for (std::uint64_t id = 10; id < 3000 && !store->save_state().failing; ++id)
            (void)store->save_download(record(id, "added-" + std::string(2000, 'n') + ".iso"));
        ASSERT_TRUE(store->save_state().failing) << "no write failed";

        std::vector<Store::Checkpoint> all;
        // The pointers are taken after recs has its final size, so they stay valid through the
        // call.
        for (std::size_t i = 0; i < recs.size(); ++i) {
            recs[i].downloaded = 50 + i;
            rows[i] = {{0, 99, 50 + i}, {100, std::nullopt, 0}};
            all.push_back({.rec = &recs[i], .segments = rows[i]});
        }
        store->save_progress_all(all);
        for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(store->load_segments(id), rows[id - 1]) << id;
        fill.stop();
        EXPECT_TRUE(store->retry_kept());
    }
    store.reset();
    store = open();
    // After the reopen the answer can come only from the database, so it shows that the kept
    // segments were written.
    for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(store->load_segments(id), rows[id - 1]) << id;
    Raw raw(db_);
    EXPECT_EQ(raw.rows("SELECT json_extract(data, '$.downloaded') FROM downloads WHERE id <= 3 ORDER BY id"),
              (std::vector<std::string>{"50", "51", "52"}));
}

// A store that closes while writes are kept makes its last try then.
TEST_F(SmallDiskStore, KeptWritesHaveALastTryWhenTheStoreCloses) {
    auto store = open();
    ASSERT_TRUE(store);
    {
        // The filler's scope ends before the store is reset below, and no retry is called in
        // between, so the setting can get into the database only through the closing store's own
        // try.
        jorv::tests::DiskFiller fill(root_ / "small" / "filler");
        ASSERT_TRUE(fill.filled());
        for (std::uint64_t id = 1; id < 3000 && !store->save_state().failing; ++id)
            (void)store->save_download(record(id, std::string(2000, 'n') + ".iso"));
        ASSERT_TRUE(store->save_state().failing);
        EXPECT_FALSE(store->set_kv("settings", "at quit"));
    }
    store.reset();
    store = open();
    EXPECT_EQ(store->get_kv("settings"), "at quit");
}

// The journal gives back the room a burst of writes took once it has been copied into the database.
TEST_F(StoreTest, TheJournalShrinksBackAfterACheckpoint) {
    auto store = open();
    ASSERT_TRUE(store);
    const auto wal = fs::path(db_.string() + "-wal");
    {
        // A reader's snapshot keeps the journal from starting over, so that the burst grows it.
        Raw reader(db_);
        reader.exec("BEGIN");
        // BEGIN alone takes no snapshot in SQLite; the first read does. Without this query the
        // reader would hold nothing and the journal could start over.
        ASSERT_EQ(reader.rows("SELECT count(*) FROM downloads").size(), 1u);
        for (std::uint64_t id = 1; id <= 60; ++id)
            (void)store->save_download(record(id, std::string(100000, 'n')));
        ASSERT_GT(fs::file_size(wal), 2u << 20);
        reader.exec("COMMIT");
    }
    {
        Raw raw(db_);
        // Copies the journal's content into the database but leaves the journal file at its size.
        // The shrinking is expected with the next write, which can start the journal over.
        raw.exec("PRAGMA wal_checkpoint");
    }
    ASSERT_TRUE(store->save_download(record(1, "small")));
    EXPECT_LE(fs::file_size(wal), 1u << 20);
}

// A write that finds the disk full does not leave the journal holding the room it had grown to.
TEST_F(SmallDiskStore, AFullDiskGivesTheJournalsRoomBack) {
    auto store = open();
    ASSERT_TRUE(store);
    {
        // A reader's snapshot keeps the journal from starting over, so that the writes grow it.
        Raw reader(db_);
        reader.exec("BEGIN");
        ASSERT_EQ(reader.rows("SELECT count(*) FROM downloads").size(), 1u);
        // Thirty rows of about 200000 bytes make roughly 6 MB, which still fits on the 12 MiB
        // volume, so these saves must succeed.
        for (std::uint64_t id = 1; id <= 30; ++id)
            ASSERT_TRUE(store->save_download(record(id, std::string(100000, 'n'))));
        reader.exec("COMMIT");
    }
    {
        Raw raw(db_);
        raw.exec("PRAGMA wal_checkpoint");
    }
    const auto wal = fs::path(db_.string() + "-wal");
    ASSERT_GT(fs::file_size(wal), 2u << 20);
    {
        jorv::tests::DiskFiller fill(root_ / "small" / "filler");
        ASSERT_TRUE(fill.filled());
        // A name of 2 MiB, stored in both the URL and the file name, makes a row of over 4 MiB,
        // too large for what the filled disk has left.
        EXPECT_FALSE(store->save_download(record(31, std::string(2 << 20, 'n'))));
        EXPECT_TRUE(store->save_state().disk_full);
        EXPECT_LE(fs::file_size(wal), 1u << 20);
    }
    EXPECT_TRUE(store->retry_kept()) << store->save_state().error << " "
                                     << fs::space(root_ / "small").available;
    store.reset();
    store = open();
    // The thirty rows plus the one that was kept when the disk was full.
    EXPECT_EQ(store->load_downloads().size(), 31u);
    Raw raw(db_);
    EXPECT_EQ(raw.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The list alone fills the volume. Deleting most of it must let saving come back in the same run, with no
// other room made, and what the store answered must be what a reopen shows.
TEST_F(TinyDiskStore, DeletesOnAVolumeTheListFilledLetSavingComeBack) {
    auto store = open();
    ASSERT_TRUE(store);
    const auto wal = fs::path(db_.string() + "-wal");
    std::uint64_t id = 0, largest_wal = 0;
    auto add = [&] {
        ++id;
        (void)store->save_download(record(id, std::string(1200, 'n') + std::to_string(id)));
        std::error_code ec;
        // Tracks the journal's greatest size over all the saves, since looking once at the end
        // would miss a peak that was given back.
        largest_wal = std::max<std::uint64_t>(largest_wal, fs::file_size(wal, ec));
    };
    while (id < 20000 && !store->save_state().failing) add();
    ASSERT_TRUE(store->save_state().disk_full) << store->save_state().error;
    // 3 << 19 is 1.5 MiB, half of the 3 MiB volume.
    EXPECT_LE(largest_wal, 3u << 19) << "the journal took half the volume or more";
    // Twenty more saves while the disk is full. With id at 700 afterwards, kept_from is 680: ids 1
    // to 680 are deleted and 681 to 700 stay.
    for (int more = 0; more < 20; ++more) add();
    const std::uint64_t kept_from = id - 20;
    for (std::uint64_t gone = 1; gone <= kept_from; ++gone) (void)store->delete_download(gone);

    bool saved = false;
    // Several tries are allowed because one pass may free only part of the room the next one
    // needs.
    for (int tick = 0; tick < 30 && !saved; ++tick) saved = store->retry_kept();
    EXPECT_TRUE(saved) << store->save_state().error;
    EXPECT_FALSE(store->save_state().failing);
    // Together with the twenty kept records this makes 21, the count expected in the file.
    ASSERT_TRUE(store->save_download(record(++id, "after.iso"))) << store->save_state().error;
    // In the database, not only in memory: a kill now would bring none of the deleted back.
    EXPECT_EQ(Raw(db_).rows("SELECT count(*) FROM downloads"), std::vector<std::string>{"21"});

    store.reset();
    store = open();
    ASSERT_TRUE(store);
    // The ids kept_from + 1 up to the last one saved, without a gap: a deleted download that came
    // back or a kept one that was lost would break the sequence.
    std::vector<std::uint64_t> want(21), got;
    std::iota(want.begin(), want.end(), kept_from + 1);
    for (const auto& r : store->load_downloads()) got.push_back(r.id);
    EXPECT_EQ(got, want);
    Raw raw(db_);
    EXPECT_EQ(raw.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
