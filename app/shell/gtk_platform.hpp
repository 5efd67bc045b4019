#pragma once
// The desktop implementation of the platform: GTK 3 and WebKitGTK.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/platform.hpp"

namespace jorv::app::shell {

struct DesktopOptions {
    std::string app_id = "com.jorv.app";
    // The launch arguments without the program path, handed on by a second instance.
    std::vector<std::string> args;
};

// The GTK 3 + WebKitGTK platform. Fails (with the text to print) when there is no display or GTK cannot
// start.
std::expected<std::unique_ptr<Platform>, std::string> make_desktop_platform(const DesktopOptions& options);

}  // namespace jorv::app::shell
