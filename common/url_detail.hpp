#pragma once

// Internals shared by the URL parser's translation units.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"

namespace jorv::common::url::detail {

// One bit per EncodeSet for every byte.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
    std::array<std::uint8_t, 256> t{};
    auto bit = [](EncodeSet s) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(s)); };
    const EncodeSet all[] = {EncodeSet::C0Control,    EncodeSet::Fragment, EncodeSet::Query,
                             EncodeSet::SpecialQuery, EncodeSet::Path,     EncodeSet::Userinfo,
                             EncodeSet::Component,    EncodeSet::Form};
    auto add = [&](EncodeSet from, std::string_view chars) {
        // A character added to a set is in every set built on top of it.
        for (char ch : chars) {
            for (EncodeSet s : all) {
                bool includes = false;
                switch (from) {
                    case EncodeSet::C0Control:
                        includes = true;
                        break;
                    case EncodeSet::Fragment:
                        includes = s == EncodeSet::Fragment || s >= EncodeSet::Path;
                        break;
                    case EncodeSet::Query:
                        includes = s != EncodeSet::C0Control && s != EncodeSet::Fragment;
                        break;
                    case EncodeSet::SpecialQuery:
                        includes = s == EncodeSet::SpecialQuery;
                        break;
                    default:
                        includes = s >= from;
                        break;
                }
                if (includes) t[static_cast<unsigned char>(ch)] |= bit(s);
            }
        }
    };
    for (unsigned c = 0; c < 256; ++c) {
        if (c < 0x20 || c > 0x7e) t[c] = 0xff;
    }
    add(EncodeSet::Fragment, " \"<>`");
    add(EncodeSet::Query, " \"#<>");
    add(EncodeSet::SpecialQuery, "'");
    add(EncodeSet::Path, "?^`{}");
    add(EncodeSet::Userinfo, "/:;=@[\\]^|");
    add(EncodeSet::Component, "$%&+,");
    add(EncodeSet::Form, "!'()~");
    return t;
}

inline constexpr std::array<std::uint8_t, 256> encode_table = make_encode_table();

inline bool encodes(unsigned char c, EncodeSet set) noexcept {
    return (encode_table[c] >> static_cast<unsigned>(set)) & 1u;
}

inline void append_escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const char buf[3] = {'%', hex[c >> 4], hex[c & 15]};
    out.append(buf, 3);
}

inline void encode_byte(std::string& out, unsigned char c, EncodeSet set) {
    if (encodes(c, set)) {
        append_escape(out, c);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// Appends `s`, percent-encoding the bytes in `set`; unencoded runs are copied whole.
inline void encode_run(std::string& out, std::string_view s, EncodeSet set) {
    const char* p = s.data();
    const char* const e = p + s.size();
    while (p < e) {
        const char* q = p;
        while (q < e && !encodes(static_cast<unsigned char>(*q), set)) ++q;
        out.append(p, static_cast<std::size_t>(q - p));
        if (q == e) break;
        append_escape(out, static_cast<unsigned char>(*q));
        p = q + 1;
    }
}

using text::ascii_lower;
using text::hex_value;
using text::is_ascii_alpha;
using text::is_ascii_digit;

void percent_decode_to(std::string& out, std::string_view text);

// The host parser. Writes the serialised host to `out` (cleared first) and its kind to `type`; returns an
// empty view on success, else the error text.
std::optional<ParseError> parse_host(std::string_view input, bool is_opaque, std::string& out,
                                     HostType& type);

}  // namespace jorv::common::url::detail
