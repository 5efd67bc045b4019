// The ready-to-play check's thresholds: the front a file needs, the start margin, the keep-up rule and
// when another duration probe runs.
#include <gtest/gtest.h>

#include "core/play/ready.hpp"

namespace jorv::core::play::ready {
namespace {

TEST(ReadyRules, FrontWithoutDuration) {
    struct Case {
        std::uint64_t size, need;
    };
    for (auto c : {Case{100'000'000, 2'000'000}, Case{1'000'000'000, 8'388'608}, Case{10'000'000, 524'288},
                   Case{300'000, 300'000}, Case{0, 0}})
        EXPECT_EQ(front_needed(c.size), c.need) << c.size;
}

TEST(ReadyRules, StartMargin) {
    EXPECT_EQ(start_margin(600), 6);
    EXPECT_EQ(start_margin(100), 5);
    EXPECT_EQ(start_margin(3600), 20);
}

TEST(ReadyRules, KeepsUp) {
    // 600 s over 600 MB: 1 MB a second of media, a 6 s lead.
    const std::uint64_t size = 600'000'000;
    struct Case {
        std::uint64_t downloaded, speed, front;
        double duration;
        bool ready;
    };
    const Case cases[] = {
        {10'000'000, 1'000'000, 10'000'000, 600, true},  // the rest (590 s) arrives within 594 s
        {10'000'000, 900'000, 10'000'000, 600, false},   // 655 s to come
        {10'000'000, 1'000'000, 5'999'999, 600, false},  // under 6 s playable from the front
        {10'000'000, 0, 10'000'000, 600, false},         // nothing arriving
        {size, 0, 0, 600, true},                         // all there
        {10'000'000, 1'000'000, 10'000'000, 0, false},   // no duration
    };
    for (const auto& c : cases)
        EXPECT_EQ(keeps_up(size, c.downloaded, c.speed, c.front, c.duration), c.ready)
            << c.downloaded << " " << c.speed << " " << c.front;
    EXPECT_FALSE(keeps_up(0, 0, 1, 0, 10));
}

TEST(ReadyRules, ProbeSteps) {
    const std::uint64_t size = 100'000'000;  // size / 500 is below 256 KiB
    EXPECT_FALSE(probe_due(size, 262'143, 0));
    EXPECT_TRUE(probe_due(size, 262'144, 0));
    // After a failed probe at 262,144 the next waits for 3 MiB more.
    EXPECT_FALSE(probe_due(size, 262'144 + 3'145'727, 262'144));
    EXPECT_TRUE(probe_due(size, 262'144 + 3'145'728, 262'144));
    // Past 30 MiB the step is a tenth of the last start.
    EXPECT_FALSE(probe_due(size, 40'000'000 + 3'999'999, 40'000'000));
    EXPECT_TRUE(probe_due(size, 44'000'000, 40'000'000));
    EXPECT_FALSE(probe_due(1'000'000'000, 1'999'999, 0));
}

}  // namespace
}  // namespace jorv::core::play::ready
