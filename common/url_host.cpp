// Host parsing: IPv4 in all its number forms, IPv6, opaque hosts and domains (IDNA through ICU's UTS #46).

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <memory>

#include "common/url_detail.hpp"

namespace jorv::common::url::detail {

namespace {

constexpr std::uint8_t forbidden_host_bit = 1, forbidden_domain_bit = 2;

// The length is passed explicitly because the list starts with a NUL, at which a plain literal
// would end. The domain bit is derived from the host bit, so what is forbidden in an opaque host
// is forbidden in a domain too; '%', 0x7f and the remaining control characters are added for
// domains alone.
constexpr std::array<std::uint8_t, 256> make_forbidden_table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) t[c] |= forbidden_host_bit;
    for (unsigned c = 0; c < 256; ++c) {
        if (c <= 0x1f || c == '%' || c == 0x7f || (t[c] & forbidden_host_bit)) t[c] |= forbidden_domain_bit;
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> forbidden_table = make_forbidden_table();

bool is_forbidden_host(unsigned char c) noexcept {
    return forbidden_table[c] & forbidden_host_bit;
}
bool is_forbidden_domain(unsigned char c) noexcept {
    return forbidden_table[c] & forbidden_domain_bit;
}

// Parses one dotted part: decimal, "0x" hex or leading-zero octal. The value saturates far above 2^32
// so that huge parts still fail the range checks instead of wrapping.
bool parse_ipv4_number(std::string_view s, std::uint64_t& out) noexcept {
    // An empty part is refused, which is how "1..2" fails. "0x7f" gives 127 and "017" gives 15,
    // while "08" fails because 8 is no octal digit. A bare "0x" has no digits left after its
    // prefix and counts as 0.
    if (s.empty()) return false;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t v = 0;
    for (char ch : s) {
        int d;
        if (radix == 16) {
            d = hex_value(static_cast<unsigned char>(ch));
        } else {
            d = (ch >= '0' && ch < static_cast<char>('0' + radix)) ? ch - '0' : -1;
        }
        if (d < 0) return false;
        // Past 2^40 the value stops growing but the loop goes on, so later characters are still
        // checked. The last step starts below 2^40 and multiplies by 16 at most, which stays far
        // inside 64 bits.
        if (v < (std::uint64_t{1} << 40)) v = v * radix + static_cast<unsigned>(d);
    }
    out = v;
    return true;
}

// Decides whether a host has to be an IPv4 address, looking at the last label alone after dropping
// one trailing dot. A true result commits parse_host: if parse_ipv4 then fails, the host is an
// error and not a domain.
bool ends_in_number(std::string_view s) noexcept {
    if (s.empty()) return false;
    if (s.back() == '.') {
        s.remove_suffix(1);
    }
    const std::size_t dot = s.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (!last.empty()) {
        bool digits = true;
        for (char ch : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(ch));
        // All-digit labels count even when they are not valid numbers. "a.09" ends in a number
        // here although 09 is bad octal, so it is refused rather than kept as a domain.
        if (digits) return true;
    }
    std::uint64_t ignored = 0;
    return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view s, std::uint32_t& out) noexcept {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // one trailing dot is allowed
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = s.find('.', pos);
        const std::string_view part =
            s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // Checked before the write below, since a fifth part would land outside `numbers`.
        if (count == 4) return false;
        if (!parse_ipv4_number(part, numbers[count])) return false;
        ++count;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return false;
    }
    const std::uint64_t last = numbers[count - 1];
    // The last part fills all the bytes the earlier parts leave over, so its limit depends on the
    // count: below 2^32 when alone, 2^24 after one part, 256 after three. "127.1" gives 1 + (127
    // << 24), which is 127.0.0.1.
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return false;
    std::uint64_t v = last;
    for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
    out = static_cast<std::uint32_t>(v);
    return true;
}

void serialize_ipv4(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        char digits[3];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, (v >> shift) & 0xff).ptr);
        if (shift) out += '.';
    }
}

// Fills `address` from the left and moves the pieces after "::" to the right end once the input is
// used up. `piece` is the next slot to write and `compress` the slot just after the "::", or -1
// while none was seen. `address` may be half written when the result is false.
bool parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& address) noexcept {
    address.fill(0);
    const std::size_t n = in.size();
    // Reads past the end give -1, which equals no character, so the lookahead below needs no
    // bounds checks of its own.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        // The "::" uses up a slot of its own, which stays zero, so it stands for at least one zero
        // piece.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return false;
        if (at(p) == ':') {
            if (compress != -1) return false;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return false;
            // The digits were read as hex but belong to a dotted IPv4 tail, so they are read again
            // as decimal. The tail takes two pieces, hence the limit of 6 on `piece`.
            p -= length;
            if (piece > 6) return false;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return false;
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return false;
                while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A second digit after a leading 0 is refused, so "01" is no valid part
                        // here, unlike in parse_ipv4.
                        return false;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return false;
                    ++p;
                }
                // Two decimal parts share one piece, the first in the high byte: "1.2" gives
                // 0x0102. `piece` moves on after the second and fourth part.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return false;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something, so "1:" fails. In "1::" the second
            // colon is still there and is taken as the compression on the next round.
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Swaps the pieces written after "::" with the zeros at the end, last one first. "1::2"
        // leaves 1, 0, 2 with `compress` 2 and `piece` 3, so a single swap moves the 2 from slot 2
        // to slot 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return false;
    }
    return true;
}

