#pragma once
// The shell's start-up steps for the browser integration: which host program the manifests name, where
// the application's unpacked extension is, and the thread that installs both at every start.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace jorv::core {
class Inner;
}

namespace jorv::app {

// `jorv-host` beside the running program; when that lies in the user's Documents, Desktop or Downloads
// folder (HOME joined with the name), its copy in the data folder's "bin", refreshed when it differs.
std::optional<std::filesystem::path> host_program_path(const std::filesystem::path& exe_folder,
                                                       const std::filesystem::path& data_dir);

// The folder holding "chromium/manifest.json" of the application's extension: the installed resources'
// "extension" folder, else the source tree's built extension; none when neither has one.
std::optional<std::filesystem::path> extension_folder(const std::filesystem::path& resources,
                                                      const std::filesystem::path& development);

// Runs the relay's sync_extension, then its install_integration, on a thread named "integration" (on the
// calling thread when none can be started).
void start_integration_thread(std::shared_ptr<core::Inner> inner,
                              std::chrono::steady_clock::time_point started);

}  // namespace jorv::app
