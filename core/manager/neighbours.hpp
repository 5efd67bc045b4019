#pragma once
// The small parts of the statistics and the playback registry that the manager uses (the browser
// relay reaches it through core/manager/relay_link.hpp). Each subsystem replaces its part when it is
// built; until then they keep only the state the manager reads and writes.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/play/hub.hpp"
#include "core/settings.hpp"

namespace jorv::core {

// Usage statistics: switched on or off, counting completions and failures. Nothing is sent yet.
class Stats {
  public:
    static std::unique_ptr<Stats> open(const std::filesystem::path& folder, bool enabled, bool used_before);
    Stats(bool enabled, bool used_before) : enabled_(enabled), used_before_(used_before) {}

    // True when statistics were just switched on (the caller wakes the sender).
    bool set_enabled(bool on) { return on && !enabled_.exchange(on); }
    bool enabled() const { return enabled_.load(); }
    void note_completed() { completed_.fetch_add(1); }
    void note_failed(std::string_view) { failed_.fetch_add(1); }
    void note_browser_connected() {
        if (enabled()) browser_connects_.fetch_add(1);
    }
    std::uint64_t browser_connects() const { return browser_connects_.load(); }
    void set_lang(std::string_view code) {
        std::lock_guard lock(mutex_);
        lang_ = code;
    }
    std::uint64_t completed() const { return completed_.load(); }
    std::uint64_t failed() const { return failed_.load(); }
    std::uint64_t wakes() const { return wakes_.load(); }
    void wake() { wakes_.fetch_add(1); }

  private:
    std::atomic<bool> enabled_{false};
    bool used_before_ = false;
    std::atomic<std::uint64_t> completed_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> browser_connects_{0};
    std::atomic<std::uint64_t> wakes_{0};
    std::mutex mutex_;
    std::string lang_;
};

namespace stats {
// The folder held the database or backups before.
bool used_before(const std::filesystem::path& folder);
}  // namespace stats

}  // namespace jorv::core
