#pragma once
// The command bodies whose engine operations exist, bound to the dispatcher's index. Commands of later
// subsystems stay unbound and answer "Command {name} not found" after reading their arguments.
#include "app/commands/dispatch.hpp"

namespace jorv::app::commands {

// Downloads: listing, starting, pausing, deleting, opening, leftover part files, redownload.
void bind_download_bodies(Dispatcher& d);
// Queues and the when-done countdown.
void bind_queue_bodies(Dispatcher& d);

inline void bind_engine_bodies(Dispatcher& d) {
    bind_download_bodies(d);
    bind_queue_bodies(d);
}

inline constexpr std::string_view kServicePaused = "Jorv is paused: work is in progress";

}  // namespace jorv::app::commands
