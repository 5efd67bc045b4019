/*
 * Computes the wait before a retry, which grows with the failure count up to a cap, and reports
 * when the retries are used up.
 */
#include "core/engine/retry.hpp"

#include <algorithm>

namespace jorv::core::retry {

std::chrono::nanoseconds Backoff::after(std::uint32_t failures) const {
    auto n = std::min(failures, steps);
    if (n == 0) return std::chrono::nanoseconds(0);
    // Doubling from 2 s under a 60 s cap, five steps give 32 s and six give 60 s.
    std::uint64_t factor =
        growth == Growth::Linear ? n : std::uint64_t{1} << std::min<std::uint32_t>(n - 1, 62);
    if (first.count() <= 0) return first * static_cast<std::int64_t>(factor);
    // Compared before multiplying: a first wait from the settings may be large.
    if (first >= cap || first > cap / factor) return cap;
    return first * static_cast<std::int64_t>(factor);
}

std::optional<std::chrono::nanoseconds> Driver::failed() {
    ++failures_;
    if (failures_ > retries_) return std::nullopt;
    return backoff_.after(failures_);
}

}  // namespace jorv::core::retry
