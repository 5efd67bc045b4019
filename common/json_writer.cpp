/*
 * Builds JSON text by appending to one string as the caller announces containers, keys and values.
 * Commas and line breaks come from a stack with one flag per open container, and a key sets a mark
 * that tells the next value to add neither. The caller keeps the order right: a key before each
 * object member, and an end call for each begin. Strings are checked for UTF-8 while they are
 * escaped, and doubles get a fixed layout of their own.
 */
#include "common/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/utf8.hpp"

namespace jorv::common::json {

void Writer::newline() {
    out_ += '\n';
    // Two spaces per open container, so callers must push or pop has_items_ before calling this.
    out_.append(2 * has_items_.size(), ' ');
}

// Runs before every value. After a key the comma is already written, and at top level there is
// nothing to separate. In [1,2] the 1 finds the flag false and sets it, so the 2 gets the comma.
void Writer::value_prefix() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline();
}

void Writer::open(char c) {
    // Must come before the push: the comma and flag belong to the parent, not to the container
    // being opened.
    value_prefix();
    out_ += c;
    has_items_.push_back(false);
}

void Writer::close(char c) {
    bool had = has_items_.back();
    // Popped before the line break, so the bracket lines up with the parent's indentation. An
    // empty container gets no break and stays "{}" or "[]".
    has_items_.pop_back();
    if (pretty_ && had) newline();
    out_ += c;
}

void Writer::key(std::string_view k) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline();
    escape(k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

namespace {

// Whether any of eight bytes is a control character, '"' or '\\' (exact as a whole, not per byte).
bool any_to_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    // Each term raises a byte's top bit on a hit. A byte below 0x20 borrows in the subtraction;
    // the xor turns a quote or backslash into 0, and 0 - 1 gives 0xFF. The `& ~` parts drop bytes
    // whose top bit was set already.
    return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & high;
}

}  // namespace

// Copies in runs: run marks the first byte not yet written, and text is appended only when a byte
// needs replacing or the input ends. Every branch that replaces a byte must flush first and then
// set run just past it.
void Writer::escape(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p != end; ++p) {
        // Most texts need no escape at all: skip them eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // Bytes from 0x80 up also stop the fast path, because their sequences must be checked
            // as UTF-8 below.
            if (any_to_escape(w) || (w & 0x8080808080808080)) break;
            p += 8;
        }
        // The fast path can land exactly on end, where reading *p or stepping p once more would
        // leave the text.
        if (p == end) break;
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            auto n = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p),
                                           reinterpret_cast<const unsigned char*>(end));
            if (n > 0) {
                // The loop's own ++p supplies the last step over the sequence.
                p += n - 1;
                continue;
            }
            out_.append(run, p);
            run = p + 1;
            if (escaped_) {
                char u[6] = {'\\', 'u', 'd', 'c', hex[c >> 4], hex[c & 15]};
                out_.append(u, 6);
            } else {
                // Readers of the strict form (pages, browsers, files) would refuse the whole text.
                out_ += "\xEF\xBF\xBD";
            }
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(run, p);
        run = p + 1;
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\r':
                out_ += "\\r";
                break;
            default: {
                char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out_.append(u, 6);
            }
        }
    }
    out_.append(run, end);
    out_ += '"';
}

std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out the way the pages' own readers print numbers.
    char buf[64];
    // Gives for example "1.2345e+03" for 1234.5; below, that becomes digits "12345", exp10 3 and
    // point 4, and so "1234.5".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    // from_chars accepts a minus but no plus, so the plus is skipped by hand.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    int length = static_cast<int>(digits.size());
    int point = exp10 + 1;  // digits before the decimal point
    // Whole numbers are padded with zeros up to 16 digits: 1e15 becomes "1000000000000000.0",
    // while 1e16 has point 17 and falls through to the exponent form.
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

void Writer::number(double v) {
    value_prefix();
    out_ += format_double(v);
}

// Recurses once per nesting level. Binary and discarded values have no JSON form and become null.
void Writer::free_value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
            null();
            break;
        case T::boolean:
            boolean(v.get<bool>());
            break;
        case T::number_unsigned:
            integer(v.get<std::uint64_t>());
            break;
        case T::number_integer:
            integer(v.get<std::int64_t>());
            break;
        case T::number_float:
            value_prefix();
            // Uses the library's own float text, not format_double, so the layout can differ: 1e20
            // comes out as "1e+20".
            out_ += v.dump();
            break;
        case T::string:
            string(v.get_ref<const std::string&>());
            break;
        case T::binary:
            null();
            break;
        case T::array:
            begin_array();
            for (const auto& e : v) free_value(e);
            end_array();
            break;
        case T::object:
            // nlohmann's objects are sorted maps: members come out in byte order of their keys.
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                free_value(it.value());
            }
            end_object();
            break;
    }
}

}  // namespace jorv::common::json
