#pragma once
// The ready-to-play check's arithmetic: how much of a download must be on disk before playing it now
// keeps ahead of the player, and when another duration probe is worth its run. No state, no files.
#include <cstdint>
#include <span>

namespace jorv::core::play::ready {

// A file of unknown size is playable once this much of its start is on disk.
inline constexpr std::uint64_t kUnknownSizeFront = 2 * 1024 * 1024;
// The media rule's playable time when neither the size nor the duration is known.
inline constexpr double kLeastSeconds = 10;
// Bytes needed before the index of an MP4 can be looked for, and the most read for it.
inline constexpr std::uint64_t kIndexLeast = 4096;
inline constexpr std::uint64_t kIndexRead = 65536;

// The front a file of `size` bytes needs when its duration is not known.
std::uint64_t front_needed(std::uint64_t size);
// The seconds of playable media wanted before starting: 1 % of the duration, within 5 and 20 s.
double start_margin(double duration);
// Whether playback started now, `front` bytes into a file of `size` bytes lasting `duration` seconds,
// neither waits at the start nor catches up with the download.
bool keeps_up(std::uint64_t size, std::uint64_t downloaded, std::uint64_t speed, std::uint64_t front,
              double duration);
// Whether a duration probe starts now, `front` contiguous bytes on disk, the last one begun at
// `probed_at` (0: never).
bool probe_due(std::uint64_t size, std::uint64_t front, std::uint64_t probed_at);

}  // namespace jorv::core::play::ready
