#include "core/store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "common/fmt.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text_encoding.hpp"
#include "common/utf8.hpp"
#include "core/platform.hpp"
#include "core/store/store_detail.hpp"

namespace jorv::core {
namespace fs = std::filesystem;
namespace json = common::json;
using namespace store_detail;

namespace store_detail {

spdlog::logger& logger() {
    static spdlog::logger& log = common::log::get("store");
    return log;
}

Stmt::Stmt(sqlite3* db, std::string_view sql) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
}

Stmt::Stmt(StatementCache& cache, std::string_view sql) : owned_(false) {
    stmt_ = cache.get(sql, rc_);
}

Stmt::~Stmt() {
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

StatementCache::~StatementCache() {
    for (auto& [sql, stmt] : entries_) sqlite3_finalize(stmt);
}

sqlite3_stmt* StatementCache::get(std::string_view sql, int& rc) {
    for (auto& [text, stmt] : entries_) {
        if (text == sql) {
            rc = SQLITE_OK;
            return stmt;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                            nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    entries_.emplace_back(std::string(sql), stmt);
    return stmt;
}

bool Stmt::bind(int index, const Param& value) {
    int rc = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(stmt_, index, *number);
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
        rc = sqlite3_bind_text64(stmt_, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        rc = sqlite3_bind_null(stmt_, index);
    }
    return rc == SQLITE_OK;
}

bool Stmt::bind_all(std::initializer_list<Param> params) {
    int index = 1;
    for (const auto& p : params) {
        if (!bind(index++, p)) return false;
    }
    return true;
}

int Stmt::step() {
    return sqlite3_step(stmt_);
}

void Stmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::optional<std::string_view> Stmt::text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return std::string_view(p ? p : "", p ? n : 0);
}

std::optional<std::string_view> Stmt::blob(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::nullopt;
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return std::string_view(p ? p : "", p ? n : 0);
}

std::optional<std::int64_t> Stmt::integer(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, column);
}

bool Stmt::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string error_of(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

namespace {
Result run_stmt(Stmt& st, sqlite3* db, std::initializer_list<Param> params) {
    if (!st.ok() || !st.bind_all(params)) return std::unexpected(error_of(db));
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(error_of(db));
    return {};
}
}  // namespace

Result run(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    Stmt st(db, sql);
    return run_stmt(st, db, params);
}

Result run(StatementCache& cache, std::string_view sql, std::initializer_list<Param> params) {
    Stmt st(cache, sql);
    auto r = run_stmt(st, cache.db(), params);
    if (!r) cache.last_error = sqlite3_extended_errcode(cache.db());
    return r;
}

std::unexpected<std::string> failure(StatementCache& cache) {
    cache.last_error = sqlite3_extended_errcode(cache.db());
    return std::unexpected(error_of(cache.db()));
}

Result exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(error_of(db));
    return {};
}

void rollback_if_open(StatementCache& cache) {
    if (!sqlite3_get_autocommit(cache.db())) (void)run(cache, "ROLLBACK");
}

Result commit(StatementCache& cache) {
    auto r = run(cache, "COMMIT");
    rollback_if_open(cache);
    return r;
}

}  // namespace store_detail

namespace {

constexpr std::string_view kUpsertDownload =
    "INSERT INTO downloads (id, data) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET data = excluded.data";

// Segment rows go in batches: one statement per row costs several times more.
constexpr std::size_t kSegmentBatch = 16;

// The upsert of 1 or kSegmentBatch segment rows.
std::string_view segment_upsert(std::size_t rows) {
    static const auto make = [](std::size_t n) {
        std::string sql = "INSERT INTO segments (download_id, idx, start, end_, downloaded) VALUES ";
        for (std::size_t i = 0; i < n; ++i) sql += i ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
        return sql +
               " ON CONFLICT(download_id, idx) DO UPDATE SET start = excluded.start, end_ = excluded.end_, "
               "downloaded = excluded.downloaded";
    };
    static const std::string one = make(1), batch = make(kSegmentBatch);
    return rows == 1 ? one : batch;
}

std::int64_t as_sql(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}

std::uint64_t file_size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The room left on the data volume, asked at every write. Its folder is there while the store runs, so one
// call asks it; the general lookup, which first makes sure of the folder, is for a folder gone (a lost file).
std::optional<std::uint64_t> volume_room(const std::filesystem::path& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) == 0)
        return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    return platform::free_space(folder);
}

