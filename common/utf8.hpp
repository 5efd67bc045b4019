#pragma once
// UTF-8 in one place: encoding a scalar value, stepping through text, checking and repairing it. The
// bounds follow the Encoding Standard's decoder, so overlong forms, surrogates and values past U+10FFFF
// are never accepted.
#include <cstddef>
#include <string>
#include <string_view>

namespace jorv::common::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends the UTF-8 form of a scalar value; surrogates and values past U+10FFFF become U+FFFD.
void append(std::string& out, char32_t c);

// The sequence that starts at p (a byte of 0x80 or more): its length when it is well formed, else the
// length of its maximal invalid subpart (at least 1). The bounds of each byte depend on the first, so a
// malformed sequence ends before the first byte that rules it out.
struct Sequence {
    std::size_t length;
    bool well_formed;
};

inline Sequence scan(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char b = *p;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t got = 0;
    while (got < need && p + 1 + got < end && p[1 + got] >= lo && p[1 + got] <= hi) {
        lo = 0x80;
        hi = 0xBF;
        ++got;
    }
    return {1 + got, got == need};
}

// The length of the well-formed sequence that starts at p (a byte of 0x80 or more), or 0 when none does.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
    auto s = scan(p, end);
    return s.well_formed ? s.length : 0;
}

// The scalar value at `pos`, moving `pos` past it; a malformed byte gives U+FFFD and is stepped over
// alone.
char32_t next(std::string_view text, std::size_t& pos);

bool valid(std::string_view bytes);
// The length of the longest start of the bytes that is well-formed UTF-8; a sequence cut off at the end
// counts as malformed.
std::size_t valid_prefix(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);
std::string lossy(std::string_view bytes);

// Each byte as the character of the same number (ISO 8859-1).
std::string from_latin1(std::string_view bytes);

}  // namespace jorv::common::utf8
