#pragma once
// The manager's clocks: the monotonic clock of its timers, the wall clock of its records and the local
// time of its schedules. Every wait of the manager goes through one TimeSource, so tests move time on
// instead of waiting for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace jorv::core {

using SteadyTime = std::chrono::steady_clock::time_point;

class TimeSource {
  public:
    virtual ~TimeSource() = default;
    virtual SteadyTime steady_now() const = 0;
    // Milliseconds since the Unix epoch; 0 for a clock before the epoch.
    virtual std::int64_t wall_ms() const = 0;

    // Calls `f` whenever the time jumps (never for a clock that only runs); the id drops it again.
    std::uint64_t on_jump(std::function<void()> f);
    void drop_jump(std::uint64_t id);

  protected:
    void jumped();

  private:
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::function<void()>> watchers_;
};

// The system's clocks.
class SystemTime : public TimeSource {
  public:
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t wall_ms() const override;
};

// Clocks that run with the system's but can be moved ahead at once: a waiting timer then ends as soon
// as its deadline lies behind.
class TestTime : public TimeSource {
  public:
    explicit TestTime(std::int64_t wall_ms_at_start);
    SteadyTime steady_now() const override;
    std::int64_t wall_ms() const override;
    void advance(std::chrono::milliseconds d);

  private:
    SteadyTime real_start_;
    std::int64_t wall_start_;
    std::atomic<std::int64_t> offset_ms_{0};
};

// The local calendar time of a wall-clock instant (the process's time zone, TZ included).
struct LocalTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int weekday = 4;  // 0 Sunday .. 6 Saturday
};
LocalTime local_time(std::int64_t wall_ms);

}  // namespace jorv::core
