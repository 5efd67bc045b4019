#pragma once
// The setup steps that reach the maker's outside services: the status polling and the statistics' report
// tasks. Both use the build's addresses (core/services.hpp); without one they switch themselves off.
#include <expected>
#include <filesystem>
#include <string>

namespace jorv::core {
class Inner;
}

namespace jorv::app {

// Reads a test build's `--test-services` file and hands its time scale and tool folders to the parts that
// keep their own (the stream engine, the player's server, the program search).
std::expected<void, std::string> use_test_services(const std::filesystem::path& file);

// Polls the built-in remote-status configuration's address, or switches remote status off.
void start_remote_status(core::Inner& inner);
// Starts the statistics' tasks unless the environment blocks them or they already run.
void start_usage_statistics(core::Inner& inner);

}  // namespace jorv::app
