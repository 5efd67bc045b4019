#pragma once
// The one rule by which a user's site pattern is held against an address.
#include <string_view>

namespace jorv::common::url {
class Url;
}

namespace jorv::core::util {

// Whether a user's site pattern covers an address: a host name (that host and its subdomains), a host
// name with "*" and "?" wildcards, or a host name followed by a path (that host, paths that begin so).
// A leading "http://", "https://" or "ftp://" is ignored; a blank pattern matches nothing.
bool site_matches(std::string_view pattern, const common::url::Url& address);

}  // namespace jorv::core::util
