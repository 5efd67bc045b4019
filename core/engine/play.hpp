#pragma once
// The play state of a run: Playback (where the player reads) and the stream engine's handle.
#include "core/play/playback.hpp"

namespace jorv::core {

// The stream engine's play state; held empty by every run until stream playback exists.
struct PlayHandle {};

}  // namespace jorv::core
