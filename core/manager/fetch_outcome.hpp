#pragma once
// How one run's fetch ended, as the finish takes it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/failure.hpp"

namespace jorv::core {

// Work the engine runs: a completed fetch's file and size, a pause, or a failure text.
struct FetchOutcome {
    struct Completed {
        std::filesystem::path path;
        std::uint64_t total = 0;
    };
    struct Paused {};
    struct Failed {
        Failure text;
        bool part_removed = false;  // the part file went with the run: a next start begins afresh
    };
    std::variant<Paused, Completed, Failed> kind;
};

}  // namespace jorv::core
