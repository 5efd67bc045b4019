#pragma once
// Lines from other processes are parsed with a bound on their nesting: a value nested tens of thousands
// deep parses, but copying, writing or freeing it recurses once per level and overflows the stack.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jorv::common::json {

// Deep enough for any message the relay's peers send.
inline constexpr std::size_t kLineNesting = 64;

// Whether arrays and objects nest at most `limit` deep in the text (string contents are skipped).
bool nesting_within(std::string_view text, std::size_t limit);

// The text parsed, or a discarded value when it is not JSON or nests deeper than `limit`.
nlohmann::json parse_line(std::string_view text, std::size_t limit = kLineNesting);

}  // namespace jorv::common::json
