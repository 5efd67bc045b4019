#pragma once
// The power actions a when-done countdown ends in, and who runs them.
#include <expected>
#include <functional>
#include <string>

#include "core/model.hpp"

namespace jorv::core {

// Runs a power action (shutdown, sleep, hibernate) and waits for it.
using PowerRunner = std::function<std::expected<void, std::string>(WhenDoneAction, bool force)>;
// The platform's power actions.
std::expected<void, std::string> platform_power_action(WhenDoneAction action, bool force);

}  // namespace jorv::core
