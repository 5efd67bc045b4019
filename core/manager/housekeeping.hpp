#pragma once
// The engine's chores once a second: the queues' schedules and their pump, the expiry of pending offers,
// the player's ready check, a new store when the database file is gone from the data folder, another try
// at what the store could not save, and a copy of the store every hour. One tick does them in that order,
// so a download a schedule started is pumped in the same second.
#include <chrono>
#include <memory>

#include "core/manager/clock.hpp"
#include "core/manager/task_host.hpp"

namespace jorv::core {

class Housekeeping {
  public:
    static constexpr auto kBackupEvery = std::chrono::seconds(3600);

    // What the chores need of the manager.
    class Mediator : public TaskHost {
      public:
        virtual void queue_tick() = 0;
        virtual void pump_queues() = 0;
        virtual void prune_pending() = 0;
        virtual void ready_tick() = 0;
        // Starts the copy and returns: the ticks go on while it is made.
        virtual void back_up() = 0;
        // Writes the whole store into a new database when its file is gone from the data folder.
        virtual void replace_lost_store() {}
        // Writes again what the store could not save.
        virtual void retry_saves() {}
    };

    explicit Housekeeping(std::unique_ptr<Mediator> mediator);
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    // Ticks once a second from now until the engine closes.
    void start();
    // One round of the chores; the hour of the copy counts from the start or the last copy.
    void tick();

  private:
    AsyncOp<void> ticks();

    std::unique_ptr<Mediator> m_;
    // Touched by the ticks only, one at a time.
    SteadyTime last_backup_;
};

}  // namespace jorv::core
