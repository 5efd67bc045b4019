/*
 * Turns bytes in a legacy or Unicode encoding into UTF-8 text, replacing malformed input with
 * U+FFFD instead of failing. A label is first resolved to a canonical name by binary search in a
 * sorted table. The start of the bytes is then checked for a byte order mark, which outranks that
 * name, and a chain of name comparisons picks the decoder. Decoders with multi-byte sequences keep
 * the bytes of an unfinished sequence in local variables and, after an error, may read some of
 * them again as fresh input. They share only constant tables, so calls do not affect each other.
 */
#include "common/text_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/text.hpp"
#include "common/text_encoding_indexes.hpp"
#include "common/utf8.hpp"

namespace jorv::common::encoding {
namespace {

// One row of the label table. Both views point at string literals, so a name taken from here stays
// valid for the whole run of the program.
struct Label {
    std::string_view label;
    std::string_view name;
};

// Sorted by label for binary search.
constexpr auto kLabels = [] {
    // The size must match the number of rows. Too many rows do not compile, while too few leave
    // empty labels that sort to the front.
    std::array<Label, 228> t{{
        {"866", "IBM866"},
        {"ansi_x3.4-1968", "windows-1252"},
        {"arabic", "ISO-8859-6"},
        {"ascii", "windows-1252"},
        {"asmo-708", "ISO-8859-6"},
        {"big5", "Big5"},
        {"big5-hkscs", "Big5"},
        {"chinese", "GBK"},
        {"cn-big5", "Big5"},
        {"cp1250", "windows-1250"},
        {"cp1251", "windows-1251"},
        {"cp1252", "windows-1252"},
        {"cp1253", "windows-1253"},
        {"cp1254", "windows-1254"},
        {"cp1255", "windows-1255"},
        {"cp1256", "windows-1256"},
        {"cp1257", "windows-1257"},
        {"cp1258", "windows-1258"},
        {"cp819", "windows-1252"},
        {"cp866", "IBM866"},
        {"csbig5", "Big5"},
        {"cseuckr", "EUC-KR"},
        {"cseucpkdfmtjapanese", "EUC-JP"},
        {"csgb2312", "GBK"},
        {"csibm866", "IBM866"},
        {"csiso2022jp", "ISO-2022-JP"},
        {"csiso2022kr", "replacement"},
        {"csiso58gb231280", "GBK"},
        {"csiso88596e", "ISO-8859-6"},
        {"csiso88596i", "ISO-8859-6"},
        {"csiso88598e", "ISO-8859-8"},
        {"csiso88598i", "ISO-8859-8-I"},
        {"csisolatin1", "windows-1252"},
        {"csisolatin2", "ISO-8859-2"},
        {"csisolatin3", "ISO-8859-3"},
        {"csisolatin4", "ISO-8859-4"},
        {"csisolatin5", "windows-1254"},
        {"csisolatin6", "ISO-8859-10"},
        {"csisolatin9", "ISO-8859-15"},
        {"csisolatinarabic", "ISO-8859-6"},
        {"csisolatincyrillic", "ISO-8859-5"},
        {"csisolatingreek", "ISO-8859-7"},
        {"csisolatinhebrew", "ISO-8859-8"},
        {"cskoi8r", "KOI8-R"},
        {"csksc56011987", "EUC-KR"},
        {"csmacintosh", "macintosh"},
        {"csshiftjis", "Shift_JIS"},
        {"csunicode", "UTF-16LE"},
        {"cyrillic", "ISO-8859-5"},
        {"dos-874", "windows-874"},
        {"ecma-114", "ISO-8859-6"},
        {"ecma-118", "ISO-8859-7"},
        {"elot_928", "ISO-8859-7"},
        {"euc-jp", "EUC-JP"},
        {"euc-kr", "EUC-KR"},
        {"gb18030", "gb18030"},
        {"gb2312", "GBK"},
        {"gb_2312", "GBK"},
        {"gb_2312-80", "GBK"},
        {"gbk", "GBK"},
        {"greek", "ISO-8859-7"},
        {"greek8", "ISO-8859-7"},
        {"hebrew", "ISO-8859-8"},
        {"hz-gb-2312", "replacement"},
        {"ibm819", "windows-1252"},
        {"ibm866", "IBM866"},
        {"iso-10646-ucs-2", "UTF-16LE"},
        {"iso-2022-cn", "replacement"},
        {"iso-2022-cn-ext", "replacement"},
        {"iso-2022-jp", "ISO-2022-JP"},
        {"iso-2022-kr", "replacement"},
        {"iso-8859-1", "windows-1252"},
        {"iso-8859-10", "ISO-8859-10"},
        {"iso-8859-11", "windows-874"},
        {"iso-8859-13", "ISO-8859-13"},
        {"iso-8859-14", "ISO-8859-14"},
        {"iso-8859-15", "ISO-8859-15"},
        {"iso-8859-16", "ISO-8859-16"},
        {"iso-8859-2", "ISO-8859-2"},
        {"iso-8859-3", "ISO-8859-3"},
        {"iso-8859-4", "ISO-8859-4"},
        {"iso-8859-5", "ISO-8859-5"},
        {"iso-8859-6", "ISO-8859-6"},
        {"iso-8859-6-e", "ISO-8859-6"},
        {"iso-8859-6-i", "ISO-8859-6"},
        {"iso-8859-7", "ISO-8859-7"},
        {"iso-8859-8", "ISO-8859-8"},
        {"iso-8859-8-e", "ISO-8859-8"},
        {"iso-8859-8-i", "ISO-8859-8-I"},
        {"iso-8859-9", "windows-1254"},
        {"iso-ir-100", "windows-1252"},
        {"iso-ir-101", "ISO-8859-2"},
        {"iso-ir-109", "ISO-8859-3"},
        {"iso-ir-110", "ISO-8859-4"},
        {"iso-ir-126", "ISO-8859-7"},
        {"iso-ir-127", "ISO-8859-6"},
        {"iso-ir-138", "ISO-8859-8"},
        {"iso-ir-144", "ISO-8859-5"},
        {"iso-ir-148", "windows-1254"},
        {"iso-ir-149", "EUC-KR"},
        {"iso-ir-157", "ISO-8859-10"},
        {"iso-ir-58", "GBK"},
        {"iso8859-1", "windows-1252"},
        {"iso8859-10", "ISO-8859-10"},
        {"iso8859-11", "windows-874"},
        {"iso8859-13", "ISO-8859-13"},
        {"iso8859-14", "ISO-8859-14"},
        {"iso8859-15", "ISO-8859-15"},
        {"iso8859-2", "ISO-8859-2"},
        {"iso8859-3", "ISO-8859-3"},
        {"iso8859-4", "ISO-8859-4"},
        {"iso8859-5", "ISO-8859-5"},
        {"iso8859-6", "ISO-8859-6"},
        {"iso8859-7", "ISO-8859-7"},
        {"iso8859-8", "ISO-8859-8"},
        {"iso8859-9", "windows-1254"},
        {"iso88591", "windows-1252"},
        {"iso885910", "ISO-8859-10"},
        {"iso885911", "windows-874"},
        {"iso885913", "ISO-8859-13"},
        {"iso885914", "ISO-8859-14"},
        {"iso885915", "ISO-8859-15"},
        {"iso88592", "ISO-8859-2"},
        {"iso88593", "ISO-8859-3"},
        {"iso88594", "ISO-8859-4"},
        {"iso88595", "ISO-8859-5"},
        {"iso88596", "ISO-8859-6"},
        {"iso88597", "ISO-8859-7"},
        {"iso88598", "ISO-8859-8"},
        {"iso88599", "windows-1254"},
        {"iso_8859-1", "windows-1252"},
        {"iso_8859-15", "ISO-8859-15"},
        {"iso_8859-1:1987", "windows-1252"},
        {"iso_8859-2", "ISO-8859-2"},
        {"iso_8859-2:1987", "ISO-8859-2"},
        {"iso_8859-3", "ISO-8859-3"},
        {"iso_8859-3:1988", "ISO-8859-3"},
        {"iso_8859-4", "ISO-8859-4"},
        {"iso_8859-4:1988", "ISO-8859-4"},
        {"iso_8859-5", "ISO-8859-5"},
        {"iso_8859-5:1988", "ISO-8859-5"},
        {"iso_8859-6", "ISO-8859-6"},
        {"iso_8859-6:1987", "ISO-8859-6"},
        {"iso_8859-7", "ISO-8859-7"},
        {"iso_8859-7:1987", "ISO-8859-7"},
        {"iso_8859-8", "ISO-8859-8"},
        {"iso_8859-8:1988", "ISO-8859-8"},
        {"iso_8859-9", "windows-1254"},
        {"iso_8859-9:1989", "windows-1254"},
        {"koi", "KOI8-R"},
        {"koi8", "KOI8-R"},
        {"koi8-r", "KOI8-R"},
        {"koi8-ru", "KOI8-U"},
        {"koi8-u", "KOI8-U"},
        {"koi8_r", "KOI8-R"},
        {"korean", "EUC-KR"},
        {"ks_c_5601-1987", "EUC-KR"},
        {"ks_c_5601-1989", "EUC-KR"},
        {"ksc5601", "EUC-KR"},
        {"ksc_5601", "EUC-KR"},
        {"l1", "windows-1252"},
        {"l2", "ISO-8859-2"},
        {"l3", "ISO-8859-3"},
        {"l4", "ISO-8859-4"},
        {"l5", "windows-1254"},
        {"l6", "ISO-8859-10"},
        {"l9", "ISO-8859-15"},
        {"latin1", "windows-1252"},
        {"latin2", "ISO-8859-2"},
        {"latin3", "ISO-8859-3"},
        {"latin4", "ISO-8859-4"},
        {"latin5", "windows-1254"},
        {"latin6", "ISO-8859-10"},
        {"logical", "ISO-8859-8-I"},
        {"mac", "macintosh"},
        {"macintosh", "macintosh"},
        {"ms932", "Shift_JIS"},
        {"ms_kanji", "Shift_JIS"},
        {"replacement", "replacement"},
        {"shift-jis", "Shift_JIS"},
        {"shift_jis", "Shift_JIS"},
        {"sjis", "Shift_JIS"},
        {"sun_eu_greek", "ISO-8859-7"},
        {"tis-620", "windows-874"},
        {"ucs-2", "UTF-16LE"},
        {"unicode", "UTF-16LE"},
        {"unicode-1-1-utf-8", "UTF-8"},
        {"unicode11utf8", "UTF-8"},
        {"unicode20utf8", "UTF-8"},
        {"unicodefeff", "UTF-16LE"},
        {"unicodefffe", "UTF-16BE"},
        {"us-ascii", "windows-1252"},
        {"utf-16", "UTF-16LE"},
        {"utf-16be", "UTF-16BE"},
        {"utf-16le", "UTF-16LE"},
        {"utf-8", "UTF-8"},
        {"utf8", "UTF-8"},
        {"visual", "ISO-8859-8"},
        {"windows-1250", "windows-1250"},
        {"windows-1251", "windows-1251"},
        {"windows-1252", "windows-1252"},
        {"windows-1253", "windows-1253"},
        {"windows-1254", "windows-1254"},
        {"windows-1255", "windows-1255"},
        {"windows-1256", "windows-1256"},
        {"windows-1257", "windows-1257"},
        {"windows-1258", "windows-1258"},
        {"windows-31j", "Shift_JIS"},
        {"windows-874", "windows-874"},
        {"windows-949", "EUC-KR"},
        {"x-cp1250", "windows-1250"},
        {"x-cp1251", "windows-1251"},
        {"x-cp1252", "windows-1252"},
        {"x-cp1253", "windows-1253"},
        {"x-cp1254", "windows-1254"},
        {"x-cp1255", "windows-1255"},
        {"x-cp1256", "windows-1256"},
        {"x-cp1257", "windows-1257"},
        {"x-cp1258", "windows-1258"},
        {"x-euc-jp", "EUC-JP"},
        {"x-gbk", "GBK"},
        {"x-mac-cyrillic", "x-mac-cyrillic"},
        {"x-mac-roman", "macintosh"},
        {"x-mac-ukrainian", "x-mac-cyrillic"},
        {"x-sjis", "Shift_JIS"},
        {"x-unicode20utf8", "UTF-8"},
        {"x-user-defined", "x-user-defined"},
        {"x-x-big5", "Big5"},
    }};
    // Sorting while the constant is built means the rows above may stand in any order. for_label()
    // relies on the same byte-wise order of lower-case labels.
    std::sort(t.begin(), t.end(), [](const Label& a, const Label& b) { return a.label < b.label; });
    return t;
}();

// windows-1252 bytes 0x80..0x9F as the web maps them; the five holes map to the C1 controls.
constexpr char16_t kWin1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Already UTF-8 text, so it is added to the output directly and not through utf8::append.
constexpr std::string_view kReplacementChar = utf8::kReplacement;

// Vertical tab is not in this set, unlike text::kAsciiWhiteSpace, so trimming a label with
// text::trim would accept labels that are rejected here.
bool is_ascii_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Every byte has a mapping, so this decoder never emits U+FFFD. From 0xA0 up the byte value is the
// code point itself (0xE9 gives U+00E9); only 0x80 to 0x9F need the table (0x80 gives U+20AC).
std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80)
            out += static_cast<char>(b);
        else if (b < 0xA0)
            utf8::append(out, kWin1252High[b - 0x80]);
        else
            utf8::append(out, b);
    }
    return out;
}

