#pragma once
// The site tool as a child process: its secrets kept off the command line, which every local user can
// read, a collected run under a time limit, the version probe, and the stop of its whole group.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/async.hpp"
#include "core/proc/proc.hpp"
#include "media/error.hpp"

namespace jorv::media::site {

using common::Task;

// A config file for one run, holding what must not show in /proc/PID/cmdline, and a folder of links to
// programs whose paths the tool would expand; both removed with this object.
class SecretConfig {
  public:
    SecretConfig() = default;
    SecretConfig(std::filesystem::path path, std::filesystem::path links)
        : path_(std::move(path)), links_(std::move(links)) {}
    SecretConfig(SecretConfig&& o) noexcept
        : path_(std::exchange(o.path_, {})), links_(std::exchange(o.links_, {})) {}
    SecretConfig& operator=(SecretConfig&& o) noexcept;
    SecretConfig(const SecretConfig&) = delete;
    SecretConfig& operator=(const SecretConfig&) = delete;
    ~SecretConfig();

  private:
    std::filesystem::path path_;
    std::filesystem::path links_;
};

// The folder under the data folder that holds the runs' config files.
std::filesystem::path secret_folder(const std::filesystem::path& data_dir);
// Removes what runs left behind (a crash ends a run without its cleanup).
void clear_secret_folder(const std::filesystem::path& data_dir);

// Readies a base command for its run: "--ignore-config" (a user's own configuration would rename the
// output or silence the marker lines), and the Cookie, Authorization and Referer headers, a proxy with a
// user and an address with a login moved into a 0600 config file in a 0700 folder, passed with
// "--config-locations"; an ffmpeg whose path holds what the tool expands ("$", a leading "~") is passed
// through a link.
std::expected<SecretConfig, MediaError> prepare(core::proc::Command& command,
                                                const std::filesystem::path& data_dir);

// One collected run; none when the limit passed (the group was stopped).
Task<std::expected<std::optional<core::proc::Exit>, MediaError>> output_with_timeout(
    core::proc::Command command, std::chrono::nanoseconds limit);

// SIGTERM to the group, up to 3 s, then SIGKILL.
Task<core::proc::Exit> stop_group(core::proc::Child& child);

// The tool's version within 15 s (on the media engine's time scale), or none.
Task<std::optional<std::string>> tool_version(std::filesystem::path tool, std::filesystem::path data_dir);

}  // namespace jorv::media::site
