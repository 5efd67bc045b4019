#pragma once
// The playback registry of one download: where its players read, whether a player is open, and the
// run's segment table so that readers can tell which bytes are on disk. The segmented engine reads it
// to steer connections towards the readers. Players themselves come with the playback feature; until
// then nothing registers here and the registry stays inactive.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/segments.hpp"

namespace jorv::core {

class Playback {
  public:
    // The offsets where players currently read, ascending.
    std::vector<std::uint64_t> readers() const;
    // A player reading at `offset` (a new reader or one that moved); wakes the driver.
    void set_reader(std::uint64_t reader, std::uint64_t offset);
    void remove_reader(std::uint64_t reader);

    bool playing() const { return playing_.load(std::memory_order_acquire); }
    void set_playing(bool on) { playing_.store(on, std::memory_order_release); }

    // The run's table, for readers; set by the driver once the part file is open.
    void set_table(std::shared_ptr<SharedSegTable> table);
    std::shared_ptr<SharedSegTable> table() const;

    // The driver's wake-up when a reader moves. Replaces any earlier one; an empty function removes it.
    void set_waker(std::function<void()> waker);

  private:
    void wake();

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> readers_;
    std::atomic<bool> playing_{false};
    std::shared_ptr<SharedSegTable> table_;
    std::function<void()> waker_;
};

// The stream engine's play state; held empty by every run until stream playback exists.
struct PlayHandle {};

}  // namespace jorv::core
