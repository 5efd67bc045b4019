#pragma once
// The knobs of a download's run: how many connections it may open and how fast it may go. The add, a
// change and the launch all read them from here, so a record and its run never disagree.
#include <algorithm>
#include <cstdint>
#include <optional>

namespace jorv::core::knobs {

inline constexpr std::uint32_t kMaxConnections = 32;

// 0 means one connection; more than the cap means the cap.
constexpr std::uint32_t connections(std::uint32_t wanted) {
    return std::clamp<std::uint32_t>(wanted, 1, kMaxConnections);
}

// Bytes a second for a limit in KB/s (1024 bytes); a limit is never below 1 KB/s.
constexpr std::uint64_t rate_of_kb(std::uint64_t kb) {
    return std::clamp<std::uint64_t>(kb, 1, UINT64_MAX / 1024) * 1024;
}

// A download's own limit; none is no limit (0).
constexpr std::uint64_t rate_of(const std::optional<std::uint64_t>& kb) {
    return kb ? rate_of_kb(*kb) : 0;
}

}  // namespace jorv::core::knobs
