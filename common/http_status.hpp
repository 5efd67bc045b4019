#pragma once
// The reason phrases of the HTTP status code registry, for status lines and for texts people read.
#include <string_view>

namespace jorv::common {

// "Not Found" for 404; empty for a code the registry does not name.
std::string_view http_reason_phrase(int code);

}  // namespace jorv::common
