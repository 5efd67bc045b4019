/*
 * Writes and reads HTTP/1.1 messages held in memory, with no socket work of its own. For an
 * answer, head_end tells when a buffer holds a whole head, parse_response_head turns that text
 * into a status and fields, body_framing works out from them how the body ends, and ChunkDecoder
 * steps through a chunked body. The decoder alone keeps state between calls; everything else
 * depends on its arguments. The response side accepts a bare LF as a line end and reports faults
 * as error text, while the request reader splits on CRLF and reports through a flag in its result.
 */
#include "core/net/http1.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "common/wire.hpp"

namespace jorv::core::http1 {

namespace {

// Bounds on what a peer can make us hold before a line ends.
constexpr std::size_t max_size_line = 4096;

using common::text::iequals;

// CR is stripped from the back only, so a line cut at its LF loses the CR here too. The result is
// a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The ranges are spelled out so that the answer does not depend on the locale, as std::isalnum
// would.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Finds the end of the next line: the position of '\n', or npos.
std::size_t line_end(std::string_view s) {
    return s.find('\n');
}

}  // namespace

std::string request_head(std::string_view method, std::string_view target, const Fields& fields) {
    std::string out;
    out.reserve(64 + target.size());
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    // A field that fails either check is dropped whole and without a sign to the caller; the
    // others keep their order.
    for (const auto& [name, value] : fields)
        if (common::wire::header_name(name) && common::wire::header_value(value))
            out.append(name).append(": ").append(value).append("\r\n");
    out.append("\r\n");
    return out;
}

// The offset returned is that of the first body byte: in "a\r\n\r\nB" the first LF is at 2, so the
// result is 5, the index of B. A blank line cut off by the end of the buffer gives none, and the
// caller asks again with more bytes.
std::optional<std::size_t> head_end(std::string_view buffer) {
    // Blank line: "\r\n\r\n", or bare "\n\n" from lenient peers.
    for (std::size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
        if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
        if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
    }
    return std::nullopt;
}

// Never fails: parts that are absent stay empty, and doubtful field lines set `malformed`, which
// the caller has to check.
RequestHead parse_request_head(std::string_view text) {
    RequestHead head;
    auto eol = text.find("\r\n");
    auto line = text.substr(0, eol);
    auto first = line.find(' ');
    head.method = std::string(line.substr(0, first));
    if (first != std::string_view::npos) {
        auto rest = line.substr(first + 1);
        // Searching from the back keeps spaces inside the target: "GET /a b HTTP/1.1" gives the
        // target "/a b". With no second space the whole rest is the target and the version stays
        // empty.
        auto last = rest.rfind(' ');
        head.target = std::string(rest.substr(0, last));
        if (last != std::string_view::npos) head.version = std::string(rest.substr(last + 1));
    }
    for (auto pos = eol == std::string_view::npos ? text.size() : eol + 2; pos < text.size();) {
        auto end = text.find("\r\n", pos);
        // An empty line ends the head. A last line without its CRLF is dropped.
        if (end == std::string_view::npos || end == pos) break;
        auto field = text.substr(pos, end - pos);
        pos = end + 2;
        // The line has at least one character here, because an empty one left the loop above, so
        // front() is valid. A folded line is flagged and skipped, not joined to the field before
        // it.
        if (field.front() == ' ' || field.front() == '\t') {
            head.malformed = true;
            continue;
        }
        auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(field.substr(0, colon));
        // The field is still stored under the name with its white space; only the flag tells of
        // it.
        if (name.find_first_of(" \t") != std::string::npos) head.malformed = true;
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        head.fields.emplace_back(std::move(name), std::string(trim(field.substr(colon + 1))));
    }
    return head;
}

// The comparison is exact and relies on the parser having lower-cased the names, so ask for
// "host", not "Host". The view points into `fields` and dies with it.
std::optional<std::string_view> RequestHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

// Names are kept as sent, so the comparison has to ignore case here.
std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::expected<ResponseHead, std::string> parse_response_head(std::string_view text) {
    ResponseHead head;
    auto eol = line_end(text);
    if (eol == std::string_view::npos) return std::unexpected(std::string("incomplete response head"));
    auto status_line = trim(text.substr(0, eol));
    text.remove_prefix(eol + 1);
    // The shortest line accepted is "HTTP/1.1 200": 12 characters, the space at index 8 and the
    // code at 9 to 11. The size test must come before the index.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
        return std::unexpected(std::string("malformed status line"));
    auto code = status_line.substr(9, 3);
    int status = 0;
    auto r = std::from_chars(code.data(), code.data() + 3, status);
    // Comparing the end pointer refuses "20x", where the number stops early; the range refuses
    // "-12" and "012". The test of index 12 refuses a fourth digit, as in "2000".
    if (r.ec != std::errc{} || r.ptr != code.data() + 3 || status < 100 || status > 999 ||
        (status_line.size() > 12 && status_line[12] != ' '))
        return std::unexpected(std::string("malformed status line"));
    head.status = status;
    head.reason = std::string(trim(status_line.substr(12)));

    while (!text.empty()) {
        eol = line_end(text);
        if (eol == std::string_view::npos) return std::unexpected(std::string("incomplete response head"));
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        // The CR goes before the test for an empty line, so that "\r\n" and a bare "\n" both end
        // the head.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return head;
        if (line.front() == ' ' || line.front() == '\t') {
            if (head.fields.empty()) return std::unexpected(std::string("malformed header field"));
            auto& value = head.fields.back().second;
            auto more = trim(line);
            // The space is added only between two non-empty parts: "a: b" followed by " c" gives
            // "b c", while an empty first line gives just "c".
            if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
            continue;
        }
        auto colon = line.find(':');
        // An empty name needs its own test, since all_of below is true for an empty range.
        if (colon == 0 || colon == std::string_view::npos)
            return std::unexpected(std::string("malformed header field"));
        auto name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char))
            return std::unexpected(std::string("malformed header field"));
        head.fields.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    return std::unexpected(std::string("incomplete response head"));
}