std::optional<std::int64_t> pragma_value(StatementCache& cache, std::string_view sql) {
    Stmt st(cache, sql);
    if (!st.ok() || st.step() != SQLITE_ROW) return std::nullopt;
    return st.integer(0);
}

// The record's compact JSON, or the writer's error. Text that is not UTF-8 (a folder name, which Linux
// allows) is escaped so that the row always reads back as written.
template <class T>
std::expected<std::string, std::string> to_json(const T& rec) {
    try {
        return json::write_stored(rec);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A stored row as read: its id and its record, or why it could not be read.
using ReadRow = std::expected<DownloadRecord, std::string>;
using RowSink = std::function<void(std::int64_t, ReadRow&&)>;

// An unreadable row is logged in its place; the row's id wins over the id inside its JSON.
void take_row(std::int64_t id, ReadRow&& rec, const std::function<void(DownloadRecord&&)>& take) {
    if (!rec) {
        logger().error("download {} unreadable: {}", id, rec.error());
        return;
    }
    rec->id = static_cast<std::uint64_t>(id);
    take(std::move(*rec));
}

// The stored rows' JSON, read on helper threads when the list is long: at start-up the whole list is read
// before anything can be shown, and reading it is most of that wait. Records reach `take` on the caller's
// thread in id order, and an unreadable row is logged there in its place, as if read one by one.
class StoredRows {
  public:
    explicit StoredRows(RowSink take) : take_(std::move(take)) {}
    StoredRows(const StoredRows&) = delete;
    StoredRows& operator=(const StoredRows&) = delete;
    ~StoredRows() { stop_helpers(); }

    void add(std::int64_t id, std::string_view text) {
        if (!filling_) filling_ = std::make_unique<Batch>();
        filling_->ids.push_back(id);
        filling_->text.append(text);
        filling_->ends.push_back(filling_->text.size());
        if (filling_->ids.size() == kRows) submit();
    }

    // Parses what is left and hands out every record still held.
    void finish() {
        if (filling_) {
            // A short list is read right here, as it always was.
            if (batches_.empty() && helpers_.empty()) {
                parse(*filling_);
                deliver(*filling_);
                filling_.reset();
                return;
            }
            submit();
        }
        while (!batches_.empty()) deliver_front();
    }

  private:
    static constexpr std::size_t kRows = 256;

    struct Batch {
        std::vector<std::int64_t> ids;
        std::string text;
        std::vector<std::size_t> ends;
        std::vector<ReadRow> read;
        bool claimed = false, done = false;
    };

    static void parse(Batch& b) {
        b.read.reserve(b.ids.size());
        std::size_t from = 0;
        for (auto end : b.ends) {
            b.read.push_back(
                json::read_stored<DownloadRecord>(std::string_view(b.text).substr(from, end - from)));
            from = end;
        }
    }

    void deliver(Batch& b) {
        for (std::size_t i = 0; i < b.ids.size(); ++i) take_(b.ids[i], std::move(b.read[i]));
    }

    void submit() {
        if (helpers_.empty() && !no_helpers_) start_helpers();
        {
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(filling_));
        }
        wake_.notify_one();
        // Bounded, so that the rows in flight stay a small part of what the records themselves take.
        while (batches_.size() > 2 * (helpers_.size() + 1)) deliver_front();
    }

    void start_helpers() {
        const unsigned cpus = std::thread::hardware_concurrency();
        const unsigned count = std::min(cpus > 1 ? cpus - 1 : 0u, 3u);
        try {
            for (unsigned i = 0; i < count; ++i) helpers_.emplace_back([this] { help(); });
        } catch (const std::system_error& e) {
            // Fewer helpers, or none: the caller's thread parses what they do not.
            logger().warn("load downloads: {} reading threads of {} ({})", helpers_.size(), count, e.what());
        }
        if (helpers_.empty()) no_helpers_ = true;
    }

    void stop_helpers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : helpers_) t.join();
        helpers_.clear();
    }

    // Under the lock: the oldest batch nobody parses yet.
    Batch* unclaimed() {
        for (auto& b : batches_)
            if (!b->claimed) return b.get();
        return nullptr;
    }

    void help() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || unclaimed(); });
            if (stopping_) return;
            run(*unclaimed(), lock);
        }
    }

    // Parses `b` outside the lock.
    void run(Batch& b, std::unique_lock<std::mutex>& lock) {
        b.claimed = true;
        lock.unlock();
        parse(b);
        lock.lock();
        b.done = true;
        parsed_.notify_all();
    }

    void deliver_front() {
        std::unique_ptr<Batch> front;
        {
            std::unique_lock lock(mutex_);
            // Rather than wait, the caller parses too.
            while (!batches_.front()->done) {
                if (auto* b = unclaimed())
                    run(*b, lock);
                else
                    parsed_.wait(lock);
            }
            front = std::move(batches_.front());
            batches_.pop_front();
        }
        deliver(*front);
    }

    RowSink take_;
    std::unique_ptr<Batch> filling_;
    std::mutex mutex_;
    std::condition_variable wake_, parsed_;
    std::deque<std::unique_ptr<Batch>> batches_;
    std::vector<std::thread> helpers_;
    bool stopping_ = false, no_helpers_ = false;
};

