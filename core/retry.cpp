/*
 * Turns each failed attempt into either a wait before the next one or a reason to stop.
 * Loop::failed passes a retryable setback to the Budget, whose count picks the Backoff wait;
 * wait_for then scales it, merges in any wait the failure asked for and rounds it for display. The
 * count lasts across calls until reset, so one Loop serves one job at a time.
 */
#include "core/retry.hpp"

#include <algorithm>

namespace jorv::core::retry {

namespace {

constexpr char kStatusKey[] = "Retrying ({attempt} of {max}) in {seconds} s: {reason}";

}  // namespace

std::chrono::nanoseconds Backoff::after(std::uint32_t failures) const {
    auto n = std::min(failures, steps);
    if (n == 0) return std::chrono::nanoseconds(0);
    // Doubling with a first wait of 1 s and 4 steps gives 8 s from the fourth failure on, cap
    // permitting. The shift stops at 62 so that the factor still fits a signed 64-bit count.
    std::uint64_t factor =
        growth == Growth::Linear ? n : std::uint64_t{1} << std::min<std::uint32_t>(n - 1, 62);
    if (first.count() <= 0) return first * static_cast<std::int64_t>(factor);
    // Compared before multiplying: a first wait from the settings may be large.
    if (first >= cap || first > cap / factor) return cap;
    return first * static_cast<std::int64_t>(factor);
}

std::optional<std::chrono::nanoseconds> Budget::failed() {
    ++failures_;
    // With 3 retries, failures 1 to 3 each get a wait and the fourth ends the job; with 0 the
    // first does.
    if (failures_ > retries_) return std::nullopt;
    return backoff_.after(failures_);
}

Text Wait::status() const {
    auto text = say(kStatusKey, {{"attempt", std::to_string(attempt)},
                                 {"max", std::to_string(of)},
                                 {"seconds", std::to_string(seconds)}});
    put_failure_reason(text, "reason", reason);
    return text;
}

bool is_status(const Text& text) {
    return text.key == kStatusKey;
}

common::Task<bool> sleep_or_cancel(std::chrono::nanoseconds d, const rt::CancelToken& cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    auto which = co_await common::race(timer.async_wait(common::use_tuple), cancel.wait());
    co_return which.index() == 0;
}

Wait Loop::wait_for(std::chrono::nanoseconds backoff, const Setback& setback) const {
    // At scale 1 the trip through double is skipped, as it could round very long waits.
    auto delay = rule_.scale == 1.0 ? backoff
                                    : std::chrono::nanoseconds(static_cast<std::int64_t>(
                                          static_cast<double>(backoff.count()) * rule_.scale));
    // The asked wait is already scaled, so it is not multiplied again. Against a back-off of 4 s,
    // an asked 2 s gives 2 s under Replaces and 4 s under Lengthens.
    if (setback.asked)
        delay = rule_.asked == Rule::Asked::Replaces ? *setback.asked : std::max(delay, *setback.asked);
    // At scale 0.01 a 5 s back-off sleeps 50 ms but is still told as 5 s. The scale must not be
    // zero.
    auto told = std::chrono::duration<double>(delay) / rule_.scale;
    auto seconds = rule_.round == Rule::Round::Up ? std::chrono::ceil<std::chrono::seconds>(told)
                                                  : std::chrono::duration_cast<std::chrono::seconds>(told);
    return Wait{budget_.failures(), budget_.retries(), delay, told, seconds.count(), setback.reason};
}

common::Task<std::optional<Stop>> Loop::failed(Setback setback, Tell tell) {
    // Cancelled and final setbacks return before the budget counts them.
    if (setback.kind == Setback::Kind::Cancelled)
        co_return Stop{Stop::Kind::Cancelled, std::move(setback.reason), budget_.failures()};
    if (setback.kind == Setback::Kind::Final)
        co_return Stop{Stop::Kind::Final, std::move(setback.reason), budget_.failures()};
    auto backoff = budget_.failed();
    if (!backoff) co_return Stop{Stop::Kind::GaveUp, std::move(setback.reason), budget_.failures()};
    // Must follow the count, which becomes the attempt number shown.
    auto wait = wait_for(*backoff, setback);
    if (tell.waiting) tell.waiting(wait);
    bool slept = co_await sleep_(wait.delay);
    // Called after a cancelled sleep too, before the early return.
    if (tell.waited) tell.waited();
    if (!slept) co_return Stop{Stop::Kind::Cancelled, std::move(setback.reason), budget_.failures()};
    co_return std::nullopt;
}

}  // namespace jorv::core::retry
