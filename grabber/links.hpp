#pragma once
// The grabber's small pure functions: the links of an HTML page, address normalisation, extensions and
// site hosts. No state, no input or output.
#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"

namespace jorv::grabber::links {

using common::url::Url;

// A CSS selector list of the only shape the crawler needs: "tag[attr]", joined by commas. Anything else
// is refused when it is parsed, so that a mistake in the table fails at once rather than matching nothing.
class Selector {
  public:
    struct Part {
        int tag = 0;  // a GumboTag
        std::string attribute;
    };
    static std::expected<Selector, std::string> parse(std::string_view text);
    const std::vector<Part>& parts() const { return parts_; }

  private:
    std::vector<Part> parts_;
};

// How deep elements may nest in a page; far beyond what real pages need.
constexpr std::size_t kNestingLimit = 512;

// The absolute http(s) addresses the page links to, each once, by selector row and then document order.
// Where its elements would nest deeper than the limit the page is cut, and what follows is read on as a
// page of its own (with the first page's <base>), so order holds within each such stretch. Once `stop` is
// set the parse ends where it is, and there are no links.
std::vector<std::string> extract(const Url& page, std::string_view html,
                                 const std::atomic<bool>* stop = nullptr);
// The length of the page's first part whose elements nest at most `limit` deep, as a parser would nest
// them; the whole length when they never go deeper.
std::size_t nesting_cut(std::string_view html, std::size_t limit);
// A raw attribute value resolved against the base; none for empty values, skipped schemes, values that
// do not parse and schemes other than http and https. The fragment stays.
std::optional<Url> resolve(std::string_view value, const Url& base);
// The address without its fragment.
Url normalize(const Url& address);
// The last path segment's extension, lower case; empty when there is none.
std::string extension(const Url& address);
// The host, lower case, without one leading "www."; empty without a host.
std::string site_host(const Url& address);

}  // namespace jorv::grabber::links
