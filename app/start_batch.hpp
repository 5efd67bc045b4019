#pragma once
// Downloads started together (a selection resumed, a restart's resume, a batch of links) open one
// progress window between them, the first one's: twenty windows would bury the main window and cost a
// page each. A start that follows the one before within kTogether belongs to its batch: the engine
// starts a batch in one loop, a few milliseconds apart, while a person's next start comes later.
#include <chrono>
#include <optional>

namespace jorv::app {

class StartBatch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTogether{300};

    // Whether the start at `now`, one that may show its progress window, opens it.
    bool opens_window(Clock::time_point now) {
        bool first = !last_ || now - *last_ >= kTogether;
        last_ = now;
        return first;
    }

  private:
    std::optional<Clock::time_point> last_;
};

}  // namespace jorv::app
