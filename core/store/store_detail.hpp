#pragma once
// Internals shared by the store's sources; not for other modules.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/logger.h>

#include "common/fmt.hpp"
#include "core/model.hpp"
#include "core/store/store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace jorv::core::store_detail {

spdlog::logger& logger();

// The write-ahead journal's size limit. It is checkpointed at about that size too, so that the limit holds
// on a volume of a few megabytes, where the default of a thousand pages is more than the volume.
inline constexpr std::int64_t kJournalLimit = 1 << 20;
// The room the database leaves free for its journal on a volume that is nearly full: the journal at its
// limit and one more transaction. Without it the list grows until the journal cannot, and then nothing can
// be written, not even the deletes that would let later adds reuse the room they free.
inline constexpr std::uint64_t kJournalRoom = kJournalLimit + (256 << 10);
// Below this much free room the database's growth is bounded by what is free.
inline constexpr std::uint64_t kLowRoom = 64 << 20;

// The folder of the database: the parent of its path, or "." when it has none.
std::filesystem::path folder_of(const std::filesystem::path& db);

using Result = std::expected<void, std::string>;
// A bound parameter: NULL, an integer or a text.
using Param = std::variant<std::monostate, std::int64_t, std::string_view>;

// The store's statements, prepared once per connection: preparing costs more than running them, and
// checkpoints come every few seconds for each running download. Finalised before the connection closes.
class StatementCache {
  public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    sqlite3* db() const { return db_; }
    // SQLite's extended code of the last statement that failed through `run` or `failure`.
    int last_error = 0;
    // The statement for sql, prepared on first use; null with rc set when it cannot be prepared.
    sqlite3_stmt* get(std::string_view sql, int& rc);

  private:
    sqlite3* db_;
    std::vector<std::pair<std::string, sqlite3_stmt*>> entries_;
};

// One prepared statement: an own one is finalised when it goes out of scope, a cached one is reset
// (so that no read transaction stays open) and its bindings cleared.
class Stmt {
  public:
    Stmt(sqlite3* db, std::string_view sql);
    Stmt(StatementCache& cache, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return stmt_ != nullptr && rc_ == 0; }
    int prepare_result() const { return rc_; }
    bool bind(int index, const Param& value);
    bool bind_all(std::initializer_list<Param> params);  // from ?1 on
    int step();
    void reset();  // also clears the bindings

    // A column's value when it has exactly that SQLite type.
    std::optional<std::string_view> text(int column) const;
    std::optional<std::string_view> blob(int column) const;
    std::optional<std::int64_t> integer(int column) const;
    bool is_null(int column) const;

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = 0;
    bool owned_ = true;
};

// A download's writes that could not be made yet, in the order they are written again: the delete, the
// segment rows, the record. A later write of the same download replaces what it covers.
struct KeptDownload {
    bool deleted = false;
    std::optional<std::vector<StoredSegment>> segments;
    std::optional<std::string> json;
    std::vector<std::function<void()>> committed;
};

// What the store could not write yet, the newest value of each thing.
struct Kept {
    std::map<std::uint64_t, KeptDownload> downloads;
    // Each queue's id and JSON, in list order.
    std::optional<std::vector<std::pair<std::string, std::string>>> queues;
    std::map<std::string, std::string, std::less<>> kv;

    bool empty() const { return downloads.empty() && !queues && kv.empty(); }
    std::size_t size() const { return downloads.size() + (queues ? 1 : 0) + kv.size(); }
};

std::string error_of(sqlite3* db);
// Prepares, binds and steps a statement to its end.
Result run(sqlite3* db, std::string_view sql, std::initializer_list<Param> params = {});
Result run(StatementCache& cache, std::string_view sql, std::initializer_list<Param> params = {});
// The connection's error, noted as the cache's last.
std::unexpected<std::string> failure(StatementCache& cache);
// A constant statement (or batch) without parameters.
Result exec(sqlite3* db, const char* sql);
void rollback_if_open(StatementCache& cache);
// Starts reading the download rows over `reader`, a read-only connection it takes over, into `take`; null
// when it cannot.
ReadAheadPtr read_ahead(sqlite3* reader, std::function<void(DownloadRecord&&)> take);
// COMMIT, and ROLLBACK when the transaction is still open afterwards.
Result commit(StatementCache& cache);

}  // namespace jorv::core::store_detail
