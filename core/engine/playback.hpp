#pragma once
// The play state of one run: where the player reads, so that the engine's connections fetch those bytes
// first, whether the run fetches in play order at all, and the run's segment table for the player's
// reads. The player server records reads; the engine asks for the positions once per worker decision.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/segments.hpp"

namespace jorv::core {

class Playback {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    using Clock = std::function<Instant()>;

    // A read farther than this from every reader makes a new one.
    static constexpr std::uint64_t kNear = 8 * 1024 * 1024;
    static constexpr std::size_t kMaxReaders = 3;

    struct Reader {
        std::uint64_t pos = 0;
        Instant since;  // when it moved to pos
        Instant last;   // when it was last touched
    };

    // No clock: the system's monotonic one.
    explicit Playback(Clock clock = {});

    // A read at `offset`; wakes the engine when it adds a reader.
    void touch(std::uint64_t offset);
    // Positions of the live readers, the one that moved last first.
    std::vector<std::uint64_t> readers() const;
    void clear_readers();

    bool active() const { return active_.load(std::memory_order_acquire); }
    void set_active() { active_.store(true, std::memory_order_release); }

    // The run's table, for readers; set by the driver once the part file is open.
    void set_table(std::shared_ptr<SharedSegTable> table);
    std::shared_ptr<SharedSegTable> table() const;

    // The driver's wake-up; replaces any earlier one, an empty function removes it.
    void set_waker(std::function<void()> waker);
    void wake();

  private:
    Instant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    static bool stale(const Reader& r, Instant now);

    Clock clock_;
    mutable std::mutex mutex_;
    mutable std::vector<Reader> readers_;
    std::atomic<bool> active_{false};
    std::shared_ptr<SharedSegTable> table_;
    std::function<void()> waker_;
};

namespace play {

// The walk over a table's segments from `offset` to the first gap: the bytes readable from there.
std::uint64_t available_in(const SegTable& table, std::uint64_t offset);

}  // namespace play

}  // namespace jorv::core
