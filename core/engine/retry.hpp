#pragma once
// The retry rule both download engines follow: a job's failures are counted, each failure either leaves
// a retry (after a wait that grows with the failures) or ends the job. Each engine brings its own growth.
#include <chrono>
#include <cstdint>
#include <optional>

namespace jorv::core::retry {

// How the wait before a retry grows with the failures so far.
struct Backoff {
    enum class Growth { Linear, Doubling };
    std::chrono::nanoseconds first{0};  // the wait after the first failure
    Growth growth = Growth::Linear;     // first × n, or first × 2^(n − 1)
    std::uint32_t steps = 1;            // it grows no more after this many failures
    std::chrono::nanoseconds cap{0};

    // The wait after `failures` failures; none after none.
    std::chrono::nanoseconds after(std::uint32_t failures) const;
};

// The failures of one job against its allowance of retries.
class Driver {
  public:
    Driver(std::uint32_t retries, Backoff backoff) : retries_(retries), backoff_(backoff) {}

    // Counts a failure: the wait before the next attempt, or none when no retry is left.
    std::optional<std::chrono::nanoseconds> failed();
    // The job moved on: the next failure counts as the first again.
    void reset() { failures_ = 0; }

    std::uint32_t failures() const { return failures_; }
    std::uint32_t retries() const { return retries_; }

  private:
    std::uint32_t retries_;
    Backoff backoff_;
    std::uint32_t failures_ = 0;
};

}  // namespace jorv::core::retry
