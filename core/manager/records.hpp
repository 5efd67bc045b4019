#pragma once
// The manager's internals shared by its source files: the records under the records lock, the parts
// construction hands over, and the waits of its tasks. Includes the runtime; not for other modules.
#include <spdlog/logger.h>

#include <atomic>
#include <unordered_map>

#include "common/async.hpp"
#include "common/fmt.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/limiter.hpp"
#include "core/manager/address_refresh.hpp"
#include "core/manager/change_flush.hpp"
#include "core/manager/housekeeping.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/power.hpp"
#include "core/manager/queue_runner.hpp"
#include "core/manager/run_end.hpp"
#include "core/manager/slots.hpp"
#include "core/manager/stats_tasks.hpp"
#include "core/manager/waits.hpp"
#include "core/manager/when_done.hpp"
#include "core/net/http.hpp"
#include "core/rt.hpp"

namespace jorv::core {

// The downloads by address (url or final url) and by path (folder joined with file name), so that an add
// finds its duplicate and its free name without scanning the list. Entries are hashes: a lookup gives
// candidates, which the caller checks against the records themselves.
class RecordIndex {
  public:
    // Files `rec` under `id`, replacing what was filed for it; nullptr forgets it.
    void put(std::uint64_t id, const DownloadRecord* rec);
    void clear();
    void reserve(std::size_t records);
    template <class F>
    void each_by_url(std::string_view url, F&& f) const {
        auto [from, to] = by_url_.equal_range(std::hash<std::string_view>{}(url));
        for (auto it = from; it != to; ++it) f(it->second);
    }
    template <class F>
    void each_by_path(const std::filesystem::path& path, F&& f) const {
        auto [from, to] = by_path_.equal_range(path_hash(path));
        for (auto it = from; it != to; ++it) f(it->second);
    }
    // Equal for paths that util::same_path counts as one.
    static std::size_t path_hash(const std::filesystem::path& path);

  private:
    struct Filed {
        std::size_t url, path;
        std::optional<std::size_t> final_url;
    };
    std::unordered_map<std::uint64_t, Filed> filed_;
    std::unordered_multimap<std::size_t, std::uint64_t> by_url_, by_path_;
};

// Under the records lock: the downloads, the change bookkeeping and the queues' run-time state.
// Every change to a record is marked, and marking refiles it in the index.
struct Records {
    mutable std::mutex mutex;
    std::map<std::uint64_t, DownloadSlot> slots;
    std::uint64_t next_id = 1;
    std::unordered_set<std::uint64_t> changed;
    std::vector<std::uint64_t> removed;
    std::unordered_set<std::uint64_t> active;
    // Re-downloads of the sync re-check: the finished file stays until the new one replaces it.
    std::unordered_set<std::uint64_t> replace_on_finish;
    std::vector<QueueRt> queues;
    bool queues_changed = false;
    RecordIndex index;

    void mark_changed(std::uint64_t id) {
        changed.insert(id);
        refile(id);
    }
    // After a slot is added or removed, or a record changed without marking.
    void refile(std::uint64_t id) {
        auto* slot = find(id);
        index.put(id, slot ? &slot->record : nullptr);
    }
    void refile_all() {
        index.clear();
        index.reserve(slots.size());
        for (const auto& [id, slot] : slots) index.put(id, &slot.record);
    }
    // The lowest id whose address or final address is `url`.
    std::optional<std::uint64_t> find_by_url(std::string_view url) const;
    // Whether a download other than `own` that is not completed is saved at `path` (util::same_path).
    bool path_taken(std::optional<std::uint64_t> own, const std::filesystem::path& path) const;
    DownloadSlot* find(std::uint64_t id) {
        auto it = slots.find(id);
        return it == slots.end() ? nullptr : &it->second;
    }
    const DownloadSlot* find(std::uint64_t id) const {
        auto it = slots.find(id);
        return it == slots.end() ? nullptr : &it->second;
    }
    QueueRt* queue(std::string_view id) {
        for (auto& q : queues) {
            if (q.queue.id == id) return &q;
        }
        return nullptr;
    }
};

struct Inner::Parts {
    std::filesystem::path data_dir;
    std::string version;
    std::optional<std::filesystem::path> host_program, extension_dir, exe_path;
    common::fs::Fd lock_fd;
    std::shared_ptr<Store> store;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<RelayLink> relay;
    std::shared_ptr<PlayLink> play;
    std::shared_ptr<MediaSeam> media;
    EventSender events;
    std::unique_ptr<Stats> stats;
    std::shared_ptr<TimeSource> time;
    PowerRunner power;
    std::shared_ptr<GrabberCrawl> grabber_crawl;
    std::shared_ptr<rt::Runtime> runtime;
    Settings settings;
    std::uint64_t limiter_rate = 0;
    std::map<std::uint64_t, DownloadSlot> slots;
    std::uint64_t next_id = 1;
    std::vector<QueueRt> queues;
};

spdlog::logger& manager_log();

// The manager's side of each concept it composes (concepts.cpp).
std::unique_ptr<QueueRunner::Mediator> queue_runner_side(Inner& inner);
std::unique_ptr<RunEnd::Mediator> run_end_side(Inner& inner);
std::unique_ptr<WhenDoneCountdown::Mediator> when_done_side(Inner& inner, PowerRunner power,
                                                            std::atomic<bool>& shutting_down);
std::unique_ptr<RemoteStatus::Mediator> remote_status_side(Inner& inner);
std::unique_ptr<RemoteStatus::Runner> remote_status_runner(Inner& inner);
std::unique_ptr<StatsTasks::Mediator> stats_tasks_side(Inner& inner);
std::unique_ptr<PendingMediator> pending_side(Inner& inner, AddressRefresh& refresh);
std::unique_ptr<AddressRefresh::Mediator> address_refresh_side(Inner& inner);
std::unique_ptr<ChangeFlush::Mediator> change_flush_side(Inner& inner);
std::unique_ptr<Housekeeping::Mediator> housekeeping_side(Inner& inner, QueueRunner& queues);

// The list view of one slot; records lock held.
DownloadInfo record_view(const DownloadSlot& slot);
// Overwrites every field of `v`: a view reused across downloads keeps its strings' storage.
void fill_view(const DownloadSlot& slot, DownloadInfo& v);

// The engine-wide rate of a settings record, in bytes per second (0: none).
std::uint64_t limiter_rate_of(const Settings& settings);

// The path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);
std::string joined_path_text(std::string_view dir, std::string_view name);

}  // namespace jorv::core
