// Heads: the request head we send, the answer's head we read (its final one, within its bounds), the
// request heads our own servers read, and the faults' texts.
#include <algorithm>
#include <charconv>
#include <ostream>

#include "common/http_status.hpp"
#include "common/text.hpp"
#include "common/wire.hpp"
#include "core/net/http1.hpp"
#include "core/net/http1/text.hpp"

namespace jorv::core::http1 {

namespace {

using common::text::iequals;

// Builds and reads the heads of HTTP/1.x messages and words the faults met on the way. An outgoing
// head is written whole from a start line and the fields that can be carried. An answer arrives in
// pieces: final_head finds its blank line with head_end, holds it to the bounds, parses it with
// parse_response_head and drops interim answers until the real one is there. A request goes
// through parse_request_head, which flags a malformed field and reads on, while the answer's
// parser stops at its first fault. No state is kept between calls; the caller's buffer carries it.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The colon is not among these marks, so the first colon of a field line can only be the end
    // of its name.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether a line of a whole head is longer than the bounds take.
bool line_too_long(std::string_view head, std::size_t most) {
    for (std::size_t at = 0; at < head.size();) {
        auto eol = head.find('\n', at);
        auto line = (eol == std::string_view::npos ? head.size() : eol) - at;
        // The length leaves out the line feed but counts a CR before it, and a line of exactly
        // `most` bytes passes: with most = 4, "ab\r\ncdef\n" has lines of 3 and 4 and is taken.
        if (line > most) return true;
        if (eol == std::string_view::npos) break;
        at = eol + 1;
    }
    return false;
}

// A field that a head cannot carry (a name that is no token, a value with a line break) is left out.
void append_fields(std::string& out, const Fields& fields) {
    for (const auto& [name, value] : fields)
        if (common::wire::header_name(name) && common::wire::header_value(value))
            out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

// The line comes without its own ending, so a CR still found here is a bare one. The set's length
// is given because a NUL would otherwise end the literal.
bool plain_line(std::string_view line) {
    // A CR that ends no line, or a NUL, is read by the peers on the way each their own way.
    return line.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos;
}

// The test for empty is needed: all_of is true of an empty range, and a nameless field would pass.
bool token(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// The views point at literals and never expire. NotHttp and StatusLine read the same to a user but
// stay apart for code that compares faults.
std::string_view text(Fault f) {
    switch (f) {
        case Fault::Incomplete:
            return "incomplete response head";
        case Fault::NotHttp:
        case Fault::StatusLine:
            return "malformed status line";
        case Fault::Field:
            return "malformed header field";
        case Fault::Length:
            return "invalid Content-Length";
        case Fault::ConflictingLength:
            return "conflicting Content-Length";
        case Fault::Coding:
            return "unsupported transfer coding";
        case Fault::HeadTooLong:
            return "answer head too long";
        case Fault::ChunkEnd:
            return "malformed chunk end";
        case Fault::ChunkSize:
            return "malformed chunk size";
        case Fault::ChunkLine:
            return "chunk line too long";
    }
    return "unreadable answer";
}

// Nothing is put between the two parts, so `words` brings its own colon or space.
std::string operator+(std::string_view words, Fault f) {
    std::string out(words);
    out.append(text(f));
    return out;
}

std::ostream& operator<<(std::ostream& out, Fault f) {
    return out << text(f);
}

// Gives no head when the method is no token or the target is empty or holds a space or control
// character, since either could split the request line: "/a b" is refused. A field that cannot be
// carried costs only itself, not the request.
std::optional<std::string> request_head(std::string_view method, std::string_view target,
                                        const Fields& fields) {
    // The cast keeps bytes from 0x80 up: as a signed char they would be negative and count as
    // control characters.
    auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; };
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char) || target.empty() ||
        !std::all_of(target.begin(), target.end(), plain))
        return std::nullopt;
    std::string out;
    out.reserve(64 + target.size());
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    append_fields(out, fields);
    out.append("\r\n");
    return out;
}

std::string response_head(unsigned status, const Fields& fields) {
    auto phrase = common::http_reason_phrase(static_cast<int>(status));
    std::string out;
    out.reserve(128);
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    // A status without a known phrase still gets a word here.
    out.append(phrase.empty() ? std::string_view("Error") : phrase).append("\r\n");
    append_fields(out, fields);
    out.append("\r\n");
    return out;
}

// Returns the offset just past the blank line, which is where the body starts. In "A\r\n\r\nB" the
// first line feed is at 2, CR and LF follow at 3 and 4, and the result is 5. A blank line cut off
// by the buffer's end is not found until more bytes come.
std::optional<std::size_t> head_end(std::string_view buffer) {
    // Blank line: "\r\n\r\n", or bare "\n\n" from lenient peers.
    for (std::size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
        if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
        if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
    }
    return std::nullopt;
}

RequestHead parse_request_head(std::string_view text) {
    RequestHead head;
    auto eol = text.find("\r\n");
    auto line = text.substr(0, eol);
    auto first = line.find(' ');
    head.method = std::string(line.substr(0, first));
    if (first != std::string_view::npos) {
        auto rest = line.substr(first + 1);
        // The target runs to the last space, so "GET /a b HTTP/1.1" gives the target "/a b" and
        // the version "HTTP/1.1". Without a second space all the rest is target and the version
        // keeps its default.
        auto last = rest.rfind(' ');
        head.target = std::string(rest.substr(0, last));
        if (last != std::string_view::npos) head.version = std::string(rest.substr(last + 1));
    }
    for (auto pos = eol == std::string_view::npos ? text.size() : eol + 2; pos < text.size();) {
        auto end = text.find("\r\n", pos);
        // A blank line ends the fields, and a field without its CRLF is not taken. Past this check
        // the field has at least one byte, which front() below relies on.
        if (end == std::string_view::npos || end == pos) break;
        auto field = text.substr(pos, end - pos);
        pos = end + 2;
        if (field.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            head.malformed = true;
        // A folded line is flagged and dropped, not joined to the field before it as in an answer.
        if (field.front() == ' ' || field.front() == '\t') {
            head.malformed = true;
            continue;
        }
        auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(field.substr(0, colon));
        if (name.find_first_of(" \t") != std::string::npos) head.malformed = true;
        // Names are stored in lower case because RequestHead::field compares them exactly.
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        head.fields.emplace_back(std::move(name), std::string(trim(field.substr(colon + 1))));
    }
    return head;
}

// `name` must be given in lower case. Of repeated fields the first is found, and the view lasts
// only as long as the head and its fields stay unchanged.
std::optional<std::string_view> RequestHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

// An answer's names keep the case they came in, so the comparison ignores case here.
std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

// Expects the text up to and including its blank line; without one the answer is Incomplete, even
// if every field was good.
std::expected<ResponseHead, Fault> parse_response_head(std::string_view text) {
    ResponseHead head;
    auto eol = text.find('\n');
    if (eol == std::string_view::npos) return std::unexpected(Fault::Incomplete);
    const auto bad_status = text.starts_with("HTTP/") ? Fault::StatusLine : Fault::NotHttp;
    auto status_line = trim(text.substr(0, eol));
    text.remove_prefix(eol + 1);
    // Fixed places are read: in "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11 and the
    // next space at 12. Twelve bytes, a code with no reason, are the least that passes.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
        return std::unexpected(bad_status);
    auto code = status_line.substr(9, 3);
    int status = 0;
    auto r = std::from_chars(code.data(), code.data() + 3, status);
    // All three characters must be digits: from_chars stops early at "20x", and the pointer shows
    // it.
    if (r.ec != std::errc{} || r.ptr != code.data() + 3 || status < 100 || status > 999 ||
        (status_line.size() > 12 && status_line[12] != ' '))
        return std::unexpected(bad_status);
    head.status = status;
    head.reason = std::string(trim(status_line.substr(12)));

    while (!text.empty()) {
        eol = text.find('\n');
        if (eol == std::string_view::npos) return std::unexpected(Fault::Incomplete);
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return head;
        if (!plain_line(line)) return std::unexpected(Fault::Field);
        // A folded line continues the last field's value, joined by one space: "a" and "  b"
        // become "a b". With no field yet there is nothing to continue.
        if (line.front() == ' ' || line.front() == '\t') {
            if (head.fields.empty()) return std::unexpected(Fault::Field);
            auto& value = head.fields.back().second;
            auto more = trim(line);
            if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
            continue;
        }
        auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return std::unexpected(Fault::Field);
        auto name = line.substr(0, colon);
        if (!token(name)) return std::unexpected(Fault::Field);
        head.fields.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    return std::unexpected(Fault::Incomplete);
}

// Called again as bytes arrive: an empty optional asks for more, a fault ends the answer. The
// final head stays in the buffer, and the offset returned with it counts from the buffer's start
// after interim heads were erased.
std::expected<std::optional<FinalHead>, Fault> final_head(std::string& buffer, const HeadBounds& bounds) {
    for (;;) {
        auto end = head_end(buffer);
        if (!end) {
            auto last = buffer.rfind('\n');
            // Only the unfinished last line is measured here: "HTTP/1.1 200 OK\r\nX: ab" has 22
            // bytes, the last line starts at 17, so 5 count. This stops a peer that never ends its
            // line from growing the buffer without limit.
            if (buffer.size() - (last == std::string::npos ? 0 : last + 1) > bounds.line_most ||
                buffer.size() > bounds.whole_most)
                return std::unexpected(Fault::HeadTooLong);
            return std::nullopt;
        }
        std::string_view text(buffer.data(), *end);
        if (line_too_long(text, bounds.line_most)) return std::unexpected(Fault::HeadTooLong);
        auto head = parse_response_head(text);
        if (!head) return std::unexpected(head.error());
        // Interim answers are followed by the real one; a switched protocol is not HTTP any more.
        if (head->status < 200 && head->status != 101) {
            // `text` points into the buffer and is void after this. The next answer may already be
            // behind it, so the loop looks again before asking for more.
            buffer.erase(0, *end);
            continue;
        }
        return FinalHead{std::move(*head), *end};
    }
}

}  // namespace jorv::core::http1
