/*
 * Text helpers that work byte by byte or, for Unicode white space, on decoded UTF-8 characters.
 * Case changes and comparisons go through one-character ASCII functions, so they do not depend on
 * the locale. Both trims return views into the caller's text, which must outlive them, while the
 * conversions to hex and base64 build new strings.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>

#include "common/utf8.hpp"

namespace jorv::common::text {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    ascii_lower_in_place(out);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

void ascii_lower_in_place(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s, std::string_view chars) noexcept {
    auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: 0x2F becomes "2f".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_white_space(utf8::next(text, next))) break;
        start = next;
    }
    text.remove_prefix(start);
    // Walk forward and remember where the last non-space character ended.
    std::size_t end = 0;
    // UTF-8 is decoded front to back, hence the forward walk: for "a b " end becomes 1, stays
    // there over the space, then becomes 3 after the b, which drops the last space.
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = utf8::next(text, pos);
        if (!is_white_space(c)) end = pos;
    }
    return text.substr(0, end);
}

std::string to_base64(std::string_view bytes) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes need 4 * (6 / 3) = 8 characters.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // A group of n bytes fills n + 1 characters and the rest is padding: the single byte "M"
        // makes v 0x4D0000, whose top sextets 19 and 16 give "TQ==".
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}

// Takes one leading plus, which from_chars would refuse. A plus alone, "-5", "12x" and a value
// above 2^64 - 1 give none.
std::optional<std::uint64_t> decimal_u64(std::string_view s) noexcept {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace jorv::common::text