void serialize_ipv6(std::string& out, const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // Starting `best` at 1 keeps a lone zero piece from being compressed, and the strict
        // comparison keeps the earlier of two equal runs.
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    out.push_back('[');
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // The piece before the run has already written one colon, so one more completes the
            // "::"; at the start of the address both are needed.
            out.append(i == 0 ? "::" : ":");
            i += best - 1;
            continue;
        }
        char buf[8];
        const auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
        out.append(buf, r.ptr);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
}

// Domain to ASCII as the URL Standard asks of UTS #46: nontransitional, CheckBidi and CheckJoiners on, no
// STD3 rules, and the hyphen, empty-label and length rules off (their errors are ignored).
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    // Opened once, on first use, and kept for the life of the process. If opening fails, the null
    // stays and each later call returns nullopt.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Punycode grows a label by a small factor at most; retry once with the size ICU asks for.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const auto n =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                   static_cast<std::int32_t>(out.size()), &info, &status);
        // Tested before U_FAILURE because an overflow is itself a failure code; `n` then holds the
        // length needed.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        // ICU reports in two places: `status` for the call itself and `info.errors` for faults in
        // the domain.
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

// `domain` must not view `out`: `out` is resized and overwritten first, and `domain` is read again
// for the ICU call.
std::optional<ParseError> domain_to_ascii(std::string_view domain, std::string& out) {
    // One pass: lower-case into `out` while looking for non-ASCII, forbidden bytes and "xn--" labels.
    bool plain = true;
    out.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const auto c = static_cast<unsigned char>(domain[i]);
        if (c >= 0x80) {
            plain = false;
        } else if (is_forbidden_domain(c)) {
            // ASCII maps to itself (bar case) under UTS #46, so this would be refused after the mapping
            // anyway.
            return ParseError::InvalidDomainCharacter;
        } else if ((c | 0x20) == 'x' && (i == 0 || domain[i - 1] == '.') && i + 4 <= domain.size() &&
                   (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-') {
            plain = false;  // an ACE label must be checked by the IDNA rules
        }
        out[i] = ascii_lower(static_cast<char>(c));
    }
    if (!plain) {
        // UTS #46 on a plain domain is exactly ASCII lower-casing; anything else goes through ICU.
        auto result = uts46_to_ascii(domain);
        if (!result) return ParseError::InvalidIdna;
        out = std::move(*result);
        for (char ch : out) {
            // The mapping can produce forbidden ASCII from other characters, such as '/' from the
            // fullwidth solidus U+FF0F, so the result is checked again.
            if (is_forbidden_domain(static_cast<unsigned char>(ch)))
                return ParseError::InvalidDomainCharacter;
        }
    }
    // A domain of nothing but ignored characters, such as a soft hyphen, maps to an empty string.
    if (out.empty()) return ParseError::InvalidIdna;
    return {};
}

}  // namespace

// Tries the forms in a fixed order: brackets mean IPv6 even for an opaque host, then opaque, then
// domain or IPv4. `type` is set on success alone, while `out` may hold partial text after an
// error.
std::optional<ParseError> parse_host(std::string_view input, bool is_opaque, std::string& out,
                                     HostType& type) {
    out.clear();
    if (!input.empty() && input.front() == '[') {
        std::array<std::uint16_t, 8> address{};
        if (input.size() < 2 || input.back() != ']' ||
            !parse_ipv6(input.substr(1, input.size() - 2), address)) {
            return ParseError::InvalidIpv6;
        }
        serialize_ipv6(out, address);
        type = HostType::Ipv6;
        return {};
    }
    if (is_opaque) {
        for (char ch : input) {
            if (is_forbidden_host(static_cast<unsigned char>(ch))) return ParseError::InvalidDomainCharacter;
        }
        // Existing escapes are neither decoded nor escaped again, since '%' is allowed in an
        // opaque host and is outside the C0Control set.
        for (char ch : input) encode_byte(out, static_cast<unsigned char>(ch), EncodeSet::C0Control);
        type = input.empty() ? HostType::Empty : HostType::Opaque;
        return {};
    }
    if (input.empty()) return ParseError::EmptyHost;

    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        // Decoding precedes the checks, so "%2F" is refused as the '/' it stands for. `decoded` is
        // declared outside the block because `domain` goes on viewing it.
        percent_decode_to(decoded, input);
        domain = decoded;
    }
    if (const auto err = domain_to_ascii(domain, out)) return err;
    // Looks at the mapped text, so digits that were escaped or fullwidth in the input are also
    // seen as IPv4.
    if (ends_in_number(out)) {
        std::uint32_t v = 0;
        if (!parse_ipv4(out, v)) return ParseError::InvalidIpv4;
        out.clear();
        serialize_ipv4(out, v);
        type = HostType::Ipv4;
        return {};
    }
    type = HostType::Domain;
    return {};
}

}  // namespace jorv::common::url::detail
