// Builds without the GTK platform: `jorv` runs headless only.
#include "app/shell/platform.hpp"

namespace jorv::app::shell {

std::expected<std::unique_ptr<Platform>, std::string> make_desktop_platform(const DesktopOptions&) {
    return std::unexpected(std::string("this build has no desktop windows; start it with --headless"));
}

}  // namespace jorv::app::shell
