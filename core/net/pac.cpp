/*
 * Checks a script run's time limit against the monotonic clock.
 */
#include "core/net/pac.hpp"

namespace jorv::core::pac {

bool deadline_passed(const DeadlineSlot& deadline) {
    if (!deadline || !*deadline) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec& d = **deadline;
    // Nanoseconds count only when the seconds are equal: 6.1 s is past 5.9 s.
    if (now.tv_sec != d.tv_sec) return now.tv_sec > d.tv_sec;
    return now.tv_nsec >= d.tv_nsec;
}

}  // namespace jorv::core::pac