// Reads two bytes at a time and holds a lead surrogate in `lead` until the next unit shows whether
// it has a trail.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char16_t> lead;
    std::size_t i = 0;
    // Testing i + 1 rather than subtracting from the size keeps empty input from wrapping around.
    // An odd last byte is left at i for the check after the loop.
    for (; i + 1 < bytes.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        auto unit = static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
                // = U+1F600.
                utf8::append(out, 0x10000 + ((char32_t(*lead) - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // Only the lead is reported here. The current unit goes on to the tests below, so it
            // may be plain text or the lead of a new pair.
            out += kReplacementChar;
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            out += kReplacementChar;
        else
            utf8::append(out, unit);
    }
    // An odd last byte or a lead surrogate without its trail is one malformed end.
    if (lead || i < bytes.size()) out += kReplacementChar;
    return out;
}

// Bytes from 0x80 land in the Private Use Area, 0x80 at U+F780 and 0xFF at U+F7FF, so the low
// eight bits of the code point still equal the byte.
std::string decode_x_user_defined(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        if (b < 0x80)
            out += static_cast<char>(b);
        else
            utf8::append(out, 0xF780 + (b - 0x80));
    }
    return out;
}

// The legacy decoders below follow the Encoding Standard's algorithms step by step, on its own index
// tables: glibc's iconv maps some code points differently and handles malformed input its own way.

bool is_ascii(unsigned b) {
    return b < 0x80;
}

// A code point from an index, or none (0) when the pointer is outside it.
std::uint32_t at(std::span<const std::uint32_t> table, std::size_t pointer) {
    // The bounds check lets decoders pass whatever pointer their arithmetic yields. Callers take 0
    // as "no character", so a real entry can never be 0.
    return pointer < table.size() ? table[pointer] : 0;
}

// The table is indexed by byte minus 0x80 without a bounds check, so it must hold 128 entries. An
// entry of 0 marks a byte without a character and gives U+FFFD.
std::string decode_single_byte(std::string_view bytes, std::span<const std::uint32_t> table) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (is_ascii(b)) {
            out += static_cast<char>(b);
        } else if (auto cp = table[b - 0x80]) {
            utf8::append(out, cp);
        } else {
            out += kReplacementChar;
        }
    }
    return out;
}

