#pragma once
// Proxy auto-config support shared by the script workers.
#include <ctime>
#include <memory>
#include <optional>

namespace jorv::core::pac {

// A point on CLOCK_MONOTONIC (immune to wall-clock changes), or empty. The worker that owns a slot
// fills it before a script run and empties it afterwards; only that thread touches it.
using DeadlineSlot = std::shared_ptr<std::optional<timespec>>;

// True when the slot holds a point and the monotonic clock reads at or after it.
bool deadline_passed(const DeadlineSlot& deadline);

}  // namespace jorv::core::pac
