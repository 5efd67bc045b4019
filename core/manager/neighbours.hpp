#pragma once
// The small part of the playback registry that the manager uses (the browser relay reaches it through
// core/manager/relay_link.hpp); the playback subsystem replaces it when it is built. The statistics are
// in core/stats/stats.hpp.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "core/stats/stats.hpp"

namespace jorv::core {

// The registry of players open on downloads.
class PlayHub {
  public:
    bool is_open(std::uint64_t id) const {
        std::lock_guard lock(mutex_);
        return open_.contains(id);
    }
    void set_open(std::uint64_t id, bool open) {
        std::lock_guard lock(mutex_);
        if (open)
            open_.insert(id);
        else
            open_.erase(id);
    }

  private:
    mutable std::mutex mutex_;
    std::set<std::uint64_t> open_;
};

}  // namespace jorv::core
