#pragma once
// The settings of the running program behind their read-write lock, handed out as copies, and the lock
// that lets one save (or one read, change and save) run at a time, so that a save made meanwhile is never
// undone by a stale copy.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/settings.hpp"

namespace jorv::core {

class SettingsCell {
  public:
    explicit SettingsCell(Settings settings) : value_(std::move(settings)) {}

    Settings get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(Settings settings) {
        std::unique_lock lock(mutex_);
        value_ = std::move(settings);
    }
    // Runs `f` on the settings under the read lock, without copying them; `f` must not call back.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    // Held across a whole save.
    std::mutex& saves() { return saves_; }

  private:
    mutable std::shared_mutex mutex_;
    Settings value_;
    std::mutex saves_;
};

}  // namespace jorv::core
