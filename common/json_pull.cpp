/*
 * Puts together the texts of read errors. ErrorState holds the state: a path that grows from the
 * inside out as callers unwind, and a place in the input, both joined with the problem by
 * message(). The functions in detail keep no state and only phrase or quote the value that was
 * found.
 */
#include "common/json_pull.hpp"

#include "common/json_writer.hpp"

namespace jorv::common::json {

std::string ErrorState::message() const {
    std::string m;
    if (!path.empty()) {
        m += path;
        m += ": ";
    }
    m += problem;
    // Line numbers start at 1, so 0 means that no place was recorded and the suffix is left out.
    if (line > 0) {
        m += " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return m;
}

void ErrorState::prefix_key(std::string_view key) {
    std::string p(key);
    if (!path.empty()) {
        // An index joins its key without a dot: key "items" before "[2]" gives "items[2]", while
        // key "a" before "b" gives "a.b".
        if (path.front() != '[') p += '.';
        p += path;
    }
    path = std::move(p);
}

void ErrorState::prefix_index(std::size_t i) {
    path = "[" + std::to_string(i) + "]" + path;
}

namespace detail {

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "boolean";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

// A text as the bridge texts quote it.
std::string quote_text(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u{";
                    if (c >= 16) out += hex[c >> 4];
                    out += hex[c & 15];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string found_float(double v) {
    return "floating point `" + format_double(v) + "`";
}

std::string invalid_value(std::string_view integer_text, std::string_view expected) {
    return "invalid value: integer `" + std::string(integer_text) + "`, expected " + std::string(expected);
}

}  // namespace detail

}  // namespace jorv::common::json
