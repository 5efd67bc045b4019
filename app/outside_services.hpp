#pragma once
// The setup steps that reach the maker's outside services: the status polling and the statistics' report
// tasks. Both use the build's addresses (core/services.hpp); without one they switch themselves off.
namespace jorv::core {
class Inner;
}

namespace jorv::app {

// Polls the built-in remote-status configuration's address, or switches remote status off.
void start_remote_status(core::Inner& inner);
// Starts the statistics' tasks unless the environment blocks them or they already run.
void start_usage_statistics(core::Inner& inner);

}  // namespace jorv::app
