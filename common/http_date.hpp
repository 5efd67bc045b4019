#pragma once
// The one reader of dates in headers (Last-Modified, Retry-After, ...).
#include <chrono>
#include <optional>
#include <string_view>

namespace jorv::common {

// The instant a date names, or none. Read: RFC 2822 dates with their zone names (which covers HTTP's
// preferred IMF-fixdate), and the two obsolete HTTP forms a recipient must still accept: RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994", in GMT). A weekday that
// does not fit the date, a day that does not exist, or anything left over refuses the text.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

}  // namespace jorv::common
