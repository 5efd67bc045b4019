#include "core/engine/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/rt.hpp"

using namespace jorv::core;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
std::atomic<Clock::rep> g_ticks{0};
Instant fake_now() {
    return Instant(Clock::duration(g_ticks.load()));
}
void set_time(Clock::duration d) {
    g_ticks = d.count();
}
void advance(Clock::duration d) {
    g_ticks += d.count();
}

class LimiterTest : public ::testing::Test {
  protected:
    void SetUp() override { set_time(1000s); }
};

template <class T>
std::chrono::duration<double> secs(T d) {
    return std::chrono::duration<double>(d);
}

}  // namespace

TEST_F(LimiterTest, DebtAddsUpAndCreditIsCapped) {
    Limiter unlimited(0, &fake_now);
    EXPECT_EQ(unlimited.debit(1'000'000'000), Clock::duration::zero());

    Limiter l(102'400, &fake_now);
    EXPECT_DOUBLE_EQ(secs(l.debit(102'400)).count(), 1.0);
    EXPECT_DOUBLE_EQ(secs(l.debit(102'400)).count(), 2.0);  // the debts of all callers add up
    advance(2s);
    EXPECT_EQ(l.debit(0), Clock::duration::zero());  // paid off exactly

    // A long idle period leaves at most a quarter second of rate...
    advance(3600s);
    EXPECT_EQ(l.debit(25'600), Clock::duration::zero());
    EXPECT_GT(l.debit(1), Clock::duration::zero());

    // ...and at least 16 KiB for slow rates.
    Limiter slow(1000, &fake_now);
    advance(3600s);
    EXPECT_EQ(slow.debit(16'384), Clock::duration::zero());
    EXPECT_DOUBLE_EQ(secs(slow.debit(1000)).count(), 1.0);

    // A clock that goes back counts as no time passed.
    Limiter back(1000, &fake_now);
    advance(-10s);
    EXPECT_DOUBLE_EQ(secs(back.debit(500)).count(), 0.5);
}

TEST_F(LimiterTest, NewRateEmptiesTheBucket) {
    Limiter l(1000, &fake_now);
    l.debit(10'000);  // 10 s of debt
    auto gen = l.generation();
    l.set_rate(2000);
    EXPECT_EQ(l.generation(), gen + 1);
    EXPECT_DOUBLE_EQ(secs(l.debit(1000)).count(), 0.5);  // the old debt is gone
    l.set_rate(2000);                                    // the same rate changes nothing
    EXPECT_EQ(l.generation(), gen + 1);
    EXPECT_GT(l.debit(1000), Clock::duration::zero());
}

TEST_F(LimiterTest, WaitEndsAtTheDeadlineOrOnARateChange) {
    auto runtime = rt::Runtime::create(2, 1);
    auto start_wait = [&](Limiter& l, std::uint64_t n) { return rt::launch(*runtime, l.wait(n)); };

    // No limit: the wait is over at once and the clock is not asked to move.
    Limiter none(0, &fake_now);
    start_wait(none, 1 << 30).get();

    // Until the waiting task has taken its credit, the bucket is not in debt.
    auto until_in_debt = [](Limiter& l) {
        while (l.debit(0) == Clock::duration::zero()) std::this_thread::sleep_for(1ms);
    };

    // The frozen clock never reaches the 10 s deadline: only the rate change can end this wait.
    Limiter l(1024, &fake_now);
    auto waiting = start_wait(l, 10 * 1024);
    until_in_debt(l);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    l.set_rate(4096);
    waiting.get();

    // With the clock moved past the deadline, the next step of at most a second ends it.
    Limiter m(1024, &fake_now);
    auto second = start_wait(m, 2048);
    until_in_debt(m);
    advance(3s);
    second.get();
    runtime->shutdown();
}

TEST(SpeedMeter, RatesOverWindows) {
    Instant t0{};
    SpeedMeter m(3s, 20s);
    EXPECT_EQ(m.rate(3s), 0u);  // no samples
    m.add(0, t0);
    m.add(100, t0 + 100ms);
    EXPECT_EQ(m.rate(3s), 0u);  // less than 0.2 s apart
    m.add(2'000'000, t0 + 2s);
    EXPECT_EQ(m.rate(3s), 1'000'000u);
    m.add(2'000'000, t0 + 4s);
    EXPECT_EQ(m.rate(3s), 0u);         // the window starts at the sample at 2 s: nothing since
    EXPECT_EQ(m.rate(20s), 500'000u);  // 2,000,000 over 4 s
    m.add(1'000, t0 + 5s);             // a count that shrinks gives 0, never a huge number
    EXPECT_EQ(m.rate(3s), 0u);
}

TEST(SpeedMeter, KeepsTwentyOneSecondsAndAtLeastTwoSamples) {
    Instant t0{};
    SpeedMeter m(3s, 20s);
    for (int i = 0; i <= 30; ++i) m.add(static_cast<std::uint64_t>(i) * 1000, t0 + std::chrono::seconds(i));
    EXPECT_EQ(m.samples(), 22u);  // 9 s .. 30 s: the oldest is at most 21 s old
    EXPECT_EQ(m.rate(20s), 1000u);

    SpeedMeter sparse(3s, 20s);
    sparse.add(0, t0);
    sparse.add(10, t0 + 100s);
    sparse.add(20, t0 + 200s);
    EXPECT_EQ(sparse.samples(), 2u);
}
