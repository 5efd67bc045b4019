/*
 * Runs http_reason_phrase over a table of codes and compares the exact text: named codes give
 * their phrase, while unnamed, zero, negative and four-digit ones give an empty view rather than
 * an error or a generic phrase.
 */
#include "common/http_status.hpp"

#include <gtest/gtest.h>

#include <string_view>

using jorv::common::http_reason_phrase;

TEST(HttpReasonPhrase, TheRegistrysPhraseElseNone) {
    struct Case {
        int code;
        std::string_view phrase;
    } cases[] = {
        {100, "Continue"},
        {200, "OK"},
        {206, "Partial Content"},
        {404, "Not Found"},
        {416, "Range Not Satisfiable"},
        {500, "Internal Server Error"},
        {511, "Network Authentication Required"},
        // Codes the registry leaves unnamed, and ones no status can have.
        {499, ""},
        {599, ""},
        {0, ""},
        {-1, ""},
        {1000, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http_reason_phrase(c.code), c.phrase) << c.code;
}