// The segment rows of one download become exactly `segments`, numbered from 0. Rows are written over the
// stored ones in place and the surplus removed, at half the b-tree work of deleting and inserting them all.
Result write_segments(StatementCache& cache, std::int64_t id, std::span<const StoredSegment> segments) {
    std::size_t i = 0;
    while (i < segments.size()) {
        const std::size_t rows = segments.size() - i >= kSegmentBatch ? kSegmentBatch : 1;
        Stmt upsert(cache, segment_upsert(rows));
        if (!upsert.ok()) return failure(cache);
        for (std::size_t j = 0; j < rows; ++j, ++i) {
            const auto& seg = segments[i];
            const int first = static_cast<int>(5 * j + 1);
            bool end_bound = seg.end ? upsert.bind(first + 3, as_sql(*seg.end)) : upsert.bind(first + 3, {});
            if (!end_bound || !upsert.bind(first, id) ||
                !upsert.bind(first + 1, static_cast<std::int64_t>(i)) ||
                !upsert.bind(first + 2, as_sql(seg.start)) || !upsert.bind(first + 4, as_sql(seg.downloaded)))
                return failure(cache);
        }
        if (upsert.step() != SQLITE_DONE) return failure(cache);
    }
    const auto count = static_cast<std::int64_t>(segments.size());
    return run(cache, "DELETE FROM segments WHERE download_id = ?1 AND idx >= ?2", {id, count});
}

