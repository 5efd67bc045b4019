// Opening the store: the check, setting a damaged database aside, restoring a backup; the daily backup.
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/fmt.hpp"
#include "common/fs.hpp"
#include "core/platform.hpp"
#include "core/store/store.hpp"
#include "core/store/store_detail.hpp"

namespace jorv::core {
namespace fs = std::filesystem;
using namespace store_detail;

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kBackupsKept = 5;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS segments (\n"
    "    download_id INTEGER NOT NULL,\n"
    "    idx INTEGER NOT NULL,\n"
    "    start INTEGER NOT NULL,\n"
    "    end_ INTEGER,\n"
    "    downloaded INTEGER NOT NULL,\n"
    "    PRIMARY KEY (download_id, idx)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS queues (id TEXT PRIMARY KEY, ord INTEGER NOT NULL, data TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The database, its journals, backups and broken copies hold cookies and headers: owner only.
void make_private(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
        ::chmod(file.c_str(), st.st_mode & 0700);
}

// Creates the file empty with mode 0600 unless it exists; existing files lose group and other access.
// SQLite gives the journals it creates the database file's mode.
void prepare_private_file(const fs::path& file) {
    common::fs::open_private(file, O_RDONLY | O_CREAT);
    make_private(file);
}

// Creates the folder (and its missing parents); the folder itself gets mode 0700 when made here.
std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(
                fmt::format("cannot create the folder {}: {}", parent.string(), ec.message()));
    }
    if (int err = common::fs::make_private_dir(dir))
        return std::unexpected(
            fmt::format("cannot create the folder {}: {}", dir.string(), common::fs::error_text(err)));
    if (!fs::is_directory(dir, ec))
        return std::unexpected(fmt::format("cannot create the folder {}: not a folder", dir.string()));
    return {};
}

fs::path journal(const fs::path& db, const char* suffix) {
    fs::path p = db;
    p += suffix;
    return p;
}

void remove_journals(const fs::path& db) {
    ::unlink(journal(db, "-wal").c_str());
    ::unlink(journal(db, "-shm").c_str());
}

// The copy is made 0600 from its first byte. A failed copy is removed so that no half file stays at dst.
bool copy_private(const fs::path& src, const fs::path& dst) {
    common::fs::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    common::fs::Fd out = common::fs::open_private(dst, O_WRONLY | O_CREAT | O_TRUNC);
    if (!out) return false;
    ::fchmod(out.get(), 0600);
    bool ok = true;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = common::fs::retry([&] { return ::read(in.get(), buf, sizeof buf); });
        if (n == 0) break;
        if (n < 0 ||
            common::fs::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))) != 0) {
            ok = false;
            break;
        }
    }
    in.reset();
    if (out.close() != 0) ok = false;
    if (!ok) ::unlink(dst.c_str());
    return ok;
}

// A relative name starting with "file:" would be read as a URI: keep every path a plain file name.
std::string sqlite_name(const fs::path& path) {
    if (path.is_absolute()) return path.native();
    return "./" + path.native();
}

struct Connection {
    sqlite3* db = nullptr;
    int rc = SQLITE_OK;
    std::string error;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }
    void close() {
        sqlite3_close_v2(db);
        db = nullptr;
    }
    sqlite3* release() { return std::exchange(db, nullptr); }
};

// URI names allowed, without SQLite's own mutex (the Store's serialises).
void connect(const fs::path& path, int flags, Connection& c) {
    // SQLite's allocation statistics take one process-wide mutex on every allocation: while the backup's
    // copy ran beside the store's saves, each save waited on it. Nothing here reads those statistics. The
    // setting only takes before SQLite's first use; a later call changes nothing.
    static const int unused = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)unused;
    c.close();
    c.rc = sqlite3_open_v2(sqlite_name(path).c_str(), &c.db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
    if (c.db) {
        sqlite3_extended_result_codes(c.db, 1);
        sqlite3_busy_timeout(c.db, kBusyTimeoutMs);
    }
    if (c.rc != SQLITE_OK) c.error = c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(c.rc);
}

