// util::site_matches: the one rule by which a user's site pattern is held against an address (category
// sites, site logins, server limits).
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"
#include "common/wildcard.hpp"
#include "core/util_sites.hpp"

namespace jorv::core::util {
namespace {

void strip_repeated(std::string_view& s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

}  // namespace

bool site_matches(std::string_view pattern_text, const common::url::Url& address) {
    std::string_view trimmed = common::text::trim_white_space(pattern_text);
    if (trimmed.empty()) return false;

    // The port never takes part: "localhost:*" matches nothing.
    std::string host(address.hostname());
    common::text::ascii_lower_in_place(host);

    // Exact, case-sensitive prefixes, in this order only: "HTTPS://x" keeps its scheme and so matches no
    // host.
    strip_repeated(trimmed, "http://");
    strip_repeated(trimmed, "https://");
    strip_repeated(trimmed, "ftp://");
    // Nothing but schemes ("http://"): as blank as an empty pattern, so it matches nothing rather than
    // every address without a host.
    if (trimmed.empty()) return false;
    std::string pattern(trimmed);
    common::text::ascii_lower_in_place(pattern);

    if (pattern.find('/') != std::string::npos) {
        std::string text = host;
        text += address.pathname();
        return grabber::wildcard_match(pattern, text) || grabber::wildcard_match(pattern + "*", text);
    }
    if (pattern.find_first_of("*?") != std::string::npos) return grabber::wildcard_match(pattern, host);
    return host == pattern || (host.size() > pattern.size() && host.ends_with(pattern) &&
                               host[host.size() - pattern.size() - 1] == '.');
}

}  // namespace jorv::core::util
