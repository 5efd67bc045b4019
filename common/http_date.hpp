#pragma once
// The one reader of dates in headers (Last-Modified, Retry-After, ...).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace jorv::common {

// The instant a date names, or none. Read: RFC 2822 dates with their zone names (which covers HTTP's
// preferred IMF-fixdate), and the two obsolete HTTP forms a recipient must still accept: RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994", in GMT). A weekday that
// does not fit the date, a day that does not exist, or anything left over refuses the text.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

// A Retry-After value as whole seconds from `now`: a decimal count (an optional leading "+"), or a
// six-field HTTP date in GMT whose weekday is not examined (0 once it has passed). How long to wait in
// the end, and any cap, is the caller's.
std::optional<std::uint64_t> retry_after(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace jorv::common
