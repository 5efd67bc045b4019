/*
 * Scans raw text for bracket depth before the parser sees it, so an over-nested line becomes a
 * discarded value and no tree is built.
 */
#include "common/json_nesting.hpp"

namespace jorv::common::json {

bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The escaped byte is passed over too; otherwise the quote in `\"` would end the
            // string and brackets after it would be counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

nlohmann::json parse_line(std::string_view text, std::size_t limit) {
    if (!nesting_within(text, limit)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace jorv::common::json