// Maps the pointer of a four-byte gb18030 sequence to a code point, or 0 for none. The table
// stores only the start of each run, and the distance from that start is added to the run's first
// code point.
std::uint32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    // Both ends of the gap are exclusive: 39419 and 189000 are still looked up, while 39420 to
    // 188999 give nothing.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    // This single pointer, from the bytes 81 35 F4 37, is answered before the range table is
    // consulted.
    if (pointer == 7457) return 0xE7C7;
    const auto ranges = index::gb18030_ranges;
    // upper_bound finds the first run that starts after the pointer, so the run holding it is the
    // one before. This needs the ranges sorted by pointer.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), pointer,
                               [](std::uint32_t p, const index::Range& r) { return p < r.pointer; });
    if (it == ranges.begin()) return 0;
    --it;
    return it->code_point + pointer - it->pointer;
}

// GBK and gb18030 share one decoder.
std::string decode_gb18030(std::string_view bytes) {
    // The decoder is a state machine on how many bytes of a sequence are held. Zero means "not
    // held", which works because a held first or third byte is at least 0x81 and a held second
    // byte at least 0x30. The tests run from third to first because a later byte is held only
    // together with the earlier ones.
    std::string out;
    out.reserve(bytes.size());
    unsigned first = 0, second = 0, third = 0;
    std::size_t i = 0;
    // Bytes put back for another look come before the rest of the input.
    unsigned pending[3];
    // Three slots are enough. The longest put-back is a digit, a lead byte and the current byte;
    // the digit is output at once and the lead is held, so the slots are empty before anything is
    // put back again.
    std::size_t npending = 0;
    auto next = [&](unsigned& b) {
        if (npending > 0) {
            b = pending[--npending];
            return true;
        }
        // Input counts as finished only when nothing is pending, so bytes put back at the very end
        // are still decoded.
        if (i >= bytes.size()) return false;
        b = static_cast<unsigned char>(bytes[i++]);
        return true;
    };
    auto put_back = [&](std::initializer_list<unsigned> bs) {
        // Stored reversed: the first of them is read first.
        for (auto it = std::rbegin(bs); it != std::rend(bs); ++it) pending[npending++] = *it;
    };
    unsigned b;
    while (next(b)) {
        if (third != 0) {
            if (b < 0x30 || b > 0x39) {
                // Only the first byte is given up. For 81 30 81 41 the output is U+FFFD, then "0",
                // and 81 41 is read again as a two-byte character.
                put_back({second, third, b});
                first = second = third = 0;
                out += kReplacementChar;
                continue;
            }
            // The bytes act as digits of a mixed-base number with 10, 126 and 10 values in the
            // last three places. 81 35 F4 37 gives ((0 * 10 + 5) * 126 + 115) * 10 + 7 = 7457.
            const auto pointer = (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + b - 0x30;
            first = second = third = 0;
            if (auto cp = gb18030_ranges_code_point(pointer))
                utf8::append(out, cp);
            else
                out += kReplacementChar;
            continue;
        }
        if (second != 0) {
            if (b >= 0x81 && b <= 0xFE) {
                third = b;
                continue;
            }
            // The digit held as second byte is ordinary text once the sequence fails, so it is
            // read again together with the current byte.
            put_back({second, b});
            first = second = 0;
            out += kReplacementChar;
            continue;
        }
        if (first != 0) {
            // A digit in second place marks the four-byte form. Anything else must complete a
            // two-byte character now.
            if (b >= 0x30 && b <= 0x39) {
                second = b;
                continue;
            }
            const unsigned lead = first;
            first = 0;
            std::uint32_t cp = 0;
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
                // The trail range skips 0x7F, and the larger offset above it closes that hole:
                // 0x7E becomes 62 and 0x80 becomes 63. Each lead byte thus covers 190 consecutive
                // pointers.
                const unsigned offset = b < 0x7F ? 0x40 : 0x41;
                cp = at(index::gb18030, (lead - 0x81) * 190 + (b - offset));
            }
            if (cp) {
                utf8::append(out, cp);
                continue;
            }
            // An ASCII byte after a bad lead is kept as text, so 81 20 gives U+FFFD and a space. A
            // failing byte of 0x80 or above is consumed with the lead.
            if (is_ascii(b)) put_back({b});
            out += kReplacementChar;
            continue;
        }
        // Outside a sequence 0x80 is a character of its own, the euro sign, and 0xFF is an error.
        // Every other byte above ASCII is a lead.
        if (is_ascii(b))
            out += static_cast<char>(b);
        else if (b == 0x80)
            utf8::append(out, 0x20AC);
        else if (b <= 0xFE)
            first = b;
        else
            out += kReplacementChar;
    }
    // An input that stops inside a sequence gives one U+FFFD, however many bytes were held.
    if (first != 0 || second != 0 || third != 0) out += kReplacementChar;
    return out;
}

