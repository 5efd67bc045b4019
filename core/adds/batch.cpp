/*
 * Expands a pattern with one star into a list of addresses. The text on both sides of the star is
 * cut out first, then the range becomes a list of letters or numbers, and each item is set between
 * the two halves. A range given backwards is swapped rather than refused, and failures come back
 * as text.
 */
#include "core/adds/batch.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/text.hpp"

namespace jorv::core::batch {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::string too_many() {
    return "at most " + std::to_string(kMaxAddresses) + " files per batch";
}

// An optional "+", then decimal digits only, fitting in 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    auto t = common::text::trim_white_space(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    // A value over 64 bits is reported through ec. Parsing stops at the first non-digit, so
    // comparing end with the end of the text refuses "12a".
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::expected<std::vector<std::string>, std::string> expand(const BatchRequest& request) {
    const auto& pattern = request.pattern;
    auto stars = std::count(pattern.begin(), pattern.end(), '*');
    if (stars == 0) return fail("the address must contain a * wildcard");
    if (stars > 1) return fail("use only one * wildcard");
    auto at = pattern.find('*');
    std::string_view before(pattern.data(), at);
    std::string_view after(pattern.data() + at + 1, pattern.size() - at - 1);

    std::vector<std::string> items;
    if (request.mode == "letters") {
        auto from = common::text::trim_white_space(request.from);
        if (from.empty()) return fail("enter a start letter");
        auto to = common::text::trim_white_space(request.to);
        if (to.empty()) return fail("enter an end letter");
        // Only the first character counts: "abc" starts at a.
        char a = from.front(), b = to.front();
        if (!ascii_letter(a) || !ascii_letter(b)) return fail("letters must be a\u2013z or A\u2013Z");
        if (a > b) std::swap(a, b);
        for (char c = a; c <= b; ++c) items.emplace_back(1, c);
    } else {
        auto from = number(request.from);
        if (!from) return fail("the start must be a number");
        auto to = number(request.to);
        if (!to) return fail("the end must be a number");
        auto lo = std::min(*from, *to), hi = std::max(*from, *to);
        // Compared without adding one, because the count from 0 to the largest 64-bit value would
        // wrap to zero. A difference of 999 gives 1000 addresses and passes.
        if (hi - lo >= kMaxAddresses) return fail(too_many());
        // The cap keeps a huge width from filling memory with zeros; with width 3, 7 becomes
        // "007".
        std::size_t width = std::min<std::uint32_t>(request.width, 20);
        // There is no condition because n <= hi could never turn false when hi is the largest
        // 64-bit value; the break after the push ends the loop.
        for (std::uint64_t n = lo;; ++n) {
            auto digits = std::to_string(n);
            if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
            items.push_back(std::move(digits));
            if (n == hi) break;
        }
    }
    if (items.size() > kMaxAddresses) return fail(too_many());
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        std::string a(before);
        a += item;
        a += after;
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace jorv::core::batch
