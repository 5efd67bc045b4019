#pragma once
// The command-argument readers' checks, shared by the requests' and the settings' tests: every record read
// from text and from a parsed value must give the same record or the same error text.
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace jorv::core::bridge_reading {

namespace json = common::json;

// Reads through both readers, insists they agree, and returns the outcome.
template <class T>
std::expected<T, std::string> read_both(std::string_view text) {
    auto from_text = json::read_bridge_text<T>(text);
    auto parsed = json::parse_free(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    auto from_value = json::read_bridge<T>(*parsed);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (!from_text && !from_value) {
        EXPECT_EQ(from_text.error(), from_value.error()) << text;
    }
    if (from_text && from_value) {
        EXPECT_TRUE(*from_text == *from_value) << text;
    }
    return from_text;
}

template <class T>
std::string error_of(std::string_view text) {
    auto r = read_both<T>(text);
    return r ? std::string("(read)") : r.error();
}

// The record's values in declared order, with `extra` more elements: the array form, too long.
template <class T>
std::string as_array(const T& record, int extra) {
    auto object = json::to_value(record);
    std::string out = "[";
    bool first = true;
    json::apply_fields(
        [&](const auto&... f) {
            ((out += first ? "" : ",", first = false, out += object.at(std::string(f.key)).dump()), ...);
        },
        json::Record<T>::fields);
    for (int i = 0; i < extra; ++i) out += ",null";
    return out + "]";
}

struct ErrorCase {
    std::string_view text;
    std::string_view says;
};

}  // namespace jorv::core::bridge_reading
