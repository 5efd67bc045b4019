/*
 * Charges received bytes against a rate and measures the speed of a growing count. Limiter takes
 * the bytes at once, even into debt, and turns the debt into a delay, so tasks sharing one limiter
 * queue behind each other's debits. A change of rate clears the debt and moves the generation on,
 * which waiting tasks check between naps. SpeedMeter keeps timed totals and expects them to be
 * added in time order.
 */
#include "core/engine/limiter.hpp"

#include <algorithm>

namespace jorv::core {

Limiter::Limiter(std::uint64_t rate, NowFn now) : now_(now), last_(now()), rate_(rate) {}

Clock::duration Limiter::debit(std::uint64_t n) {
    charged_.fetch_add(n, std::memory_order_relaxed);
    auto rate = rate_.load(std::memory_order_relaxed);
    if (rate == 0) return Clock::duration::zero();
    std::lock_guard lock(mutex_);
    auto now = now_();
    auto elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    last_ = now;
    auto r = static_cast<double>(rate);
    // A quarter of a second of rate (at least 16 KiB) may pile up while idle.
    tokens_ = std::min(tokens_ + elapsed * r, std::max(r / 4.0, 16384.0)) - static_cast<double>(n);
    // The balance may go below zero, and the debt sets the delay: at 65536 bytes per second, an
    // empty bucket debited 32768 bytes with no time elapsed gives 0.5 s.
    if (tokens_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / r));
}

common::Task<void> Limiter::wait(std::uint64_t n) {
    // Read before the debit, so that a rate change between the two still ends this wait.
    auto gen = generation();
    auto wait = debit(n);
    if (wait <= Clock::duration::zero()) co_return;
    auto deadline = now_() + wait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        auto now = now_();
        if (now >= deadline) co_return;
        timer.expires_after(std::min<Clock::duration>(deadline - now, std::chrono::seconds(1)));
        auto [ec] = co_await timer.async_wait(common::use_tuple);
        if (ec) co_return;  // abandoned by the caller
        if (generation() != gen) co_return;
    }
}

void Limiter::set_rate(std::uint64_t rate) {
    auto old = rate_.exchange(rate, std::memory_order_relaxed);
    if (old == rate) return;
    {
        std::lock_guard lock(mutex_);
        tokens_ = 0;
        last_ = now_();
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

void SpeedMeter::add(std::uint64_t total, Instant at) {
    samples_.emplace_back(at, total);
    while (samples_.size() > 2 && samples_.front().first + average_window_ + std::chrono::seconds(1) < at) {
        samples_.pop_front();
    }
}

std::uint64_t SpeedMeter::rate(Clock::duration window) const {
    if (samples_.empty()) return 0;
    const auto& newest = samples_.back();
    // The samples are in time order: the oldest within the window is found by halving, not by a walk
    // over the twenty seconds kept.
    auto it = std::partition_point(samples_.begin(), samples_.end(),
                                   [&](const auto& s) { return newest.first - s.first > window; });
    if (it == samples_.end()) return 0;
    const auto& s = *it;
    auto x = std::chrono::duration<double>(newest.first - s.first).count();
    // Also covers the newest sample being alone in the window, where x is 0 and must not divide.
    if (x < 0.2) return 0;
    // A total that fell back would wrap around in the unsigned subtraction below.
    if (newest.second <= s.second) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(newest.second - s.second) / x);
}

}  // namespace jorv::core