// The decoders of Big5, EUC-KR and Shift_JIS: a lead byte and one trail byte, where an ASCII trail byte that
// makes no character is read again on its own. `pair` answers the text for a lead and trail (empty: none).
template <class IsLead, class Single, class Pair>
std::string decode_double_byte(std::string_view bytes, IsLead is_lead, Single single, Pair pair) {
    // `single` and `pair` append to the output themselves and return whether they did. They must
    // append nothing when they return false, since U+FFFD is then added here.
    std::string out;
    out.reserve(bytes.size());
    unsigned lead = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned b = static_cast<unsigned char>(bytes[i]);
        if (lead != 0) {
            const unsigned l = lead;
            // Cleared before the pair is tried, so the next byte starts afresh on success and on
            // failure.
            lead = 0;
            if (pair(out, l, b)) continue;
            out += kReplacementChar;
            // Undoes the loop's ++i so the byte is seen again. A lead came before it, so i is at
            // least 1, and with `lead` now 0 the byte is output as ASCII and cannot loop.
            if (is_ascii(b)) --i;
            continue;
        }
        if (is_ascii(b))
            out += static_cast<char>(b);
        else if (is_lead(b))
            lead = b;
        else if (!single(out, b))
            out += kReplacementChar;
    }
    if (lead != 0) out += kReplacementChar;
    return out;
}

