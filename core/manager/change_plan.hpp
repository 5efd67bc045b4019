#pragma once
// The plan of a change to a download: what a patch makes of its record, and what has to happen around
// it. It decides everything before anything is touched, so a change that fails (a taken path, a part
// file that cannot move) leaves no part of itself behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/model.hpp"
#include "core/requests.hpp"
#include "core/settings.hpp"

namespace jorv::core::changes {

struct Effects {
    // The path an unfinished download moves to; its part file or work folder follows it. Set whenever
    // the patch names a name or folder the download may take, also when it is the path it has.
    std::optional<std::filesystem::path> place;
    // The path a finished file moves to, when the patch gives it another name or folder.
    std::optional<std::filesystem::path> finished_place;
    // Stored in the secret store once the change has held.
    std::optional<std::string> password;
    // What a running transfer of the download takes at once.
    std::uint64_t run_rate = 0;  // bytes a second, 0 for none
    std::uint32_t run_connections = 1;
};

struct Change {
    DownloadRecord record;
    Effects effects;
};

// `running`: a transfer of the download runs, so its name and folder stay. Reads nothing but its
// arguments.
Change apply(const DownloadRecord& record, const DownloadPatch& patch, const Settings& settings,
             bool running);

}  // namespace jorv::core::changes
