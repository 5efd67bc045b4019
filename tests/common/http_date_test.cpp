#include "common/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using jorv::common::parse_http_date;

TEST(HttpDate, Cases) {
    struct Case {
        std::string in;
        std::optional<std::int64_t> secs;
    } cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
        {"21 Oct 2015 07:28:00 +0000", 1445412480},
        {"Wed, 21 oct 2015 09:28:00 +0200", 1445412480},
        {"Wed, 21 Oct 2015 02:28:00 EST", 1445412480},
        {"Wed,21 Oct 2015 07:28 UT", 1445412480},
        {"Wed, 21 Oct 15 07:28:00 GMT", 1445412480},
        {"1 Jan 1970 00:00:00 Z", 0},
        {"Thu, 29 Feb 2024 23:59:59 -0000", 1709251199},
        {" \u00A0Wed, 21 Oct 2015 07:28:00 GMT\t", 1445412480},
        // The obsolete forms HTTP recipients must accept.
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Wed Oct 21 07:28:00 2015", 1445412480},
        {"Thu, 21 Oct 2015 07:28:00 GMT", std::nullopt},   // wrong weekday
        {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // wrong weekday
        {"Mon Nov  6 08:49:37 1994", std::nullopt},        // wrong weekday
        {"Sunday Nov  6 08:49:37 1994", std::nullopt},     // asctime has short weekdays
        {"Sun Nov  6 08:49:37 94", std::nullopt},
        {"Sunday, 06-Nov 94 08:49:37 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00", std::nullopt},  // no zone
        {"Sun, 29 Feb 2015 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT trailing", std::nullopt},
        {"2015-10-21T07:28:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_http_date(c.in);
        std::optional<std::int64_t> secs;
        if (got) secs = got->time_since_epoch().count();
        EXPECT_EQ(secs, c.secs) << c.in;
    }
}

// Dates from year 0 to 9999 all count from now in whole seconds: none wraps around the clock's range.
TEST(RetryAfter, DatesOfEveryYearCountFromNow) {
    using namespace std::chrono;
    auto now = sys_days(year(2024) / 3 / 1) + hours(12) + milliseconds(500);
    struct Case {
        const char* in;
        std::uint64_t secs;
    } cases[] = {
        {"Fri, 01 Mar 2024 12:00:10 GMT", 9},  // 9.5 s left: the whole seconds
        {"Fri, 01 Mar 2024 12:00:00 GMT", 0},
        {"Mon, 01 Jan 0418 00:00:00 GMT", 0},
        {"Sat, 01 Jan 0000 00:00:00 GMT", 0},
        {"Tue, 21 Sep 1677 00:12:44 GMT", 0},  // just before the nanosecond clock's first instant
        {"Sat, 12 Apr 2262 00:00:00 GMT", 7514078399},
        {"Mon, 01 Jan 418 00:00:00 GMT", 9272491199},  // a three-digit year is counted from 1900
        {"Fri, 31 Dec 9999 23:59:59 GMT", 251693006398},
    };
    for (const auto& c : cases) EXPECT_EQ(jorv::common::retry_after(c.in, now), c.secs) << c.in;
}