// Read-write, creating the file.
void open_connection(const fs::path& path, Connection& c) {
    c.close();
    prepare_private_file(path);
    connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, c);
}

// A read-only second connection to the open store's file. Only SQLite may open that file while the store's
// connection is open: closing any other descriptor of it drops this process's locks, and another program
// closing its own connection would then fold the write-ahead journal into the file and delete it while the
// store goes on writing there, out of everybody else's sight.
void open_reader(const fs::path& path, Connection& c) {
    connect(path, SQLITE_OPEN_READONLY, c);
}

bool is_damage(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

enum class Verdict { Passes, Fails, Error };

struct CheckResult {
    Verdict verdict;
    int rc = SQLITE_OK;
    std::string error;
};

CheckResult check(sqlite3* db) {
    if (int rc = sqlite3_busy_timeout(db, kBusyTimeoutMs); rc != SQLITE_OK)
        return {Verdict::Error, rc, sqlite3_errmsg(db)};
    Stmt st(db, "PRAGMA quick_check");
    int rc = st.ok() ? st.step() : st.prepare_result();
    if (rc == SQLITE_ROW) {
        auto text = st.text(0);
        if (!text) return {Verdict::Error, SQLITE_MISMATCH, "quick_check gave no text"};
        return {*text == "ok" ? Verdict::Passes : Verdict::Fails, SQLITE_OK, std::string(*text)};
    }
    if (rc == SQLITE_DONE) return {Verdict::Error, rc, "quick_check gave no row"};
    if (is_damage(rc)) return {Verdict::Fails, rc, sqlite3_errmsg(db)};
    return {Verdict::Error, rc, sqlite3_errmsg(db)};
}

// The journal keeps the room it once took unless bounded, and is checkpointed only once it holds a thousand
// pages unless told: on a small volume either is the disk.
Result bound_journal(sqlite3* db) {
    Stmt st(db, "PRAGMA page_size");
    std::int64_t page = st.ok() && st.step() == SQLITE_ROW ? st.integer(0).value_or(0) : 0;
    if (page <= 0) page = 4096;
    if (auto r = exec(db, fmt::format("PRAGMA journal_size_limit={}", kJournalLimit).c_str()); !r) return r;
    return exec(
        db,
        fmt::format("PRAGMA wal_autocheckpoint={}", std::max<std::int64_t>(1, kJournalLimit / page)).c_str());
}

Result set_up(sqlite3* db) {
    for (const char* sql :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=OFF"}) {
        if (auto r = exec(db, sql); !r) return r;
    }
    if (auto r = bound_journal(db); !r) return r;
    return exec(db, kSchema);
}

// Whether every table of the schema is there.
bool has_own_tables(sqlite3* db) {
    Stmt st(db,
            "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
            "('downloads', 'segments', 'queues', 'kv')");
    if (!st.ok() || st.step() != SQLITE_ROW) return false;
    return st.integer(0) == 4;
}

// Entries of the backups folder whose extension is "db", in byte order of their names (oldest first).
std::vector<fs::path> list_backups(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.filename().extension() == ".db") out.push_back(p);
    }
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return out;
}

// The download rows read beside the check, over a connection of their own; none when it cannot be had.
ReadAheadPtr start_read_ahead(const fs::path& path, std::function<void(DownloadRecord&&)> take) {
    Connection reader;
    open_reader(path, reader);
    if (reader.rc != SQLITE_OK) return nullptr;
    return read_ahead(reader.release(), std::move(take));
}

}  // namespace

