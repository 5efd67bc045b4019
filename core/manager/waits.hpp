#pragma once
// Waits on the manager's clock. Includes the runtime: for the manager's sources, not its headers.
#include <chrono>

#include "common/async.hpp"
#include "core/manager/clock.hpp"
#include "core/rt.hpp"

namespace jorv::core {

using common::Task;

// Waits `d` on `time` (a jump of the clock counts); false when the token fired first.
Task<bool> sleep_for(TimeSource& time, std::chrono::steady_clock::duration d, rt::CancelToken token);

}  // namespace jorv::core
