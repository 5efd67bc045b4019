// Percent-encoding, percent-decoding and application/x-www-form-urlencoded.

#include "common/url_detail.hpp"

#include <algorithm>

namespace jorv::common::url {

using namespace detail;

namespace detail {

// Jumps from one '%' to the next and copies the text between them in whole pieces. A '%' that
// lacks two hex digits after it is kept as it stands, so decoding cannot fail: "%41%zz" gives
// "A%zz". The result is raw bytes that need not be UTF-8, and `text` must not view `out`, which
// grows here.
void percent_decode_to(std::string& out, std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t pct = text.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(text.substr(i));
            return;
        }
        out.append(text.substr(i, pct - i));
        int hi = 0, lo = 0;
        if (pct + 2 < n && (hi = hex_value(text[pct + 1])) >= 0 && (lo = hex_value(text[pct + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i = pct + 3;
        } else {
            out.push_back('%');
            // Just the '%' is consumed, so the bytes after it are looked at again and may start an
            // escape of their own: "%%41" gives "%A".
            i = pct + 1;
        }
    }
}

}  // namespace detail

bool in_encode_set(unsigned char byte, EncodeSet set) noexcept {
    return encodes(byte, set);
}

void percent_encode_to(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
    if (!space_as_plus) {
        encode_run(out, text, set);
        return;
    }
    // With plus signs standing for spaces, `set` has to contain '+', or a literal plus would be
    // read back as a space.
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (space_as_plus && c == ' ') {
            out.push_back('+');
        } else {
            encode_byte(out, c, set);
        }
    }
}

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
    std::string out;
    out.reserve(text.size());
    percent_encode_to(out, text, set, space_as_plus);
    return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    if (!plus_as_space) {
        percent_decode_to(out, text);
        return out;
    }
    std::string spaced(text);
    // Has to run before decoding, so that literal plus signs become spaces while escaped ones
    // survive: "a+b%2Bc" gives "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    percent_decode_to(out, spaced);
    return out;
}

std::string percent_decode_lossy(std::string_view text) {
    // Repair comes after decoding because one character may be spread over several escapes:
    // "%C3%A9" is well-formed UTF-8 only once both bytes are out.
    std::string bytes = percent_decode(text);
    std::string out;
    out.reserve(bytes.size());
    utf8::append_lossy(out, bytes);
    return out;
}

std::string without_credentials(const Url& url) {
    const std::string& href = url.href();
    if (!url.has_credentials()) return href;
    // User name and password sit between "//" and the host, ending with "@".
    auto begin = static_cast<std::size_t>(url.username().data() - href.data());
    auto end = static_cast<std::size_t>(url.hostname().data() - href.data());
    return href.substr(0, begin) + href.substr(end);
}

std::optional<std::string> without_credentials(std::string_view address) {
    auto u = parse(address);
    if (!u) return std::nullopt;
    return without_credentials(*u);
}

std::string redact_address(std::string_view text) {
    if (auto u = parse(text)) return without_credentials(*u);
    auto scheme = text.find("://");
    auto at = text.rfind('@');
    if (scheme != std::string_view::npos && at != std::string_view::npos && at > scheme)
        return std::string(text.substr(0, scheme + 3)) + std::string(text.substr(at + 1));
    return std::string(text);
}

namespace {

// Handles plus signs and escapes in one pass, then repairs the bytes into a fresh string.
// `scratch` carries nothing from call to call but its capacity.
std::string decode_form_part(std::string_view part, std::string& scratch) {
    scratch.clear();
    const std::size_t n = part.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char ch = part[i];
        int hi = 0, lo = 0;
        if (ch == '+') {
            scratch.push_back(' ');
        } else if (ch == '%' && i + 2 < n && (hi = hex_value(part[i + 1])) >= 0 &&
                   (lo = hex_value(part[i + 2])) >= 0) {
            scratch.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            scratch.push_back(ch);
        }
    }
    std::string out;
    out.reserve(scratch.size());
    utf8::append_lossy(out, scratch);
    return out;
}

}  // namespace

FormPairs form_parse(std::string_view text) {
    FormPairs pairs;
    std::string scratch;
    std::size_t pos = 0;
    // After the last sequence `pos` is size + 1, which ends the loop; at `pos` == size, substr is
    // still valid and gives an empty sequence, which is skipped.
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        const std::string_view seq = text.substr(pos, amp - pos);
        pos = amp + 1;
        if (seq.empty()) continue;
        const std::size_t eq = seq.find('=');
        // Without '=' `eq` is npos and the whole sequence is the name. The first '=' splits, so
        // "a=b=c" gives "a" and "b=c".
        const std::string_view name = seq.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1);
        std::string decoded_name = decode_form_part(name, scratch);
        pairs.emplace_back(std::move(decoded_name), decode_form_part(value, scratch));
    }
    return pairs;
}

std::string form_serialize(std::span<const std::pair<std::string, std::string>> pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out.push_back('&');
        first = false;
        percent_encode_to(out, name, EncodeSet::Form, true);
        out.push_back('=');
        percent_encode_to(out, value, EncodeSet::Form, true);
    }
    return out;
}

}  // namespace jorv::common::url