fs::path store_detail::folder_of(const fs::path& db) {
    auto parent = db.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::expected<std::unique_ptr<Store>, std::string> Store::open(const fs::path& path) {
    return open(path, nullptr);
}

std::expected<std::unique_ptr<Store>, std::string> Store::open(
    const fs::path& path, std::function<void(DownloadRecord&&)> read_beside) {
    auto cannot_read = [&](std::string_view error) {
        return std::unexpected(fmt::format("cannot read the database {}: {}", path.string(), error));
    };
    if (path.native().find('\0') != std::string::npos) return cannot_read("the path holds a NUL character");
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto r = make_private_dirs(parent); !r) return std::unexpected(r.error());
    }
    ReadAheadPtr ahead;
    auto make_store = [&](Connection& c) -> std::expected<std::unique_ptr<Store>, std::string> {
        if (auto r = set_up(c.db); !r) return std::unexpected(r.error());
        for (const char* suffix : {"-wal", "-shm"}) make_private(journal(path, suffix));
        std::unique_ptr<Store> store(new Store(path, c.release()));
        store->note_file();
        store->read_ahead_ = std::move(ahead);
        return store;
    };

    std::error_code exists_ec;
    const bool existed = fs::exists(path, exists_ec);
    Connection c;
    open_connection(path, c);
    // With a long list the check and the list's read each take tens of milliseconds: both at once. What was
    // read counts only when the file passes.
    if (read_beside && existed && c.rc == SQLITE_OK) ahead = start_read_ahead(path, std::move(read_beside));
    CheckResult result{Verdict::Error, c.rc, c.error};
    if (c.rc == SQLITE_OK) result = check(c.db);
    if (result.verdict != Verdict::Passes) ahead.reset();
    switch (result.verdict) {
        case Verdict::Passes:
            // An emptied file passes SQLite's check; opened as new, it would lose the list a backup holds.
            if (!existed || has_own_tables(c.db) || list_backups(folder_of(path) / "backups").empty())
                return make_store(c);
            ahead.reset();
            c.close();
            logger().error("database {} is empty or holds none of the program's tables; restoring",
                           path.string());
            break;
        case Verdict::Fails:
            c.close();
            logger().error("database {} failed the integrity check; restoring", path.string());
            break;
        case Verdict::Error:
            c.close();
            if (!is_damage(result.rc)) return cannot_read(result.error);
            logger().error("database {} is damaged ({}); restoring", path.string(), result.error);
            break;
    }

    // Restore: set the damaged files aside under their broken names, then try the backups newest first.
    const auto ms = common::fs::now_ms();
    const fs::path aside[][2] = {
        {path, fs::path(path).replace_extension(fmt::format("broken-{}", ms))},
        {journal(path, "-wal"), fs::path(path).replace_extension(fmt::format("broken-{}-wal", ms))},
        {journal(path, "-shm"), fs::path(path).replace_extension(fmt::format("broken-{}-shm", ms))},
    };
    for (const auto& [from, to] : aside) {
        if (::rename(from.c_str(), to.c_str()) == 0) make_private(to);
    }

    auto backups = list_backups(folder_of(path) / "backups");
    for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
        const fs::path& backup = *it;
        // A journal left beside the database would be replayed into the copy.
        remove_journals(path);
        if (!copy_private(backup, path)) continue;
        open_connection(path, c);
        if (c.rc == SQLITE_OK && check(c.db).verdict == Verdict::Passes) {
            logger().warn("database restored from {}", backup.string());
            return make_store(c);
        }
        logger().warn("backup {} is damaged too", backup.string());
        c.close();
        ::unlink(path.c_str());
        remove_journals(path);
    }

    logger().error("no usable backup; starting with an empty download list");
    remove_journals(path);
    open_connection(path, c);
    if (c.rc != SQLITE_OK) return cannot_read(c.error);
    return make_store(c);
}

void Store::note_file() noexcept {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;
    file_dev_ = static_cast<std::uint64_t>(st.st_dev);
    file_ino_ = static_cast<std::uint64_t>(st.st_ino);
}

bool Store::lost() const noexcept {
    const auto ino = file_ino_.load();
    if (ino == 0) return false;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return static_cast<std::uint64_t>(st.st_ino) != ino || static_cast<std::uint64_t>(st.st_dev) != file_dev_;
}

std::expected<void, std::string> Store::replace_lost() {
    std::lock_guard lock(mutex_);
    if (!lost()) return {};
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0)
        return std::unexpected(fmt::format("another file is at {}", path_.string()));
    if (auto r = make_private_dirs(folder_of(path_)); !r) return r;
    auto r = write_anew();
    if (r)
        logger().warn("store: the database was gone from {}; the whole list is written there again",
                      path_.string());
    return r;
}

