#pragma once
// The tests' ways into the probe: its time limits run scaled down, and the WeTransfer API answers from a
// loopback server. Nothing the program ships can reach them.
#include <optional>
#include <string>

#include "core/adds/wetransfer.hpp"
#include "core/manager/probe_steps.hpp"

namespace jorv::core::adds {
struct TestHooks {
    static void scale_probe_limits(double factor) { ProbeLimits::set_scale(factor); }
};
}  // namespace jorv::core::adds

namespace jorv::core::wetransfer {
struct TestHooks {
    static void api_base(std::optional<std::string> base) { Endpoint::set_override(std::move(base)); }
};
}  // namespace jorv::core::wetransfer
