#pragma once
// ASCII text helpers: case, comparison without case, trimming, numbers, hex digits and Base64. Bytes of 0x80
// and above are never changed or matched by these.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jorv::common::text {

inline constexpr bool is_ascii_alpha(unsigned char c) noexcept {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline constexpr bool is_ascii_digit(unsigned char c) noexcept {
    return c >= '0' && c <= '9';
}
inline constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}
inline constexpr char ascii_upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c & ~0x20) : c;
}
// The value of a hex digit, or -1.
inline constexpr int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
void ascii_lower_in_place(std::string& s);

// Equal when ASCII letters are compared without case.
bool iequals(std::string_view a, std::string_view b) noexcept;
bool istarts_with(std::string_view s, std::string_view prefix) noexcept;

// HTTP's and the URL Standard's white space at the ends: space, tab, CR, LF, form feed, vertical tab.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\r\n\f\v";
// The text without the given characters at either end.
std::string_view trim(std::string_view s, std::string_view chars = kAsciiWhiteSpace) noexcept;

// Unicode's White_Space property, and UTF-8 text without such characters at either end.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text);

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> decimal_u64(std::string_view s) noexcept;

// Two lower-case hex digits a byte.
std::string to_hex(std::span<const unsigned char> bytes);
// Base64 with the standard alphabet and "=" padding (the form of Basic credentials).
std::string to_base64(std::string_view bytes);

}  // namespace jorv::common::text
