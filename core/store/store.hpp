#pragma once
// The download store: one SQLite database (downloads, their segments, queues, a key-value table) behind
// one connection and one mutex (the daily backup reads over a second one), checked at every open, restored
// from the daily backups when damaged.
//
// Apart from open, no operation returns an error: failures are logged and give an empty list, no value
// or 0. A row that cannot be read is logged and left out of what is loaded, never deleted or rewritten.
//
// A write that fails (a full disk, say) is not lost: it is kept in memory, read back by the loads of
// segments and keys, and written again at the next write, at `retry_kept` and when the store closes. A
// write returns true when it reached the database, false when it is kept.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "core/model.hpp"

struct sqlite3;

namespace jorv::core {
namespace store_detail {
class StatementCache;
struct Kept;
class ReadAhead;
struct EndReadAhead {
    void operator()(ReadAhead* ahead) const;
};
using ReadAheadPtr = std::unique_ptr<ReadAhead, EndReadAhead>;
}  // namespace store_detail

// Whether the store's writes reach the database. Failing from the first write that had to be kept until
// nothing is kept any more.
struct SaveState {
    bool failing = false;
    // SQLite's "database or disk is full".
    bool disk_full = false;
    // The failure's text; empty while saving works.
    std::string error;
};

// Downloads and queues to start again later ("restart_resume", "remote_status_resume").
struct ResumeList {
    std::vector<std::uint64_t> downloads;
    std::vector<std::string> queues;

    bool operator==(const ResumeList&) const = default;
};

struct LoadedQueues {
    std::vector<Queue> queues;
    // False when some row could not be read: the caller must then not write the list back, so that the
    // unreadable row stays stored.
    bool all_read = true;
};

class Store {
  public:
    // Opens or creates the database at path (its folder too), checks it, restores it from the newest
    // usable backup when it is damaged, and sets it up. Fails only when the folder or the file cannot be
    // reached or the connection cannot be set up.
    static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& path);
    // The same, and beside the check the downloads are read on a thread of the store's own, each record
    // handed to `read_beside` there in id order as it is read. What it got counts only once
    // `take_read_beside` says so.
    static std::expected<std::unique_ptr<Store>, std::string> open(
        const std::filesystem::path& path, std::function<void(DownloadRecord&&)> read_beside);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // In id order; the row's id wins over the id inside its JSON.
    std::vector<DownloadRecord> load_downloads();
    // The same, each record handed to `take` as it is read, so that no list of them is built.
    void each_download(const std::function<void(DownloadRecord&&)>& take);
    // Waits for the read beside the check to end. True when `read_beside` got the list as `each_download`
    // would give it now, its unreadable rows logged now; false when what it got must be dropped (the file
    // failed its check, or it changed since): `each_download` then reads the list. False after the first
    // call.
    bool take_read_beside();
    // Ends the read beside the check, if it still runs, and drops it.
    void drop_read_beside();
    // Counts unreadable rows too, so that their ids are never given again. 0 for an empty table.
    std::int64_t max_download_id();
    bool save_download(const DownloadRecord& rec);
    // A checkpoint: the record and the whole segment list in one transaction; on any failure none of it
    // reaches the database and the previous checkpoint stays there until the kept one is written.
    bool save_progress(const DownloadRecord& rec, std::span<const StoredSegment> segments);
    struct Checkpoint {
        const DownloadRecord* rec = nullptr;
        std::span<const StoredSegment> segments;
    };
    // Several checkpoints, each as save_progress writes it, in one transaction. When the database
    // refuses one of them, each is written on its own, so that only that one fails.
    void save_progress_all(std::span<const Checkpoint> all);
    std::vector<StoredSegment> load_segments(std::uint64_t id);
    bool clear_segments(std::uint64_t id);
    // `committed` runs once the delete is in the database: at once, or when the kept delete is written
    // (never, when it never is), on the thread that wrote it and without the store's lock.
    bool delete_download(std::uint64_t id, std::function<void()> committed = {});

    LoadedQueues load_queues();
    // Replaces the whole list in one transaction, positions from 0 in list order.
    bool save_queues(std::span<const Queue> queues);

    std::optional<std::string> get_kv(std::string_view key);
    // False when the value could not be stored now (logged with the key, never the value).
    bool set_kv(std::string_view key, std::string_view value);

    // Writes what is kept; true when nothing is kept any more.
    bool retry_kept();
    SaveState save_state();
    // Whether writes are kept now; never waits for the store's lock.
    bool failing() const noexcept { return failing_.load(std::memory_order_relaxed); }
    // Told when writes are still failing at a retry, and then when all that was kept is written; with the
    // store's lock held: it must not call the store.
    void on_save_state(std::function<void(const SaveState&)> listener);

    // Whether the database file is gone from its path (the folder removed, say), or another file is there:
    // what is written then reaches a file nobody opens again. Never waits for the store's lock.
    bool lost() const noexcept;
    // When the file is gone from its path, writes the whole database into a new file there (the folders
    // made again, owner only, as at the first open) and goes on with that one. A file put there meanwhile
    // is left alone: an error then, as when the copy cannot be made; the store goes on as it was.
    std::expected<void, std::string> replace_lost();

    // One backup per local calendar day into "backups" beside the database, the five newest kept. The copy is
    // read over a connection of its own, without the store's mutex, so that saves go on meanwhile; it holds
    // the database as it was when the copy began.
    void daily_backup();
    // The same with the time taken as now.
    void daily_backup(std::chrono::system_clock::time_point now);

  private:
    Store(std::filesystem::path path, sqlite3* db);
    // Notes which file is at the path now.
    void note_file() noexcept;
    // With the lock held: the copy of the open database at the path, and the connection to it.
    std::expected<void, std::string> write_anew();

    template <class Direct, class Keep>
    bool write(Direct&& direct, Keep&& keep);
    // With the lock held: writes what is kept, handing out what is to run once the lock is let go. A write
    // that finds no room stops the rest unless `past_full`.
    bool flush_kept(std::vector<std::function<void()>>& committed, bool past_full);
    void keep_journal_room();
    void failed(const std::string& error);

    std::filesystem::path path_;
    std::mutex mutex_;
    // Keeps two backups from writing the same partial file.
    std::mutex backup_mutex_;
    sqlite3* db_;
    std::unique_ptr<store_detail::StatementCache> cache_;
    std::unique_ptr<store_detail::Kept> kept_;
    // The read beside the check, until it is taken.
    store_detail::ReadAheadPtr read_ahead_;
    SaveState state_;
    // The database's page limit now, and SQLite's own when the volume has room.
    std::int64_t page_limit_ = 0;
    std::int64_t no_page_limit_ = 0;
    std::atomic<bool> failing_{false};
    // The file the connection has open (device and inode); 0 for one that is not known.
    std::atomic<std::uint64_t> file_dev_{0}, file_ino_{0};
    // Whether the listener was told of the failure.
    bool told_ = false;
    std::function<void(const SaveState&)> listener_;
};

}  // namespace jorv::core

template <>
struct jorv::common::json::Record<jorv::core::ResumeList> {
    static constexpr std::string_view name = "ResumeList";
    static constexpr auto fields = Fields{
        jorv::common::json::field("downloads", &jorv::core::ResumeList::downloads),
        jorv::common::json::field("queues", &jorv::core::ResumeList::queues),
    };
};
