#pragma once
// The engine's tasks and threads in flight, so that closing waits until the last one has ended.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace jorv::core {

class TaskCount {
  public:
    void begin() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void end() {
        {
            std::lock_guard lock(mutex_);
            --count_;
        }
        done_.notify_all();
    }
    // Returns once every task begun has ended.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return count_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t count_ = 0;
};

}  // namespace jorv::core
