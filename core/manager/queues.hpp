#pragma once
// The queue rules that need no engine: the built-in queues, schedule times and the data-quota window.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/manager/clock.hpp"
#include "core/model.hpp"

namespace jorv::core::queues {

inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kSync = "sync";

// Adds the built-in queues that are missing and repairs the limits of every queue.
void ensure_builtin(std::vector<Queue>& queues);

std::optional<std::pair<int, int>> parse_hhmm(std::string_view text);
// The schedule's start falls on the minute of `now`.
bool start_due(const QueueSchedule& schedule, const LocalTime& now);
// `now` lies inside the start-stop window (always when there is no usable stop).
bool in_window(const QueueSchedule& schedule, const LocalTime& now);

// Bytes fetched by every download in one-minute buckets over the last week.
class QuotaTracker {
  public:
    static constexpr std::size_t kMaxBuckets = 10080;
    void add(std::uint64_t n, SteadyTime now);
    std::uint64_t used_within(std::chrono::steady_clock::duration window, SteadyTime now) const;
    std::size_t buckets() const { return buckets_.size(); }

  private:
    std::deque<std::pair<SteadyTime, std::uint64_t>> buckets_;
};

}  // namespace jorv::core::queues
