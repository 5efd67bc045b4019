#pragma once
// The program's one wildcard matcher: user site patterns, proxy bypass lists and the grabber's filters.
#include <string_view>

namespace jorv::grabber {

// Whether the whole text matches the whole pattern, both lower-cased (full Unicode lower-casing) and
// compared by character: "*" is any run of characters, the empty run included, "?" is exactly one
// character, every other character is itself. Bytes that are not UTF-8 count as U+FFFD.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace jorv::grabber
