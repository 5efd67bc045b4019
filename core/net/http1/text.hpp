#pragma once
// What the readers of heads and bodies share.
#include <string_view>

namespace jorv::core::http1 {

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A field line without a bare CR or a NUL.
bool plain_line(std::string_view line);
// A field name: one token.
bool token(std::string_view name);

}  // namespace jorv::core::http1
