#pragma once
// The program's version, from a source of its own so that a test program can link the same program under
// another version.
#include <string_view>

namespace jorv::app {

std::string_view program_version() noexcept;

}  // namespace jorv::app
