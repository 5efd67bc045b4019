#pragma once
// The tests' ways into the probe: its time limits run scaled down, the WeTransfer API answers from a
// loopback server, and the program search looks in folders of the test's choosing. Nothing the program
// ships can reach them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/adds/programs.hpp"
#include "core/adds/wetransfer.hpp"
#include "core/manager/probe_steps.hpp"

namespace jorv::core::adds {
struct TestHooks {
    static void scale_probe_limits(double factor) { ProbeLimits::set_scale(factor); }
    // PATH's value and the system folders the program search reads; none puts the real ones back.
    static void program_search(std::optional<std::string> path,
                               std::optional<std::vector<std::filesystem::path>> standard) {
        ProgramSearch::set_path_value(std::move(path));
        ProgramSearch::set_standard_folders(std::move(standard));
    }
};
}  // namespace jorv::core::adds

namespace jorv::core::wetransfer {
struct TestHooks {
    static void api_base(std::optional<std::string> base) { Endpoint::set_override(std::move(base)); }
};
}  // namespace jorv::core::wetransfer
