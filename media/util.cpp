/*
 * Text readers that treat malformed input as an ordinary outcome: a bad address becomes a
 * MediaError, a bad duration or range an empty optional, and a cookie list just yields fewer
 * pairs. Both address functions go through parse_against, so trimming and error text are the same
 * with and without a base. Nothing here keeps state, so calls may come in any order.
 * skip_marks_and_space returns a view into the caller's buffer, which must outlive it.
 */
#include "media/util.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/fmt.hpp"
#include "common/http_date.hpp"
#include "common/text.hpp"

namespace jorv::media {
namespace {

namespace text = common::text;

// The input in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::expected<common::url::Url, MediaError> parse_against(std::string_view input,
                                                          const common::url::Url* base) {
    auto trimmed = text::trim_white_space(input);
    auto url = common::url::parse(trimmed, base);
    if (!url)
        return std::unexpected(
            MediaError::parse("bad URL " + quoted(trimmed) + ": " + common::url::to_string(url.error())));
    return std::move(*url);
}

}  // namespace

namespace util {

std::expected<common::url::Url, MediaError> parse_url(std::string_view text) {
    return parse_against(text, nullptr);
}

core::http::HeaderMap headers_for(const core::http::HeaderMap& headers, const common::url::Url& owner,
                                  const common::url::Url& target) {
    return core::http::headers_for(headers, core::http::address_of(owner), core::http::address_of(target));
}

}  // namespace util

std::expected<common::url::Url, MediaError> join_url(const common::url::Url& base, std::string_view text) {
    return parse_against(text, &base);
}

std::string_view skip_marks_and_space(std::string_view s) {
    while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    auto t = text::trim_white_space(s);
    if (t.empty()) return {};
    // The trimmed view only tells where the text starts. Cutting from s instead of returning t
    // keeps trailing white space, and the subtraction holds because both views lie in one buffer.
    return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Sums number and unit pairs: "PT1H2M3.5S" is 3600 + 120 + 3.5 = 3723.5. Units may repeat or come
// in any order, since each pair is simply added.
std::optional<double> parse_iso_duration(std::string_view input) {
    auto s = text::trim_white_space(input);
    bool negative = false;
    if (s.starts_with('-')) {
        negative = true;
        s.remove_prefix(1);
    }
    if (!s.starts_with('P')) return std::nullopt;
    s.remove_prefix(1);
    bool time_part = false;
    bool any = false;
    std::string number;
    double total = 0;
    for (char c : s) {
        if (text::is_ascii_digit(c) || c == '.' || c == ',') {
            // from_chars accepts only a point as the decimal mark, so a comma is turned into one.
            number += c == ',' ? '.' : c;
            continue;
        }
        if (c == 'T') {
            // Digits waiting for a unit when T arrives, as in "P1T2H", make the text invalid.
            if (!number.empty()) return std::nullopt;
            time_part = true;
            continue;
        }
        double unit = 0;
        if (!time_part) {
            // Calendar units have fixed lengths here: a year is 365 days and a month 30. M is a
            // month before T and a minute after it, so "P1M" is 2592000 and "PT1M" is 60.
            if (c == 'Y') unit = 31536000;
            if (c == 'M') unit = 2592000;
            if (c == 'W') unit = 604800;
            if (c == 'D') unit = 86400;
        } else {
            if (c == 'H') unit = 3600;
            if (c == 'M') unit = 60;
            if (c == 'S') unit = 1;
        }
        if (unit == 0 || number.empty()) return std::nullopt;
        double v = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        // The whole number must be consumed: "1.2.3" stops at the second point and is refused.
        if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
        total += v * unit;
        any = true;
        number.clear();
    }
    // A number left without its unit ("PT5") and a text without a single pair ("P") are both
    // refused.
    if (!number.empty() || !any) return std::nullopt;
    return negative ? -total : total;
}

std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_byte_range(
    std::string_view input) {
    auto s = text::trim_white_space(input);
    auto dash = s.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = text::decimal_u64(text::trim_white_space(s.substr(0, dash)));
    if (!first) return std::nullopt;
    auto rest = text::trim_white_space(s.substr(dash + 1));
    // "500-" gives 500 and an empty end, which callers must keep apart from an end of 0.
    if (rest.empty()) return std::pair{*first, std::optional<std::uint64_t>()};
    auto last = rest.starts_with('+') ? std::nullopt : text::decimal_u64(rest);
    if (!last || *last < *first) return std::nullopt;
    return std::pair{*first, std::optional<std::uint64_t>(*last)};
}

std::vector<std::string> cookie_pairs(std::string_view list) {
    static constexpr std::array<std::string_view, 7> kAttributes = {
        "path", "domain", "secure", "expires", "max-age", "httponly", "samesite"};
    std::vector<std::string> out;
    while (true) {
        auto semi = list.find(';');
        auto piece = text::trim_white_space(list.substr(0, semi));
        if (!piece.empty()) {
            // Without an equals sign find gives npos and the whole piece is the name, so a bare
            // "Secure" is recognised too. From "a=1; Path=/; b=2" the result is "a=1" and "b=2".
            auto name = text::ascii_lower(piece.substr(0, piece.find('=')));
            if (std::find(kAttributes.begin(), kAttributes.end(), name) == kAttributes.end())
                out.emplace_back(piece);
        }
        if (semi == std::string_view::npos) break;
        list.remove_prefix(semi + 1);
    }
    return out;
}

}  // namespace jorv::media
