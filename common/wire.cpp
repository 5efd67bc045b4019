/*
 * Checks values byte by byte against what an output format can carry, without keeping state
 * between calls. The tests answer with a bool and hls_quoted refuses by returning nothing, while
 * one_line repairs a value instead of refusing it.
 */
#include "common/wire.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace jorv::common::wire {

namespace {

// Takes an unsigned char so that the bytes of a UTF-8 sequence, 0x80 and up, do not turn negative
// and count as control characters.
bool control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

}  // namespace

bool header_name(std::string_view name) {
    static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return text::is_ascii_alpha(c) || text::is_ascii_digit(c) ||
               specials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool header_value(std::string_view value) {
    return std::ranges::none_of(value, [](unsigned char c) { return control(c) && c != '\t'; });
}

std::optional<std::string> hls_quoted(std::string_view value) {
    if (std::ranges::any_of(value, [](unsigned char c) { return control(c) || c == '"'; }))
        return std::nullopt;
    std::string out;
    out.reserve(value.size() + 2);
    out.append(1, '"').append(value).append(1, '"');
    return out;
}

bool hls_own_uri(std::string_view uri) {
    static constexpr std::string_view marks = ".-_/";
    // The ".." is refused anywhere, even inside a name such as "a..b".
    if (uri.empty() || uri.front() == '/' || uri.find("..") != std::string_view::npos) return false;
    return std::ranges::all_of(uri, [](unsigned char c) {
        return text::is_ascii_alpha(c) || text::is_ascii_digit(c) ||
               marks.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool protocol_line(std::string_view value) {
    // The length is given because a view built from the bare literal would stop before its NUL.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string one_line(std::string_view value) {
    std::string out(value);
    std::ranges::replace_if(
        out, [](unsigned char c) { return control(c); }, ' ');
    return out;
}

bool argument(std::string_view arg) {
    return arg.find('\0') == std::string_view::npos;
}

}  // namespace jorv::common::wire
