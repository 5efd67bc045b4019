/*
 * Hands out the version text the build defines as JORV_VERSION.
 */
#include "app/version.hpp"

namespace jorv::app {

std::string_view program_version() noexcept {
    return JORV_VERSION;
}

}  // namespace jorv::app