std::expected<Framing, std::string> body_framing(const ResponseHead& head, bool head_request) {
    // This comes before the fields are looked at, because an answer to HEAD may carry a
    // Content-Length for a body that is not sent.
    if (head_request || (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304)
        return Framing{Framing::Kind::None, 0};
    bool chunked = false, has_te = false;
    for (const auto& [n, v] : head.fields) {
        if (!iequals(n, "Transfer-Encoding")) continue;
        has_te = true;
        // The last coding decides: only a final "chunked" delimits the body.
        auto last = v.rfind(',');
        // Assigned anew for each field, so the last field wins: "gzip, chunked" is chunked,
        // "chunked, gzip" runs until the close.
        chunked = iequals(
            trim(last == std::string::npos ? std::string_view(v) : std::string_view(v).substr(last + 1)),
            "chunked");
    }
    // Transfer-Encoding overrides Content-Length, which is then not even parsed.
    if (has_te) return Framing{chunked ? Framing::Kind::Chunked : Framing::Kind::UntilClose, 0};
    std::optional<std::uint64_t> length;
    for (const auto& [n, v] : head.fields) {
        if (!iequals(n, "Content-Length")) continue;
        // A list of equal values is one length; different values make the message unreadable.
        std::string_view rest = v;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            std::uint64_t value = 0;
            auto r = std::from_chars(item.data(), item.data() + item.size(), value);
            if (item.empty() || r.ec != std::errc{} || r.ptr != item.data() + item.size())
                return std::unexpected(std::string("invalid Content-Length"));
            if (length && *length != value) return std::unexpected(std::string("conflicting Content-Length"));
            length = value;
        }
    }
    if (length) return Framing{Framing::Kind::Length, *length};
    return Framing{Framing::Kind::UntilClose, 0};
}

// The caller drops `consumed` bytes and calls again with what is left. For "3\r\nabc\r\n0\r\n\r\n"
// the steps consume 3, 3 (with data "abc"), 2, 3 and 2, and the state is then Done.
std::expected<ChunkDecoder::Step, std::string> ChunkDecoder::next(std::string_view input) {
    switch (state_) {
        case State::Done:
            return Step{};
        case State::Data: {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size()));
            left_ -= n;
            if (left_ == 0) state_ = State::DataEnd;
            return Step{n, input.substr(0, n)};
        }
        case State::DataEnd: {
            if (input.empty()) return Step{};
            if (input[0] == '\n') {
                state_ = State::Size;
                return Step{1, {}};
            }
            if (input[0] != '\r') return std::unexpected(std::string("malformed chunk end"));
            // A lone CR is not consumed, so the caller must offer it again together with the byte
            // after it.
            if (input.size() < 2) return Step{};
            if (input[1] != '\n') return std::unexpected(std::string("malformed chunk end"));
            state_ = State::Size;
            return Step{2, {}};
        }
        case State::Size:
        case State::Trailer: {
            auto eol = line_end(input);
            if (eol == std::string_view::npos) {
                // Checked before the line is complete too, so that a peer that sends no LF cannot
                // make the buffer grow without end.
                if (input.size() > max_size_line) return std::unexpected(std::string("chunk line too long"));
                return Step{};
            }
            if (eol > max_size_line) return std::unexpected(std::string("chunk line too long"));
            auto line = input.substr(0, eol);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (state_ == State::Trailer) {
                if (line.empty()) state_ = State::Done;
                return Step{eol + 1, {}};
            }
            auto digits = trim(line.substr(0, line.find(';')));
            std::uint64_t size = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            // Refuses "0x10", since from_chars reads the 0 and stops at the x, and also a size
            // that overflows 64 bits.
            if (digits.empty() || r.ec != std::errc{} || r.ptr != digits.data() + digits.size())
                return std::unexpected(std::string("malformed chunk size"));
            left_ = size;
            state_ = size == 0 ? State::Trailer : State::Data;
            return Step{eol + 1, {}};
        }
    }
    return Step{};
}

}  // namespace jorv::core::http1
