/*
 * Turns code points into UTF-8 and back, and checks or repairs byte strings of unknown quality.
 * Non-ASCII input is judged by the header's scan(), directly or through sequence_length(), so
 * stepping, validation and repair agree on what is well formed. They differ in what follows a bad
 * sequence: next() moves on by one byte, valid_prefix() stops, and append_lossy() skips the whole
 * invalid subpart. For E2 82 followed by "A", next() therefore gives U+FFFD twice, append_lossy()
 * writes it once.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace jorv::common::utf8 {

void append(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// `pos` must be below text.size(), as the first byte is read without a check.
char32_t next(std::string_view text, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b = p[pos];
    if (b < 0x80) {
        ++pos;
        return b;
    }
    const std::size_t n = sequence_length(p + pos, p + text.size());
    if (n == 0) {
        ++pos;
        return 0xFFFD;
    }
    // Strips the length bits from the lead byte; each later byte adds six bits. C3 A9 gives 3,
    // then (3 << 6) | 0x29 = 0xE9.
    char32_t c = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[pos + k] & 0x3F);
    pos += n;
    return c;
}

bool valid(std::string_view bytes) {
    return valid_prefix(bytes) == bytes.size();
}

std::size_t valid_prefix(std::string_view bytes) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* p = begin;
    const auto* end = p + bytes.size();
    while (p < end) {
        // Link lists and pages are mostly ASCII: sixteen bytes at a time while no high bit is set.
        while (end - p >= 16) {
            std::uint64_t a, b;
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + 8, 8);
            if ((a | b) & 0x8080808080808080ULL) break;
            p += 16;
        }
        // The block loop may end exactly at `end`, where `*p` must not be read.
        if (p >= end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = sequence_length(p, end);
        if (n == 0) return static_cast<std::size_t>(p - begin);
        p += n;
    }
    return bytes.size();
}

void append_lossy(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        while (run < n && p[run] < 0x80) ++run;
        out.append(bytes.substr(i, run - i));
        i = run;
        if (i >= n) break;
        auto seq = scan(p + i, p + n);
        if (seq.well_formed)
            out.append(bytes.substr(i, seq.length));
        else
            out.append(kReplacement);
        // The length is at least 1 even for a malformed sequence, so the loop moves forward each
        // round.
        i += seq.length;
    }
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_lossy(out, bytes);
    return out;
}

std::string from_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // The loop variable has to be unsigned: a negative char would widen to a huge char32_t, which
    // append() turns into U+FFFD.
    for (unsigned char b : bytes) append(out, b);
    return out;
}

}  // namespace jorv::common::utf8
