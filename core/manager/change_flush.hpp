#pragma once
// The list's changes going out to the shell. They are not sent one by one: every tick (250 ms) a flush
// sends the views of the downloads changed or running since the last one, the ids removed, the queues
// when they changed, and whether anything runs when that changed. A run's end may go out at once, once
// between two ticks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/manager/events.hpp"
#include "core/manager/task_host.hpp"
#include "core/model.hpp"

namespace jorv::core {

class ChangeFlush {
  public:
    // What one flush sends, taken at once.
    struct Changes {
        std::vector<DownloadInfo> items;
        std::vector<std::uint64_t> removed;
        std::optional<std::vector<Queue>> queues;  // none: unchanged
        bool active = false;                       // whether any download runs
    };

    // What the flush needs of the manager.
    class Mediator : public TaskHost {
      public:
        // The changes marked since the last call, and the running downloads' views.
        virtual Changes take() = 0;
        virtual void emit(CoreEvent event) = 0;
    };

    explicit ChangeFlush(std::unique_ptr<Mediator> mediator);
    ChangeFlush(const ChangeFlush&) = delete;
    ChangeFlush& operator=(const ChangeFlush&) = delete;

    // Starts the ticks, once.
    void start();
    // A flush, then a run's end may flush once more before the next tick.
    void tick();
    void flush();
    // A run's end goes out at once instead of at the next tick, once between two ticks.
    void flush_ended_run();

  private:
    AsyncOp<void> ticks();

    std::unique_ptr<Mediator> m_;
    // One flush at a time, so that a flush's views never reach the shell after a newer flush's. Held over
    // the whole flush: the records lock is taken inside it.
    std::mutex flush_mutex_;
    std::mutex activity_mutex_;
    bool active_ = false;
    // Set by each tick; a run's end takes it for a flush of its own.
    std::atomic<bool> early_flush_free_{false};
};

}  // namespace jorv::core
