#pragma once
// The retry loop both download engines run: an attempt, and after a failure that leaves a retry a wait
// that grows with the failures, told as the download's status and cut short when the job is cancelled.
// Each engine brings only its back-off rule and what its failures mean; its log lines stay with it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async.hpp"
#include "core/failure.hpp"
#include "core/rt.hpp"
#include "core/texts.hpp"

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
class Budget {
  public:
    Budget(std::uint32_t retries, Backoff backoff) : retries_(retries), backoff_(backoff) {}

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

// An engine's back-off rule.
struct Rule {
    std::uint32_t retries = 0;
    Backoff backoff;
    // What a wait a failure asks for itself (a server's Retry-After) does to the back-off's.
    enum class Asked { Replaces, Lengthens } asked = Asked::Replaces;
    // A test's time scale: the back-off is slept this many times as long, and every wait is told as it
    // would be at 1.
    double scale = 1.0;
    // How a wait is told in whole seconds: cut, or rounded up so that no wait is told as 0 s.
    enum class Round { Down, Up } round = Round::Down;
};

// One attempt that did not succeed, as the loop sees it.
struct Setback {
    enum class Kind { Retryable, Final, Cancelled };
    Failure reason;
    Kind kind = Kind::Retryable;
    std::optional<std::chrono::nanoseconds> asked;  // a wait of its own, as slept (on the rule's scale)
};

// The wait before the next attempt.
struct Wait {
    std::uint32_t attempt = 0;  // the failures so far
    std::uint32_t of = 0;       // the retries allowed
    std::chrono::nanoseconds delay{0};
    std::chrono::duration<double> told{0};  // `delay` at the time scale of 1
    std::int64_t seconds = 0;               // `told` in whole seconds, by the rule's rounding
    Failure reason;

    // "Retrying ({attempt} of {max}) in {seconds} s: {reason}", the status of a download that waits.
    Text status() const;
};

// Whether a text is the status of a wait to retry.
bool is_status(const Text& text);

// Why a job ended without success.
struct Stop {
    enum class Kind { Cancelled, Final, GaveUp };
    Kind kind = Kind::GaveUp;
    Failure reason;
    std::uint32_t failures = 0;  // counted, the last one with them
};

// Sleeps a wait out: false when the job was cancelled first.
using Sleep = std::function<common::Task<bool>(std::chrono::nanoseconds)>;

// Waits `d` on the caller's executor; false when `cancel` fired first.
common::Task<bool> sleep_or_cancel(std::chrono::nanoseconds d, const rt::CancelToken& cancel);

// Told as a wait begins and once it is over (slept or cancelled).
struct Tell {
    std::function<void(const Wait&)> waiting;
    std::function<void()> waited;
};

class Loop {
  public:
    // `sleep` is the engine's own where its waits must share one timer on its strand.
    Loop(Rule rule, Sleep sleep)
        : rule_(rule), budget_(rule.retries, rule.backoff), sleep_(std::move(sleep)) {}
    Loop(Rule rule, rt::CancelToken cancel)
        : Loop(rule, [cancel = std::move(cancel)](std::chrono::nanoseconds d) {
              return sleep_or_cancel(d, cancel);
          }) {}

    // Counts a retryable setback and, while a retry is left, tells and sleeps its wait: none when the next
    // attempt may go, else why the job ends. Pass named values: g++ 12 frees a braced temporary argument
    // of an awaited call twice.
    common::Task<std::optional<Stop>> failed(Setback setback, Tell tell);

    // Runs `attempt` (a Task of std::expected<T, Setback>) until it succeeds or the loop stops.
    template <class F, class T = typename std::invoke_result_t<F&>::value_type::value_type>
    common::Task<std::expected<T, Stop>> run(F attempt, Tell tell) {
        for (;;) {
            auto result = co_await attempt();
            if (result) {
                if constexpr (std::is_void_v<T>)
                    co_return std::expected<void, Stop>{};
                else
                    co_return std::move(*result);
            }
            if (auto stop = co_await failed(std::move(result.error()), tell))
                co_return std::unexpected(*stop);
        }
    }

    // The job moved on: the next failure counts as the first again.
    void reset() { budget_.reset(); }
    std::uint32_t failures() const { return budget_.failures(); }

  private:
    Wait wait_for(std::chrono::nanoseconds backoff, const Setback& setback) const;

    Rule rule_;
    Budget budget_;
    Sleep sleep_;
};

}  // namespace jorv::core::retry