// Gives the callbacks and table lookups one way to report "no character": 0 appends nothing and
// returns false.
bool append_code_point(std::string& out, std::uint32_t cp) {
    if (cp == 0) return false;
    utf8::append(out, cp);
    return true;
}

// No byte above ASCII stands alone in this encoding, so `single` always fails and 0x80 and 0xFF
// become U+FFFD.
std::string decode_big5(std::string_view bytes) {
    return decode_double_byte(
        bytes, [](unsigned b) { return b >= 0x81 && b <= 0xFE; },
        [](std::string&, unsigned) { return false; },
        [](std::string& out, unsigned l, unsigned b) {
            if (!((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE))) return false;
            // The two trail blocks hold 63 and 94 values, joined into rows of 157: 0x7E becomes 62
            // and 0xA1 becomes 63.
            const unsigned pointer = (l - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
            // Four pointers stand for a letter with a combining mark.
            switch (pointer) {
                // A table entry holds one code point, so these two-code-point results are written
                // out here. 1133 is 7 * 157 + 34, the bytes 88 62.
                case 1133:
                    out += "\u00CA\u0304";
                    return true;
                case 1135:
                    out += "\u00CA\u030C";
                    return true;
                case 1164:
                    out += "\u00EA\u0304";
                    return true;
                case 1166:
                    out += "\u00EA\u030C";
                    return true;
                default:
                    return append_code_point(out, at(index::big5, pointer));
            }
        });
}

std::string decode_euc_kr(std::string_view bytes) {
    return decode_double_byte(
        bytes, [](unsigned b) { return b >= 0x81 && b <= 0xFE; },
        [](std::string&, unsigned) { return false; },
        [](std::string& out, unsigned l, unsigned b) {
            // One block of 190 trail values per lead. Values inside it that form no character are
            // left to the table lookup, so B0 A1 simply asks for pointer 47 * 190 + 96 = 9026.
            if (b < 0x41 || b > 0xFE) return false;
            return append_code_point(out, at(index::euc_kr, (l - 0x81) * 190 + (b - 0x41)));
        });
}

std::string decode_shift_jis(std::string_view bytes) {
    return decode_double_byte(
        bytes, [](unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); },
        [](std::string& out, unsigned b) {
            // 0x80 stands for itself, and 0xA1 to 0xDF are the half-width katakana U+FF61 to
            // U+FF9F. Leads were ruled out before this call, so what remains (0xA0 and 0xFD to
            // 0xFF) is an error.
            if (b == 0x80) return append_code_point(out, 0x80);
            if (b >= 0xA1 && b <= 0xDF) return append_code_point(out, 0xFF61 - 0xA1 + b);
            return false;
        },
        [](std::string& out, unsigned l, unsigned b) {
            if (!((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC))) return false;
            // The offsets join the two lead blocks (0x9F is row 30, 0xE0 row 31) and skip 0x7F
            // among the trails. 82 A0 gives 1 * 188 + 95 = 283.
            const unsigned pointer = (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
            // The end-user-defined area maps to the Private Use Area.
            if (pointer >= 8836 && pointer <= 10715) return append_code_point(out, 0xE000 - 8836 + pointer);
            return append_code_point(out, at(index::jis0208, pointer));
        });
}

std::string decode_euc_jp(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // `lead` holds either a prefix (0x8E or 0x8F) or the first byte of a pair. `jis0212` remembers
    // that a 0x8F came before the pair and so selects the other table.
    unsigned lead = 0;
    bool jis0212 = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned b = static_cast<unsigned char>(bytes[i]);
        if (lead == 0x8E && b >= 0xA1 && b <= 0xDF) {
            lead = 0;
            utf8::append(out, 0xFF61 - 0xA1 + b);
            continue;
        }
        // The byte after 0x8F is not a trail but the real lead of a three-byte sequence, so it
        // replaces the prefix.
        if (lead == 0x8F && b >= 0xA1 && b <= 0xFE) {
            jis0212 = true;
            lead = b;
            continue;
        }
        if (lead != 0) {
            const unsigned l = lead;
            lead = 0;
            std::uint32_t cp = 0;
            // The test on l keeps out a 0x8E or 0x8F whose next byte did not fit, which leaves cp
            // at 0. A4 A2 gives 3 * 94 + 1 = 283.
            if (l >= 0xA1 && l <= 0xFE && b >= 0xA1 && b <= 0xFE)
                cp = at(jis0212 ? index::jis0212 : index::jis0208, (l - 0xA1) * 94 + b - 0xA1);
            // Reset whether or not the pair was good; otherwise the next two-byte character would
            // be looked up in the wrong table.
            jis0212 = false;
            if (append_code_point(out, cp)) continue;
            out += kReplacementChar;
            // Reads the ASCII byte again as text, so 8E 41 gives U+FFFD and "A".
            if (is_ascii(b)) --i;
            continue;
        }
        if (is_ascii(b))
            out += static_cast<char>(b);
        else if (b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE))
            lead = b;
        else
            out += kReplacementChar;
    }
    if (lead != 0) out += kReplacementChar;
    return out;
}

