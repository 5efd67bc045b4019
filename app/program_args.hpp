#pragma once
// The program's own command line: its switches, the launch arguments the rest make, and what the
// launch arguments add.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_args.hpp"
#include "core/requests.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::app {

// The program's own switches, and the launch arguments the rest make.
struct ProgramArgs {
    LaunchArgs launch;  // hidden: --background, --minimized, /onboot
    bool headless = false;
    bool report_uninstall = false;
    std::optional<std::string> http_bridge;    // --http-bridge 127.0.0.1:PORT
    std::optional<std::string> pages_dir;      // --pages DIR (test builds only)
    std::optional<std::string> locales_dir;    // --locales DIR (test builds only): translation tables
    std::optional<std::string> test_services;  // --test-services FILE (test builds only)
    bool test_build = false;                   // built to take the three above
};

// Reads the arguments without the program path; fails with the text to print. The tests' own switches
// (--pages, --locales, --test-services) are refused unless `test_switches`: only the test builds take them.
std::expected<ProgramArgs, std::string> parse_program_args(const std::vector<std::string>& args,
                                                           bool test_switches);

// $XDG_DATA_HOME/com.jorv.app, or ~/.local/share/com.jorv.app; none without a home folder.
std::optional<std::filesystem::path> app_data_dir();

// Addresses from a command line: added at once (--silent, --queue) or offered; each refusal is a toast.
void add_from_args(core::Inner& inner, const LaunchArgs& args, core::PendingSource source);

}  // namespace jorv::app
