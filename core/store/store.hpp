#pragma once
// The download store: one SQLite database (downloads, their segments, queues, a key-value table) behind
// one connection and one mutex (the daily backup reads over a second one), checked at every open, restored
// from the daily backups when damaged.
//
// Apart from open, no operation returns an error: failures are logged and give an empty list, no value
// or 0. A row that cannot be read is logged and left out of what is loaded, never deleted or rewritten.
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
}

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

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // In id order; the row's id wins over the id inside its JSON.
    std::vector<DownloadRecord> load_downloads();
    // The same, each record handed to `take` as it is read, so that no list of them is built.
    void each_download(const std::function<void(DownloadRecord&&)>& take);
    // Counts unreadable rows too, so that their ids are never given again. 0 for an empty table.
    std::int64_t max_download_id();
    void save_download(const DownloadRecord& rec);
    // A checkpoint: the record and the whole segment list in one transaction; on any failure nothing
    // of it is kept and the previous checkpoint stays.
    void save_progress(const DownloadRecord& rec, std::span<const StoredSegment> segments);
    std::vector<StoredSegment> load_segments(std::uint64_t id);
    void clear_segments(std::uint64_t id);
    void delete_download(std::uint64_t id);

    LoadedQueues load_queues();
    // Replaces the whole list in one transaction, positions from 0 in list order.
    void save_queues(std::span<const Queue> queues);

    std::optional<std::string> get_kv(std::string_view key);
    // False when the value could not be stored (logged with the key, never the value).
    bool set_kv(std::string_view key, std::string_view value);

    // One backup per local calendar day into "backups" beside the database, the five newest kept. The copy is
    // read over a connection of its own, without the store's mutex, so that saves go on meanwhile; it holds
    // the database as it was when the copy began.
    void daily_backup();
    // The same with the time taken as now.
    void daily_backup(std::chrono::system_clock::time_point now);

  private:
    Store(std::filesystem::path path, sqlite3* db);

    std::filesystem::path path_;
    std::mutex mutex_;
    // Keeps two backups from writing the same partial file.
    std::mutex backup_mutex_;
    sqlite3* db_;
    std::unique_ptr<store_detail::StatementCache> cache_;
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
