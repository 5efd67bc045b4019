/*
 * Tells the time to the manager and calls watchers when it is moved. `SystemTime` reads the
 * system's clocks; `TestTime` adds one offset to both of its clocks, and `advance` raises that
 * offset and then calls the watchers. `local_time` splits a wall time into calendar fields.
 */
#include "core/manager/clock.hpp"

#include <ctime>
#include <vector>

namespace jorv::core {

std::uint64_t TimeSource::on_jump(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    auto id = next_++;
    watchers_.emplace(id, std::move(f));
    return id;
}

void TimeSource::drop_jump(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    watchers_.erase(id);
}

void TimeSource::jumped() {
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called after it, so a watcher may add or drop watchers without
        // a deadlock. One dropped in between can still be called once.
        for (auto& [id, f] : watchers_) copy.push_back(f);
    }
    for (auto& f : copy) f();
}

std::int64_t SystemTime::wall_ms() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

TestTime::TestTime(std::int64_t wall_ms_at_start)
    : real_start_(std::chrono::steady_clock::now()), wall_start_(wall_ms_at_start) {}

SteadyTime TestTime::steady_now() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms_.load());
}

std::int64_t TestTime::wall_ms() const {
    auto ran =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real_start_);
    return wall_start_ + ran.count() + offset_ms_.load();
}

void TestTime::advance(std::chrono::milliseconds d) {
    // The offset comes first, so a watcher that reads the time sees the new one.
    offset_ms_ += d.count();
    jumped();
}

LocalTime local_time(std::int64_t wall_ms) {
    std::time_t secs = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // `tm_year` counts from 1900 and `tm_mon` from 0: 124 and 0 give January 2024.
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_wday};
}

}  // namespace jorv::core
