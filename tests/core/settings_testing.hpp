#pragma once
// What both halves of the settings tests share: the fixed home their default records are built from, and
// failures that show a record as its JSON text rather than as bytes.
#include <cstdlib>
#include <ostream>

#include "common/json.hpp"
#include "core/settings.hpp"

namespace jorv::core {

// NOLINTNEXTLINE(readability-identifier-naming): gtest's name
inline void PrintTo(const Settings& s, std::ostream* os) {
    *os << jorv::common::json::write(s);
}

namespace testing_home {
// No user-dirs file in this home, so the downloads folder is /home/ann/Downloads.
inline const bool kFixed = [] {
    ::setenv("HOME", "/home/ann", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    return true;
}();
}  // namespace testing_home

}  // namespace jorv::core