std::string decode_iso_2022_jp(std::string_view bytes) {
    enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
    std::string out;
    out.reserve(bytes.size());
    // `state` is what the next byte is read as, while `output_state` is the character set chosen
    // by the last good escape. A broken escape returns to the latter.
    State state = State::Ascii, output_state = State::Ascii;
    unsigned lead = 0;
    // True from a good escape until another byte is read as text, which is how an escape with
    // nothing before the next one is noticed.
    bool output_flag = false;
    // Up to two bytes put back for another look; -1 stands for the end of the input.
    int pending[2];
    std::size_t npending = 0;
    std::size_t i = 0;
    auto error = [&] { out += kReplacementChar; };
    while (true) {
        int b;
        if (npending > 0)
            b = pending[--npending];
        else if (i < bytes.size())
            b = static_cast<unsigned char>(bytes[i++]);
        else
            b = -1;
        const bool end = b < 0;
        switch (state) {
            case State::Ascii:
            case State::Roman:
            case State::Katakana:
            case State::LeadByte:
                // The only way out of the loop. At the end of input the other states first report
                // their unfinished sequence and return to one of these four, which then sees the
                // end again.
                if (end) return out;
                if (b == 0x1B) {
                    state = State::EscapeStart;
                    continue;
                }
                output_flag = false;
                // 0x0E and 0x0F are refused as text in both single-byte Latin states and reach the
                // error branch. 0x1B was handled above.
                if (state == State::Ascii && b <= 0x7F && b != 0x0E && b != 0x0F) {
                    out += static_cast<char>(b);
                } else if (state == State::Roman && b == 0x5C) {
                    out += "\u00A5";
                } else if (state == State::Roman && b == 0x7E) {
                    out += "\u203E";
                } else if (state == State::Roman && b <= 0x7F && b != 0x0E && b != 0x0F) {
                    out += static_cast<char>(b);
                } else if (state == State::Katakana && b >= 0x21 && b <= 0x5F) {
                    // Seven-bit katakana map straight across: 0x21 gives U+FF61 and 0x5F gives
                    // U+FF9F.
                    utf8::append(out, 0xFF61 - 0x21 + static_cast<unsigned>(b));
                } else if (state == State::LeadByte && b >= 0x21 && b <= 0x7E) {
                    lead = static_cast<unsigned>(b);
                    state = State::TrailByte;
                } else {
                    error();
                }
                continue;
            case State::TrailByte:
                // An escape cuts the character short. The held lead costs one U+FFFD, but the
                // escape is still followed.
                if (b == 0x1B) {
                    state = State::EscapeStart;
                    error();
                    continue;
                }
                // Set before the trail is judged, so good and bad pairs alike go on to a new lead.
                // A trail out of range is dropped with its lead, under a single U+FFFD.
                state = State::LeadByte;
                if (!end && b >= 0x21 && b <= 0x7E) {
                    if (!append_code_point(out, at(index::jis0208, (lead - 0x21) * 94 + b - 0x21))) error();
                    continue;
                }
                if (end) pending[npending++] = b;
                error();
                continue;
            case State::EscapeStart:
                if (b == 0x24 || b == 0x28) {
                    lead = static_cast<unsigned>(b);
                    state = State::Escape;
                    continue;
                }
                // The escape byte alone becomes U+FFFD. The byte after it, or the end marker, is
                // read again in the character set that was in force.
                pending[npending++] = b;
                output_flag = false;
                state = output_state;
                error();
                continue;
            case State::Escape: {
                const unsigned l = lead;
                lead = 0;
                std::optional<State> next;
                // The accepted sequences after 0x1B are 28 42, 28 4A, 28 49, 24 40 and 24 42. Any
                // other combination leaves `next` empty and is treated as broken.
                if (l == 0x28 && b == 0x42)
                    next = State::Ascii;
                else if (l == 0x28 && b == 0x4A)
                    next = State::Roman;
                else if (l == 0x28 && b == 0x49)
                    next = State::Katakana;
                else if (l == 0x24 && (b == 0x40 || b == 0x42))
                    next = State::LeadByte;
                if (next) {
                    state = output_state = *next;
                    // The old flag must be read before it is set. It starts false, so an escape at
                    // the very start of the input is no error.
                    const bool output = output_flag;
                    output_flag = true;
                    // Two escapes in a row with nothing between them are an error.
                    if (output) error();
                    continue;
                }
                // Pushed in reverse because the last one stored is read first. In the Ascii state
                // 1B 28 41 gives U+FFFD and then "(A".
                pending[npending++] = b;
                pending[npending++] = static_cast<int>(l);
                output_flag = false;
                state = output_state;
                error();
                continue;
            }
        }
    }
}

}  // namespace

