#pragma once
// Queues as the engine runs them: their operations, the pump that starts their items, the data quota
// and the scheduler. The queues' run-time state lives with the downloads under the records lock (the
// pump decides on both at once), which the runner takes through its mediator; its own state is the
// data quota.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manager/events.hpp"
#include "core/manager/queues.hpp"
#include "core/manager/record_host.hpp"
#include "core/model.hpp"
#include "core/settings.hpp"

namespace jorv::core {

class Live;

class QueueRunner {
  public:
    // What the runner needs of the manager.
    class Mediator : public RecordHost {
      public:
        // While the service lock holds no queue starts and the pump rests; while the engine shuts
        // down the pump rests.
        virtual bool service_locked() = 0;
        virtual bool shutting_down() = 0;
        // Starts a run of a download for `queue`; refused quietly when it cannot start.
        virtual void launch(std::uint64_t id, std::string queue) = 0;
        virtual void save_download(const DownloadRecord& rec) = 0;
        virtual void save_queues(const std::vector<Queue>& queues) = 0;
        virtual void emit(CoreEvent event) = 0;
        virtual void begin_when_done(WhenDoneAction action, bool force, std::string label) = 0;
        // Starts the re-check of a finished item of the sync queue, not waited for.
        virtual void sync_check(std::uint64_t id) = 0;
    };

    explicit QueueRunner(std::unique_ptr<Mediator> mediator);
    QueueRunner(const QueueRunner&) = delete;
    QueueRunner& operator=(const QueueRunner&) = delete;

    std::vector<Queue> list() const;
    Queue create(std::string_view name);
    std::expected<Queue, std::string> update(const Queue& queue);
    std::expected<void, std::string> remove(const std::string& id);
    void set_queue(const std::vector<std::uint64_t>& ids, const std::optional<std::string>& queue);
    void move(const std::string& queue, const std::vector<std::uint64_t>& ids, std::string_view direction);
    void start(const std::string& id);
    void stop(const std::string& id);
    // Marks the queue list changed and stores every queue.
    void persist();

    // Starts what the running queues may start and finishes the queues with nothing left.
    void pump();
    // The schedules and the sync queue's re-checks, once a second.
    void tick();

    // Bytes received by any download.
    void count_bytes(std::uint64_t n);
    bool quota_reached() const;

  private:
    bool hold_for_quota(const Settings& settings);
    // Records lock held; the runs the queue started are collected to be cancelled.
    bool halt(const std::string& id, std::vector<std::shared_ptr<Live>>& cancel);

    std::unique_ptr<Mediator> m_;
    // The quota lock: covers the tracker and the reached flag, never held with the records lock.
    mutable std::mutex quota_mutex_;
    queues::QuotaTracker quota_;
    bool quota_reached_ = false;
};

}  // namespace jorv::core
