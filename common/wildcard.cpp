#include "common/wildcard.hpp"

#include <algorithm>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/text.hpp"

namespace jorv::grabber {
namespace {

// Walks both left to right; at a mismatch the most recent "*" takes one more character and the walk goes
// on from there. Linear in practice and never worse than pattern × text: no recursion, no blow-up.
template <class C>
bool match_chars(std::basic_string_view<C> p, std::basic_string_view<C> t) {
    constexpr auto npos = std::basic_string_view<C>::npos;
    std::size_t pi = 0, ti = 0, star = npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == C('*')) {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && (p[pi] == C('?') || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (star != npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == C('*')) ++pi;
    return pi == p.size();
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full lower-casing (one character may become two, a final capital sigma becomes the final form), as
// scalar values.
std::u32string unicode_lower(std::string_view s) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    text.toLower(icu::Locale::getRoot());
    std::u32string out;
    out.reserve(static_cast<std::size_t>(text.length()));
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        out.push_back(static_cast<char32_t>(text.char32At(i)));
    }
    return out;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
    // ASCII lower-cases to ASCII and one character is one byte there: the common case needs no tables.
    if (is_ascii(pattern) && is_ascii(text)) {
        std::string p = common::text::ascii_lower(pattern), t = common::text::ascii_lower(text);
        return match_chars<char>(p, t);
    }
    std::u32string p = unicode_lower(pattern), t = unicode_lower(text);
    return match_chars<char32_t>(p, t);
}

}  // namespace jorv::grabber