std::optional<std::string_view> for_label(std::string_view label) {
    while (!label.empty() && is_ascii_ws(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ascii_ws(label.back())) label.remove_suffix(1);
    // No label in the table comes near 32 characters, so this rejects nothing useful and keeps the
    // lower-case copy short.
    if (label.empty() || label.size() > 32) return std::nullopt;
    std::string lower = text::ascii_lower(label);
    auto it = std::lower_bound(kLabels.begin(), kLabels.end(), lower,
                               [](const Label& l, const std::string& v) { return l.label < v; });
    // lower_bound gives the first label not less than the text, which need not be a match:
    // "latin7" lands on "logical" and must yield none.
    if (it == kLabels.end() || it->label != lower) return std::nullopt;
    return it->name;
}

// No mark is the beginning of another, so the order of the tests does not matter. Input shorter
// than a mark does not match it. The names must be spelled exactly as decode_without_bom()
// compares them.
std::optional<Bom> sniff_bom(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return Bom{"UTF-8", 3};
    if (bytes.starts_with("\xFE\xFF")) return Bom{"UTF-16BE", 2};
    if (bytes.starts_with("\xFF\xFE")) return Bom{"UTF-16LE", 2};
    return std::nullopt;
}

// Names are compared with case in this chain, so a label such as "latin1" must go through
// for_label() first; here it would match no branch and be read as UTF-8.
std::string decode_without_bom(std::string_view bytes, std::string_view encoding) {
    if (encoding == "windows-1252") return decode_windows_1252(bytes);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
    // The content is not decoded at all: non-empty input of whatever length becomes a single
    // U+FFFD.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacementChar);
    if (encoding == "GBK" || encoding == "gb18030") return decode_gb18030(bytes);
    if (encoding == "Big5") return decode_big5(bytes);
    if (encoding == "EUC-JP") return decode_euc_jp(bytes);
    if (encoding == "ISO-2022-JP") return decode_iso_2022_jp(bytes);
    if (encoding == "Shift_JIS") return decode_shift_jis(bytes);
    if (encoding == "EUC-KR") return decode_euc_kr(bytes);
    // The visual and logical Hebrew encodings decode alike.
    const std::string name = encoding == "ISO-8859-8-I" ? "iso-8859-8" : text::ascii_lower(encoding);
    // The table's names are matched in lower case, hence the lowered copy above. This search comes
    // last, after the encodings with decoders of their own.
    for (const auto& single : index::single_byte) {
        if (single.name == name) return decode_single_byte(bytes, single.table);
    }
    // "UTF-8" has no branch above and ends here together with unknown names.
    return utf8::lossy(bytes);
}

std::string decode(std::string_view bytes, std::string_view encoding) {
    // The mark wins even over an explicit encoding: FF FE 41 00 passed as "GBK" gives "A". Only
    // one mark is removed, since the call does not look for another.
    if (auto bom = sniff_bom(bytes)) return decode_without_bom(bytes.substr(bom->length), bom->encoding);
    return decode_without_bom(bytes, encoding);
}

std::string decode_label(std::string_view bytes, std::string_view label) {
    return decode(bytes, for_label(label).value_or("UTF-8"));
}

namespace {
// Indexed by byte minus 0x80, so the order of the entries is the mapping: 0x80 gives U+00C7 and
// 0xFF gives U+00A0.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
}  // namespace

// All 256 byte values map to a character, so nothing becomes U+FFFD. Bytes below 0x80, control
// codes included, are copied unchanged.
std::string from_cp437(std::string_view bytes) {
    std::string out;
    // Only an estimate: ASCII needs one byte, accented letters two, and box-drawing characters
    // such as U+2502 three, so the string may still grow.
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else
            utf8::append(out, kCp437High[c - 0x80]);
    }
    return out;
}

}  // namespace jorv::common::encoding
