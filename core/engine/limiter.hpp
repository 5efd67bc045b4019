#pragma once
// Pacing received bytes to a rate (a token bucket) and turning a growing byte count into speeds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "common/async.hpp"

namespace jorv::core {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using NowFn = Instant (*)();

// A token bucket shared by many tasks. The rate is in bytes per second, 0 meaning no limit.
class Limiter {
  public:
    explicit Limiter(std::uint64_t rate = 0, NowFn now = &Clock::now);
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    // Takes n bytes of credit and says how long to wait for them (zero when there is credit).
    Clock::duration debit(std::uint64_t n);

    // Waits for n bytes of credit, in steps of at most 1 s; a change of the rate ends the wait.
    // Honours asio's per-operation cancellation.
    common::Task<void> wait(std::uint64_t n);

    // Swaps in a new rate; a different one empties the bucket and ends the waits of the old rate.
    void set_rate(std::uint64_t rate);

    std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
    bool unlimited() const { return rate() == 0; }
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Every byte debited so far.
    std::uint64_t charged() const { return charged_.load(std::memory_order_relaxed); }
    Instant now() const { return now_(); }

  private:
    NowFn now_;
    std::mutex mutex_;
    double tokens_ = 0;
    Instant last_;
    std::atomic<std::uint64_t> rate_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> charged_{0};
};

// Current and average speed of a growing byte count. Belongs to one task.
class SpeedMeter {
  public:
    explicit SpeedMeter(Clock::duration now_window = std::chrono::seconds(3),
                        Clock::duration average_window = std::chrono::seconds(20))
        : now_window_(now_window), average_window_(average_window) {}

    void add(std::uint64_t total, Instant at = Clock::now());
    // Bytes per second over the newest samples spanning at most `window`; 0 below 0.2 s.
    std::uint64_t rate(Clock::duration window) const;

    Clock::duration now_window() const { return now_window_; }
    Clock::duration average_window() const { return average_window_; }
    std::size_t samples() const { return samples_.size(); }

  private:
    std::deque<std::pair<Instant, std::uint64_t>> samples_;
    Clock::duration now_window_;
    Clock::duration average_window_;
};

}  // namespace jorv::core