// Whether a write that failed so may pass later: the disk fills, the file is busy or cannot be written
// for a while. A refusal (a constraint, a damaged file) would fail the same way again.
bool passing(int code) {
    switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

// `body` in one transaction: all of it or, on any failure, none.
template <class Body>
Result in_transaction(StatementCache& cache, Body&& body) {
    if (auto r = run(cache, "BEGIN DEFERRED"); !r) return r;
    if (auto r = body(); !r) {
        // The error is read before the rollback replaces it.
        rollback_if_open(cache);
        return r;
    }
    return commit(cache);
}

// Inside a transaction, so that segment rows never outlive their download half-deleted.
Result delete_rows(StatementCache& cache, std::int64_t id) {
    if (auto r = run(cache, "DELETE FROM downloads WHERE id = ?1", {id}); !r) return r;
    return run(cache, "DELETE FROM segments WHERE download_id = ?1", {id});
}

using QueueRows = std::vector<std::pair<std::string, std::string>>;

// A half-written list would drop the queues after a failing row for good: one transaction.
Result write_queues(StatementCache& cache, const QueueRows& rows) {
    return in_transaction(cache, [&]() -> Result {
        if (auto r = run(cache, "DELETE FROM queues"); !r) return r;
        Stmt insert(cache, "INSERT INTO queues (id, ord, data) VALUES (?1, ?2, ?3)");
        if (!insert.ok()) return failure(cache);
        std::int64_t ord = 0;
        for (const auto& [id, text] : rows) {
            insert.reset();
            if (!insert.bind_all({std::string_view(id), ord++, std::string_view(text)}) ||
                insert.step() != SQLITE_DONE)
                return failure(cache);
        }
        return {};
    });
}

Result upsert_kv(StatementCache& cache, std::string_view key, std::string_view value) {
    return run(
        cache,
        "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {key, value});
}

// A kept download's writes, in one transaction.
Result write_kept(StatementCache& cache, std::int64_t id, const KeptDownload& k) {
    return in_transaction(cache, [&]() -> Result {
        if (k.deleted) {
            if (auto r = delete_rows(cache, id); !r) return r;
        }
        if (k.segments) {
            if (auto r = write_segments(cache, id, *k.segments); !r) return r;
        }
        if (k.json) return run(cache, kUpsertDownload, {id, std::string_view(*k.json)});
        return {};
    });
}

}  // namespace

namespace store_detail {

// Reads every download row at the store's open, beside the check, over a read-only connection of its own,
// handing each record to the caller's `take` as it is read. The unreadable rows are logged only when the load
// takes what was read: when the file passed and nothing was committed to it since the read, so that `take`
// got exactly what the store's own read would give.
class ReadAhead {
  public:
    ReadAhead(sqlite3* db, std::function<void(DownloadRecord&&)> take)
        : db_(db), take_(std::move(take)), thread_([this] { complete_ = read(); }) {}
    ~ReadAhead() {
        if (thread_.joinable()) {
            sqlite3_interrupt(db_);
            thread_.join();
        }
        sqlite3_close_v2(db_);
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Whether `take` got the whole list as it is stored now.
    bool finish() {
        thread_.join();
        if (!complete_ || data_version() != version_) return false;
        for (const auto& [id, error] : unreadable_) logger().error("download {} unreadable: {}", id, error);
        return true;
    }

  private:
    // In one read transaction, whose snapshot `version_` names.
    bool read() {
        if (!exec(db_, "BEGIN")) return false;
        bool done = false;
        {
            Stmt st(db_, "SELECT id, data FROM downloads ORDER BY id");
            StoredRows rows([this](std::int64_t id, ReadRow&& rec) {
                if (!rec) {
                    unreadable_.emplace_back(id, std::move(rec.error()));
                    return;
                }
                rec->id = static_cast<std::uint64_t>(id);
                take_(std::move(*rec));
            });
            int rc = st.ok() ? st.step() : st.prepare_result();
            for (; rc == SQLITE_ROW; rc = st.step()) {
                auto id = st.integer(0);
                auto data = st.text(1);
                if (id && data) rows.add(*id, *data);
            }
            rows.finish();
            version_ = data_version();
            done = rc == SQLITE_DONE && version_;
        }
        // A read that cannot end is not kept.
        return exec(db_, "COMMIT") && done;
    }

    // Changes when another connection has committed since this one last looked.
    std::optional<std::int64_t> data_version() {
        Stmt st(db_, "PRAGMA data_version");
        if (!st.ok() || st.step() != SQLITE_ROW) return std::nullopt;
        return st.integer(0);
    }

    sqlite3* db_;
    std::function<void(DownloadRecord&&)> take_;
    std::vector<std::pair<std::int64_t, std::string>> unreadable_;
    std::optional<std::int64_t> version_;
    bool complete_ = false;
    // Last: it starts reading once the rest is set up.
    std::thread thread_;
};

void EndReadAhead::operator()(ReadAhead* ahead) const {
    delete ahead;
}

ReadAheadPtr read_ahead(sqlite3* reader, std::function<void(DownloadRecord&&)> take) {
    try {
        return ReadAheadPtr(new ReadAhead(reader, std::move(take)));
    } catch (const std::system_error&) {
        // No thread: the load reads the rows itself.
        sqlite3_close_v2(reader);
        return nullptr;
    }
}

}  // namespace store_detail

Store::Store(fs::path path, sqlite3* db)
    : path_(std::move(path)),
      db_(db),
      cache_(std::make_unique<StatementCache>(db)),
      kept_(std::make_unique<Kept>()) {
    no_page_limit_ = page_limit_ = pragma_value(*cache_, "PRAGMA max_page_count").value_or(0);
}

Store::~Store() {
    // The last chance for what could not be saved.
    {
        std::lock_guard lock(mutex_);
        listener_ = nullptr;
    }
    try {
        if (!retry_kept()) logger().error("store: {} changes could not be saved", kept_->size());
    } catch (const std::exception& e) {
        logger().error("store: the last try to save failed: {}", e.what());
    }
    cache_.reset();
    sqlite3_close_v2(db_);
}

// Nothing is lost by keeping a write while another is kept: the kept ones go first, and a later write of
// the same thing replaces the kept one.
template <class Direct, class Keep>
bool Store::write(Direct&& direct, Keep&& keep) {
    std::vector<std::function<void()>> committed;
    bool saved = false;
    {
        std::lock_guard lock(mutex_);
        keep_journal_room();
        if (kept_->empty()) {
            cache_->last_error = SQLITE_OK;
            auto r = direct();
            saved = r.has_value();
            if (!saved && passing(cache_->last_error)) {
                keep(*kept_);
                failed(r.error());
            }
        } else {
            keep(*kept_);
            saved = flush_kept(committed, false);
        }
    }
    for (auto& f : committed) f();
    return saved;
}

bool Store::take_read_beside() {
    std::unique_ptr<ReadAhead, EndReadAhead> ahead;
    {
        std::lock_guard lock(mutex_);
        ahead = std::move(read_ahead_);
    }
    return ahead && ahead->finish();
}

void Store::drop_read_beside() {
    std::unique_ptr<ReadAhead, EndReadAhead> ahead;
    std::lock_guard lock(mutex_);
    ahead = std::move(read_ahead_);
}

std::vector<DownloadRecord> Store::load_downloads() {
    std::vector<DownloadRecord> out;
    each_download([&out](DownloadRecord&& rec) { out.push_back(std::move(rec)); });
    return out;
}

void Store::each_download(const std::function<void(DownloadRecord&&)>& take) {
    std::lock_guard lock(mutex_);
    Stmt st(*cache_, "SELECT id, data FROM downloads ORDER BY id");
    if (!st.ok()) {
        logger().error("load downloads: {}", error_of(db_));
        return;
    }
    StoredRows rows([&take](std::int64_t id, ReadRow&& rec) { take_row(id, std::move(rec), take); });
    while (st.step() == SQLITE_ROW) {
        auto id = st.integer(0);
        auto data = st.text(1);
        if (!id || !data) continue;
        rows.add(*id, *data);
    }
    rows.finish();
}

std::int64_t Store::max_download_id() {
    std::lock_guard lock(mutex_);
    Stmt st(*cache_, "SELECT COALESCE(MAX(id), 0) FROM downloads");
    if (!st.ok() || st.step() != SQLITE_ROW) return 0;
    return st.integer(0).value_or(0);
}

bool Store::save_download(const DownloadRecord& rec) {
    auto text = to_json(rec);
    if (!text) {
        logger().error("serialize download {}: {}", rec.id, text.error());
        return false;
    }
    return write(
        [&] {
            auto r = run(*cache_, kUpsertDownload, {as_sql(rec.id), std::string_view(*text)});
            if (!r) logger().error("save download {}: {}", rec.id, r.error());
            return r;
        },
        [&](Kept& kept) { kept.downloads[rec.id].json = std::move(*text); });
}

bool Store::save_progress(const DownloadRecord& rec, std::span<const StoredSegment> segments) {
    auto text = to_json(rec);
    if (!text) return false;
    const auto id = as_sql(rec.id);
    return write(
        [&]() -> Result {
            if (auto r = run(*cache_, "BEGIN DEFERRED"); !r) {
                logger().error("progress tx: {}", r.error());
                return r;
            }
            auto body = write_segments(*cache_, id, segments);
            if (body) body = run(*cache_, kUpsertDownload, {id, std::string_view(*text)});
            if (!body) {
                // Committing what was written so far could mark bytes as done that never reached the disk.
                rollback_if_open(*cache_);
                logger().error("progress {}: {}", rec.id, body.error());
                return body;
            }
            auto r = commit(*cache_);
            if (!r) logger().error("progress commit {}: {}", rec.id, r.error());
            return r;
        },
        [&](Kept& kept) {
            auto& k = kept.downloads[rec.id];
            k.segments.emplace(segments.begin(), segments.end());
            k.json = std::move(*text);
        });
}

void Store::save_progress_all(std::span<const Checkpoint> all) {
    if (all.size() == 1) {
        save_progress(*all.front().rec, all.front().segments);
        return;
    }
    std::vector<std::string> texts;
    std::vector<const Checkpoint*> saves;
    texts.reserve(all.size());
    saves.reserve(all.size());
    for (const auto& c : all) {
        // One that cannot be written as text is not saved, as save_progress would not save it.
        if (auto text = to_json(*c.rec)) {
            texts.push_back(std::move(*text));
            saves.push_back(&c);
        }
    }
    if (saves.empty()) return;
    bool refused = false;
    write(
        [&]() -> Result {
            if (auto r = run(*cache_, "BEGIN DEFERRED"); !r) {
                logger().error("progress tx: {}", r.error());
                return r;
            }
            for (std::size_t i = 0; i < saves.size(); ++i) {
                const auto id = as_sql(saves[i]->rec->id);
                auto body = write_segments(*cache_, id, saves[i]->segments);
                if (body) body = run(*cache_, kUpsertDownload, {id, std::string_view(texts[i])});
                if (!body) {
                    rollback_if_open(*cache_);
                    if (!passing(cache_->last_error)) {
                        refused = true;
                        return {};
                    }
                    logger().error("progress {}: {}", saves[i]->rec->id, body.error());
                    return body;
                }
            }
            auto r = commit(*cache_);
            if (!r) logger().error("progress commit of {} downloads: {}", saves.size(), r.error());
            return r;
        },
        [&](Kept& kept) {
            for (std::size_t i = 0; i < saves.size(); ++i) {
                auto& k = kept.downloads[saves[i]->rec->id];
                k.segments.emplace(saves[i]->segments.begin(), saves[i]->segments.end());
                k.json = std::move(texts[i]);
            }
        });
    if (refused)
        for (const auto* c : saves) save_progress(*c->rec, c->segments);
}

std::vector<StoredSegment> Store::load_segments(std::uint64_t id) {
    std::vector<StoredSegment> out;
    std::lock_guard lock(mutex_);
    if (auto k = kept_->downloads.find(id);
        k != kept_->downloads.end() && (k->second.segments || k->second.deleted))
        return k->second.segments.value_or(out);
    Stmt st(*cache_, "SELECT start, end_, downloaded FROM segments WHERE download_id = ?1 ORDER BY idx");
    if (!st.ok() || !st.bind_all({as_sql(id)})) return out;
    while (st.step() == SQLITE_ROW) {
        auto start = st.integer(0);
        auto end = st.integer(1);
        auto downloaded = st.integer(2);
        if (!start || !downloaded || (!end && !st.is_null(1))) continue;
        StoredSegment seg;
        seg.start = static_cast<std::uint64_t>(*start);
        if (end) seg.end = static_cast<std::uint64_t>(*end);
        seg.downloaded = static_cast<std::uint64_t>(*downloaded);
        out.push_back(seg);
    }
    return out;
}

bool Store::clear_segments(std::uint64_t id) {
    return write([&] { return run(*cache_, "DELETE FROM segments WHERE download_id = ?1", {as_sql(id)}); },
                 [&](Kept& kept) { kept.downloads[id].segments.emplace(); });
}

bool Store::delete_download(std::uint64_t id, std::function<void()> committed) {
    logger().info("store: deleting download {}", id);
    const bool saved =
        write([&] { return in_transaction(*cache_, [&] { return delete_rows(*cache_, as_sql(id)); }); },
              [&](Kept& kept) {
                  auto& k = kept.downloads[id];
                  k.deleted = true;
                  k.segments.reset();
                  k.json.reset();
                  if (committed) k.committed.push_back(std::exchange(committed, {}));
              });
    if (saved && committed) committed();
    return saved;
}

LoadedQueues Store::load_queues() {
    LoadedQueues out;
    std::lock_guard lock(mutex_);
    Stmt st(*cache_, "SELECT data FROM queues ORDER BY ord");
    if (!st.ok()) return {{}, false};
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        auto data = st.text(0);
        if (!data) {
            out.all_read = false;
            continue;
        }
        auto queue = json::read_stored<Queue>(*data);
        if (!queue) {
            out.all_read = false;
            continue;
        }
        out.queues.push_back(std::move(*queue));
    }
    if (rc != SQLITE_DONE) out.all_read = false;
    if (!out.all_read) logger().warn("some saved queues could not be read; keeping them stored as they are");
    return out;
}

bool Store::save_queues(std::span<const Queue> queues) {
    // Written before the mutex is taken: only the statements need it.
    QueueRows rows;
    rows.reserve(queues.size());
    for (const auto& q : queues) {
        if (auto text = to_json(q)) rows.emplace_back(q.id, std::move(*text));
    }
    return write(
        [&] {
            auto r = write_queues(*cache_, rows);
            if (!r) logger().error("save queues: {}", r.error());
            return r;
        },
        [&](Kept& kept) { kept.queues = std::move(rows); });
}

std::optional<std::string> Store::get_kv(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto k = kept_->kv.find(key); k != kept_->kv.end()) return k->second;
    Stmt st(*cache_, "SELECT value FROM kv WHERE key = ?1");
    if (!st.ok() || !st.bind_all({key})) {
        logger().warn("store: cannot read {}: {}", key, error_of(db_));
        return std::nullopt;
    }
    int rc = st.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        logger().warn("store: cannot read {}: {}", key, error_of(db_));
        return std::nullopt;
    }
    if (auto text = st.text(0)) return std::string(*text);
    if (auto blob = st.blob(0); blob && common::utf8::valid(*blob)) return std::string(*blob);
    return std::nullopt;
}

