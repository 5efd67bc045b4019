// Batch patterns as a table: every error text in its order of testing, and the expansions.
#include <gtest/gtest.h>

#include "core/adds/batch.hpp"

using jorv::core::BatchRequest;
using jorv::core::batch::expand;

namespace {

struct Case {
    BatchRequest req;
    std::vector<std::string> want;  // empty: an error is wanted
    std::string error;
};

TEST(Batch, ErrorsAndExpansions) {
    const std::string p = "https://h.test/b*.bin";
    const Case cases[] = {
        {{"https://h.test/none", "numbers", "1", "2", 0}, {}, "the address must contain a * wildcard"},
        {{"https://h.test/*/*", "numbers", "x", "", 0}, {}, "use only one * wildcard"},
        {{p, "letters", "  ", "b", 0}, {}, "enter a start letter"},
        {{p, "letters", "a", "", 0}, {}, "enter an end letter"},
        {{p, "letters", "1", "5", 0}, {}, "letters must be a\u2013z or A\u2013Z"},
        {{p, "numbers", "-1", "5", 0}, {}, "the start must be a number"},
        {{p, "numbers", "+", "5", 0}, {}, "the start must be a number"},
        {{p, "numbers", "1", "5x", 0}, {}, "the end must be a number"},
        {{p, "numbers", "1", "18446744073709551616", 0}, {}, "the end must be a number"},
        {{p, "numbers", "0", "1000", 0}, {}, "at most 1000 files per batch"},
        {{p, "numbers", "1", "3", 2},
         {"https://h.test/b01.bin", "https://h.test/b02.bin", "https://h.test/b03.bin"},
         ""},
        {{"*", "numbers", "10", "8", 0}, {"8", "9", "10"}, ""},
        {{"*", "numbers", "98", "101", 3}, {"098", "099", "100", "101"}, ""},
        {{"*", "numbers", " 007 ", "+8", 0}, {"7", "8"}, ""},
        {{"*", "numbers", "5", "5", 50}, {"00000000000000000005"}, ""},
        {{"*", "numbers", "18446744073709551615", "18446744073709551615", 0}, {"18446744073709551615"}, ""},
        {{"*", "letters", "ab", "c", 0}, {"a", "b", "c"}, ""},
        {{"*", "letters", "Z", "a", 0}, {"Z", "[", "\\", "]", "^", "_", "`", "a"}, ""},
        {{"*", "numbers", "1", "5", 0}, {"1", "2", "3", "4", "5"}, ""},
        {{"https://h.test/x?page=*#top", "numbers", "1", "1", 0}, {"https://h.test/x?page=1#top"}, ""},
    };
    for (const auto& c : cases) {
        auto got = expand(c.req);
        SCOPED_TRACE(c.req.pattern + " " + c.req.from + ".." + c.req.to);
        if (c.want.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.want);
        }
    }
    auto all = expand({"*", "numbers", "0", "999", 0});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1000u);
    EXPECT_EQ(all->back(), "999");
    auto letters = expand({"*", "letters", "z", "a", 0});
    ASSERT_TRUE(letters);
    EXPECT_EQ(letters->size(), 26u);
    EXPECT_EQ(letters->front(), "a");
}

}  // namespace
