/*
 * Pure formulas on sizes, speeds and durations, for the ready check to call.
 */
#include "core/play/ready.hpp"

#include <algorithm>

namespace jorv::core::play::ready {

std::uint64_t front_needed(std::uint64_t size) {
    // A 100 MiB file needs 2 MiB, a 10 MiB one the 512 KiB floor, a 300 KiB one just its own size.
    auto need = std::max<std::uint64_t>(size / 50, 512 * 1024);
    return std::min({need, size, std::uint64_t{8 * 1024 * 1024}});
}

double start_margin(double duration) {
    return std::clamp(0.01 * duration, 5.0, 20.0);
}

bool keeps_up(std::uint64_t size, std::uint64_t downloaded, std::uint64_t speed, std::uint64_t front,
              double duration) {
    if (size == 0 || duration <= 0) return false;
    if (downloaded >= size) return true;
    // A 600 MB file of 600 s has a lead of 6 s: 6 MB must be in front, and the rest must arrive
    // within 594 s.
    double lead = std::min(start_margin(duration), duration);
    if (speed == 0) return false;
    double bytes_per_second = static_cast<double>(size) / duration;
    if (static_cast<double>(front) / bytes_per_second < lead) return false;
    return static_cast<double>(size - downloaded) / static_cast<double>(speed) <= duration - lead;
}

bool probe_due(std::uint64_t size, std::uint64_t front, std::uint64_t probed_at) {
    auto threshold = std::max<std::uint64_t>(size / 500, 256 * 1024);
    if (front < threshold) return false;
    if (probed_at == 0) return true;
    // The first test keeps the unsigned subtraction from wrapping when front is below the last
    // probe's.
    return front >= probed_at &&
           front - probed_at >= std::max<std::uint64_t>(probed_at / 10, 3 * 1024 * 1024);
}

}  // namespace jorv::core::play::ready