// The copy is made under a partial name, so that a kill during it leaves no half database at the path. The
// new connection opens before the old one closes: the old one, its file moved, neither checkpoints nor
// removes journals by name on its close.
std::expected<void, std::string> Store::write_anew() {
    const fs::path partial = fs::path(path_).replace_extension("db.partial");
    ::unlink(partial.c_str());
    auto fail = [&](const std::string& error) {
        ::unlink(partial.c_str());
        return std::unexpected(
            fmt::format("cannot write the database again at {}: {}", path_.string(), error));
    };
    if (!common::fs::open_private(partial, O_WRONLY | O_CREAT | O_EXCL))
        return fail(common::fs::error_text(errno));
    if (auto r = run(db_, "VACUUM INTO ?1", {std::string_view(partial.native())}); !r) return fail(r.error());
    // Never over a file another program put there meanwhile.
    if (int err = platform::rename_no_replace(partial, path_)) return fail(common::fs::error_text(err));
    Connection c;
    open_connection(path_, c);
    auto ready = c.rc == SQLITE_OK ? set_up(c.db) : Result(std::unexpected(c.error));
    if (!ready) {
        c.close();
        ::unlink(path_.c_str());
        remove_journals(path_);
        return fail(ready.error());
    }
    for (const char* suffix : {"-wal", "-shm"}) make_private(journal(path_, suffix));
    cache_.reset();
    sqlite3_close_v2(std::exchange(db_, c.release()));
    cache_ = std::make_unique<StatementCache>(db_);
    page_limit_ = no_page_limit_;
    note_file();
    return {};
}

void Store::daily_backup() {
    daily_backup(std::chrono::system_clock::now());
}

void Store::daily_backup(std::chrono::system_clock::time_point now) {
    std::lock_guard backing_up(backup_mutex_);
    const fs::path dir = folder_of(path_) / "backups";
    // Never the data folder itself: when it is gone, `replace_lost` makes it again, owner only.
    if (common::fs::make_private_dir(dir) != 0) return;

    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return;
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    const fs::path name = dir / fmt::format("jorv-{}.db", date);
    std::error_code ec;
    if (fs::symlink_status(name, ec).type() != fs::file_type::not_found) return;
    const fs::path partial = fs::path(name).replace_extension("db.partial");
    ::unlink(partial.c_str());

    {
        // Made 0600 before SQLite writes into it; VACUUM INTO accepts an empty target.
        if (!common::fs::open_private(partial, O_WRONLY | O_CREAT | O_EXCL)) {
            logger().warn("backup failed: {}", common::fs::error_text(errno));
            return;
        }
        // A connection of its own, so that the store's saves go on while the copy is made (with a large
        // list it takes a while): in WAL mode its read sees one committed state throughout.
        Connection reader;
        open_reader(path_, reader);
        if (reader.rc != SQLITE_OK) {
            logger().warn("backup failed: {}", reader.error);
            ::unlink(partial.c_str());
            return;
        }
        // The copy reads every page once, and it runs while the list is held: SQLite's default page caches
        // (the source's and the copy's, each 2 MB) would add to the start's memory and buy nothing.
        if (auto r = run(reader.db, "PRAGMA cache_size = -256"); !r)
            logger().warn("backup: page cache left at its default: {}", r.error());
        // The path's own bytes: the file must land exactly where the rename below looks for it.
        if (auto r = run(reader.db, "VACUUM INTO ?1", {std::string_view(partial.native())}); !r) {
            logger().warn("backup failed: {}", r.error());
            ::unlink(partial.c_str());
            return;
        }
    }
    // What the copy took was freed in this thread's arena, which glibc keeps resident unless asked.
    ::malloc_trim(0);
    if (::rename(partial.c_str(), name.c_str()) != 0) {
        logger().warn("backup failed: {}", common::fs::error_text(errno));
        ::unlink(partial.c_str());
        return;
    }

    auto backups = list_backups(dir);
    std::size_t first = 0;
    while (backups.size() - first > kBackupsKept) ::unlink(backups[first++].c_str());
}

}  // namespace jorv::core
