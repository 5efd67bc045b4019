#pragma once
// The action when a queue or a download is done: a countdown the user can cancel, then quitting, or
// stopping every download and running the power action. At most one countdown at a time: a new one
// cancels the one before.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "core/manager/events.hpp"
#include "core/manager/task_fwd.hpp"
#include "core/model.hpp"

namespace jorv::core {

class TimeSource;
namespace rt {
class CancelToken;
}

class WhenDoneCountdown {
  public:
    static constexpr std::uint32_t kSeconds = 35;

    // What the countdown needs of the manager.
    class Mediator {
      public:
        virtual ~Mediator() = default;
        virtual void emit(CoreEvent event) = 0;
        virtual TimeSource& time() = 0;
        // Runs the countdown as a task that keeps the manager alive until it ends.
        virtual void spawn(AsyncOp<void> task) = 0;
        // Cancels every run and lets no new one start, until `resume_work`.
        virtual void stop_work() = 0;
        virtual void resume_work() = 0;
        // Downloads that still have a run.
        virtual std::size_t running() = 0;
        // Fires when the manager closes; the wait for runs to end gives up then.
        virtual const rt::CancelToken& closing() = 0;
        // Runs the power action and waits for it; called on the blocking pool.
        virtual std::expected<void, std::string> power(WhenDoneAction action, bool force) = 0;
    };

    explicit WhenDoneCountdown(std::unique_ptr<Mediator> mediator);
    ~WhenDoneCountdown();
    WhenDoneCountdown(const WhenDoneCountdown&) = delete;
    WhenDoneCountdown& operator=(const WhenDoneCountdown&) = delete;

    // Starts counting down `action` (none: nothing); `label` names the queue or the file.
    void begin(WhenDoneAction action, bool force, std::string label);
    void cancel();

  private:
    AsyncOp<void> count_down(WhenDoneAction action, bool force, std::string label, rt::CancelToken token);

    std::unique_ptr<Mediator> m_;
    // Covers the pending countdown's token only; nothing is called with it held.
    std::mutex mutex_;
    std::unique_ptr<rt::CancelToken> token_;
};

}  // namespace jorv::core
