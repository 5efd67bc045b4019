#include "core/engine/retry.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using jorv::core::retry::Backoff;
using jorv::core::retry::Driver;

TEST(RetryBackoff, GrowsByItsRuleUpToItsCap) {
    struct Case {
        Backoff backoff;
        std::vector<std::chrono::milliseconds> waits;  // after 0, 1, 2, ... failures
    };
    const std::vector<Case> cases{
        {{500ms, Backoff::Growth::Doubling, 6, 10s}, {0ms, 500ms, 1s, 2s, 4s, 8s, 10s, 10s, 10s}},
        {{500ms, Backoff::Growth::Doubling, 3, 10s}, {0ms, 500ms, 1s, 2s, 2s}},
        {{5s, Backoff::Growth::Linear, 6, 60s}, {0ms, 5s, 10s, 15s, 20s, 25s, 30s, 30s}},
        {{15s, Backoff::Growth::Linear, 6, 60s}, {0ms, 15s, 30s, 45s, 60s, 60s}},
        {{0s, Backoff::Growth::Linear, 6, 60s}, {0ms, 0ms, 0ms}},
        // A first wait past the cap, and a growth whose product would not fit: both stop at the cap.
        {{std::chrono::hours(1000), Backoff::Growth::Linear, 6, 60s}, {0ms, 60s, 60s}},
        {{1s, Backoff::Growth::Doubling, 100, 60s}, {0ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (std::uint32_t n = 0; n < cases[c].waits.size(); ++n)
            EXPECT_EQ(cases[c].backoff.after(n), cases[c].waits[n]) << "case " << c << ", failures " << n;
    }
    Backoff wide{1s, Backoff::Growth::Doubling, 100, 60s};
    EXPECT_EQ(wide.after(99), 60s);
}

TEST(RetryDriver, GivesAWaitForEachRetryAndNoneAfterTheLast) {
    Driver retry(2, {500ms, Backoff::Growth::Doubling, 6, 10s});
    EXPECT_EQ(retry.failed(), std::optional<std::chrono::nanoseconds>(500ms));
    EXPECT_EQ(retry.failed(), std::optional<std::chrono::nanoseconds>(1s));
    EXPECT_EQ(retry.failures(), 2u);
    EXPECT_EQ(retry.failed(), std::nullopt);
    EXPECT_EQ(retry.failures(), 3u);
    // Progress made since starts the count over, and the waits with it.
    retry.reset();
    EXPECT_EQ(retry.failed(), std::optional<std::chrono::nanoseconds>(500ms));

    Driver once(0, {5s, Backoff::Growth::Linear, 6, 60s});
    EXPECT_EQ(once.failed(), std::nullopt);
}