bool Store::set_kv(std::string_view key, std::string_view value) {
    return write(
        [&] {
            auto r = upsert_kv(*cache_, key, value);
            if (!r) logger().error("store: cannot write {}: {}", key, r.error());
            return r;
        },
        [&](Kept& kept) { kept.kv.insert_or_assign(std::string(key), std::string(value)); });
}

bool Store::flush_kept(std::vector<std::function<void()>>& committed, bool past_full) {
    bool all = true, stop = false;
    // Whether the kept write is done with: written, or refused for good and dropped as it would have been
    // when first made. One that found no room stops the rest unless `past_full`: a delete needs none.
    auto done = [&](const Result& r, std::string_view what) {
        if (r) return true;
        if (!passing(cache_->last_error)) {
            logger().error("store: {} refused: {}", what, r.error());
            return true;
        }
        failed(r.error());
        all = false;
        stop = !past_full || (cache_->last_error & 0xff) != SQLITE_FULL;
        return false;
    };
    auto& downloads = kept_->downloads;
    for (auto it = downloads.begin(); it != downloads.end() && !stop;) {
        cache_->last_error = SQLITE_OK;
        const auto r = write_kept(*cache_, as_sql(it->first), it->second);
        if (!done(r, "download " + std::to_string(it->first))) {
            ++it;
            continue;
        }
        if (r)
            std::move(it->second.committed.begin(), it->second.committed.end(),
                      std::back_inserter(committed));
        it = downloads.erase(it);
    }
    if (kept_->queues && !stop) {
        cache_->last_error = SQLITE_OK;
        if (done(write_queues(*cache_, *kept_->queues), "queues")) kept_->queues.reset();
    }
    for (auto it = kept_->kv.begin(); it != kept_->kv.end() && !stop;) {
        cache_->last_error = SQLITE_OK;
        it = done(upsert_kv(*cache_, it->first, it->second), it->first) ? kept_->kv.erase(it) : std::next(it);
    }
    if (!all) return false;
    if (state_.failing) {
        logger().info("store: the kept changes are saved");
        state_ = {};
        failing_ = false;
        if (std::exchange(told_, false) && listener_) listener_(state_);
    }
    return true;
}

// On a volume that is nearly full, the database may grow only into what its journal leaves free: the
// journal up to its limit (the room its file holds already is its own to write over) and the pages the
// journal holds beyond the file's end, which its checkpoint will add to the file.
void Store::keep_journal_room() {
    auto free = volume_room(folder_of(path_));
    if (!free) return;
    std::int64_t limit = no_page_limit_;
    if (*free < kLowRoom) {
        auto pages = pragma_value(*cache_, "PRAGMA page_count");
        auto page_size = pragma_value(*cache_, "PRAGMA page_size");
        if (!pages || !page_size || *page_size <= 0) return;
        const auto size = static_cast<std::uint64_t>(*page_size);
        const auto held = file_size_of(path_.native() + "-wal");
        const auto on_disk = file_size_of(path_.native());
        auto needed = kJournalRoom > held ? kJournalRoom - held : 0;
        if (const auto whole = static_cast<std::uint64_t>(*pages) * size; whole > on_disk)
            needed += whole - on_disk;
        const auto spare = *free > needed ? (*free - needed) / size : 0;
        limit = std::min(no_page_limit_, *pages + static_cast<std::int64_t>(spare));
    }
    if (limit == page_limit_) return;
    if (exec(db_, fmt::format("PRAGMA max_page_count={}", limit).c_str())) page_limit_ = limit;
}

void Store::failed(const std::string& error) {
    const bool full = (cache_->last_error & 0xff) == SQLITE_FULL;
    // On a small volume the journal is most of what the failed write took: give it back.
    if (full) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (state_.failing) return;
    logger().error("store: cannot save ({}); {} changes kept to save again", error, kept_->size());
    state_ = {true, full, error};
    failing_ = true;
}

bool Store::retry_kept() {
    std::vector<std::function<void()>> committed;
    bool saved;
    {
        std::lock_guard lock(mutex_);
        keep_journal_room();
        saved = kept_->empty() || flush_kept(committed, true);
        // A failure the next write got past (the room the journal gave back, say) is not worth a word.
        if (!saved && !told_) {
            told_ = true;
            if (listener_) listener_(state_);
        }
    }
    for (auto& f : committed) f();
    return saved;
}

SaveState Store::save_state() {
    std::lock_guard lock(mutex_);
    return state_;
}

void Store::on_save_state(std::function<void(const SaveState&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

}  // namespace jorv::core
