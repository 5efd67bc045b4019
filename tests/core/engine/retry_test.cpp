/*
 * Checks how failed attempts are retried, from the arithmetic of one wait up to whole loops of
 * attempts. Backoff turns a count of failures into a wait, Budget counts the failures and hands
 * out those waits until its retries are spent, and Loop runs an attempt, tells the wait, sleeps
 * and tries again until a success or a Stop. The loop tests give it scripted setbacks and a sleep
 * that returns at once, so a wait of 3600 s costs no time. The last test uses the real sleep with
 * a cancel token.
 */
#include "core/retry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/rt.hpp"

using namespace std::chrono_literals;
using jorv::core::retry::Backoff;
using jorv::core::retry::Budget;
using jorv::core::retry::Loop;
using jorv::core::retry::Rule;
using jorv::core::retry::Setback;
using jorv::core::retry::Stop;
using jorv::core::retry::Wait;
namespace rt = jorv::core::rt;
using jorv::core::Failure;

// Checks the wait for each count of failures, starting with no failures and no wait.
TEST(RetryBackoff, GrowsByItsRuleUpToItsCap) {
    struct Case {
        Backoff backoff;
        std::vector<std::chrono::milliseconds> waits;  // after 0, 1, 2, ... failures
    };
    // The number after the growth is the failure count at which growth stops, and the last value
    // caps the wait. Doubling from 500 ms with 3 gives 500 ms, 1 s, 2 s and stays at 2 s; with 6
    // the sixth wait would be 16 s and is cut to 10 s. Linear from 5 s with 6 stops at 30 s, below
    // its cap of 60 s.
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
    // After 99 failures the wait would be 2^98 seconds, more than 64 bits hold, and the growth
    // limit of 100 has not stepped in yet. The result has to be the cap and not an overflowed
    // number.
    Backoff wide{1s, Backoff::Growth::Doubling, 100, 60s};
    EXPECT_EQ(wide.after(99), 60s);
}

TEST(RetryBudget, GivesAWaitForEachRetryAndNoneAfterTheLast) {
    Budget retry(2, {500ms, Backoff::Growth::Doubling, 6, 10s});
    EXPECT_EQ(retry.failed(), std::optional<std::chrono::nanoseconds>(500ms));
    EXPECT_EQ(retry.failed(), std::optional<std::chrono::nanoseconds>(1s));
    EXPECT_EQ(retry.failures(), 2u);
    // Two retries allow three attempts, so the third failure gets no wait, yet it is still
    // counted.
    EXPECT_EQ(retry.failed(), std::nullopt);
    EXPECT_EQ(retry.failures(), 3u);
    // Progress made since starts the count over, and the waits with it.
    retry.reset();
    EXPECT_EQ(retry.failed(), std::optional<std::chrono::nanoseconds>(500ms));

    // With no retries allowed the very first failure ends the job.
    Budget once(0, {5s, Backoff::Growth::Linear, 6, 60s});
    EXPECT_EQ(once.failed(), std::nullopt);
}

namespace {

// What a loop did: the waits it slept, the statuses it told, and whether each told wait was told over.
struct Seen {
    // Holds the durations handed to the sleep, which for a scaled rule differ from the seconds
    // told in the statuses.
    std::vector<std::chrono::nanoseconds> slept;
    std::vector<std::string> statuses;
    int over = 0;
};

// The segmented engine's rule and the stream engine's, as each gives its own.
const Rule kConnections{
    3, {5s, Backoff::Growth::Linear, 6, 60s}, Rule::Asked::Replaces, 1.0, Rule::Round::Down};
// Doubles where the other rule grows linearly, takes an asked wait only when it is longer, sleeps
// a tenth of the back-off and rounds the told seconds up. A first failure thus sleeps 50 ms and is
// told as 1 s.
const Rule kPieces{
    3, {500ms, Backoff::Growth::Doubling, 6, 10s}, Rule::Asked::Lengthens, 0.1, Rule::Round::Up};

// Runs one Loop to its end on a script: attempts past the end of the list succeed, and waits past
// the end of sleeps are slept through. The result is the loop's own, and seen holds what happened
// on the way.
std::expected<std::monostate, Stop> run_loop(const Rule& rule, std::vector<std::optional<Setback>> attempts,
                                             Seen& seen, std::vector<bool> sleeps = {}) {
    auto runtime = rt::Runtime::create(1, 1);
    auto sleep = [&seen, sleeps, n = std::size_t{0}](std::chrono::nanoseconds d) mutable -> rt::Task<bool> {
        // Recorded before the answer is given, so a wait that is then cancelled is listed too.
        seen.slept.push_back(d);
        bool slept = n < sleeps.size() ? sleeps[n] : true;
        ++n;
        co_return slept;
    };
    // The coroutine reaches its captures through this closure, which must therefore outlive it;
    // block_on below returns after the coroutine is done.
    auto body = [&]() -> rt::Task<std::expected<std::monostate, Stop>> {
        Loop loop(rule, sleep);
        std::size_t n = 0;
        auto attempt = [&]() -> rt::Task<std::expected<std::monostate, Setback>> {
            auto setback = n < attempts.size() ? attempts[n] : std::nullopt;
            ++n;
            if (setback) co_return std::unexpected(*setback);
            co_return std::monostate{};
        };
        jorv::core::retry::Tell tell{
            [&seen](const Wait& w) { seen.statuses.push_back(w.status().english()); },
            [&seen] { ++seen.over; }};
        co_return co_await loop.run(attempt, tell);
    };
    // Blocks until the loop has ended, so seen is complete and the references into this frame stay
    // valid throughout.
    return rt::block_on(*runtime, body());
}

}  // namespace

TEST(RetryLoop, WaitsByTheEnginesRuleAndStopsByTheSetback) {
    using K = Setback::Kind;
    using Nanos = std::chrono::nanoseconds;
    // Builds a setback that may be retried, with the wait a server asked for if there is one.
    auto again = [](std::string why, std::optional<Nanos> asked = std::nullopt) {
        return std::optional<Setback>(Setback{Failure::words(std::move(why)), K::Retryable, asked});
    };
    struct Case {
        const char* name;
        Rule rule;
        std::vector<std::optional<Setback>> attempts;  // none: the attempt succeeds
        std::vector<bool> sleeps;                      // false: cancelled during that wait
        std::vector<Nanos> slept;
        std::vector<std::string> statuses;
        std::optional<Stop::Kind> stop;  // none: the job succeeded
        // Compared, like the reason, just for loops that stop; a success has no Stop to read them
        // from.
        std::uint32_t failures = 0;
        std::string reason;
    };
    // The server's 3600 s is slept in full although the back-off is capped at 60 s. Three retries
    // mean four failures but three waits. A final failure is not added to the count, so one
    // retryable failure before it leaves 1, while a cancelled wait keeps the count and reason of
    // the failure that led to it. In the scaled case an asked 1 s beats the 100 ms back-off, is
    // slept unscaled and told as 1 s / 0.1 = 10 s.
    const std::vector<Case> cases{
        {"a server's wait replaces the back-off",
         kConnections,
         {again("timed out"), again("HTTP 503", 3600s), std::nullopt},
         {},
         {5s, 3600s},
         {"Retrying (1 of 3) in 5 s: timed out", "Retrying (2 of 3) in 3600 s: HTTP 503"}},
        {"no retry left",
         kConnections,
         {again("a"), again("b"), again("c"), again("d")},
         {},
         {5s, 10s, 15s},
         {"Retrying (1 of 3) in 5 s: a", "Retrying (2 of 3) in 10 s: b", "Retrying (3 of 3) in 15 s: c"},
         Stop::Kind::GaveUp,
         4,
         "d"},
        {"a final failure is not retried",
         kConnections,
         {again("a"), Setback{Failure::words("HTTP 404"), K::Final}},
         {},
         {5s},
         {"Retrying (1 of 3) in 5 s: a"},
         Stop::Kind::Final,
         1,
         "HTTP 404"},
        {"a cancelled attempt ends at once",
         kConnections,
         {Setback{Failure(), K::Cancelled}},
         {},
         {},
         {},
         Stop::Kind::Cancelled},
        {"cancelled during the wait",
         kConnections,
         {again("a"), again("b")},
         {true, false},
         {5s, 10s},
         {"Retrying (1 of 3) in 5 s: a", "Retrying (2 of 3) in 10 s: b"},
         Stop::Kind::Cancelled,
         2,
         "b"},
        // Slept on the test's scale, told as at 1 and rounded up; a shorter asked wait does not shorten it.
        {"a scaled rule lengthened by an asked wait",
         kPieces,
         {again("a", 20ms), again("b", 1s), again("c"), std::nullopt},
         {},
         {50ms, 1s, 200ms},
         {"Retrying (1 of 3) in 1 s: a", "Retrying (2 of 3) in 10 s: b", "Retrying (3 of 3) in 2 s: c"}},
    };
    for (const auto& c : cases) {
        Seen seen;
        auto result = run_loop(c.rule, c.attempts, seen, c.sleeps);
        EXPECT_EQ(seen.slept, c.slept) << c.name;
        EXPECT_EQ(seen.statuses, c.statuses) << c.name;
        // Holds for a wait cut short by cancellation as well, so a shown status is not left
        // standing.
        EXPECT_EQ(seen.over, static_cast<int>(c.statuses.size()))
            << c.name << ": every told wait is told over";
        // Has to stop the test on a mismatch, since error() may be read below only when there is
        // no value.
        ASSERT_EQ(result.has_value(), !c.stop) << c.name;
        if (!c.stop) continue;
        EXPECT_EQ(result.error().kind, *c.stop) << c.name;
        EXPECT_EQ(result.error().failures, c.failures) << c.name;
        EXPECT_EQ(result.error().reason.text, c.reason) << c.name;
    }
}

// Calls failed() and reset() directly instead of run(), to place the reset between two failures.
TEST(RetryLoop, ProgressStartsTheCountOver) {
    auto runtime = rt::Runtime::create(1, 1);
    auto body = [&]() -> rt::Task<std::vector<std::uint32_t>> {
        Loop loop(kConnections, [](std::chrono::nanoseconds) -> rt::Task<bool> { co_return true; });
        std::vector<std::uint32_t> attempts;
        jorv::core::retry::Tell tell{[&attempts](const Wait& w) { attempts.push_back(w.attempt); }, {}};
        // The failures "a" and "b" are told as attempts 1 and 2; after the reset "c" is told as 1
        // again.
        for (const char* why : {"a", "b", "reset", "c"}) {
            if (std::string_view(why) == "reset") {
                loop.reset();
                continue;
            }
            Setback setback{Failure::words(why)};
            co_await loop.failed(std::move(setback), tell);
        }
        co_return attempts;
    };
    EXPECT_EQ(rt::block_on(*runtime, body()), (std::vector<std::uint32_t>{1, 2, 1}));
}

TEST(RetryLoop, TheStatusIsOneTextBothEnginesShow) {
    Wait wait{2, 5, 30s, 30s, 30, Failure::words("Could not connect to the server")};
    auto status = wait.status();
    EXPECT_EQ(status.english(), "Retrying (2 of 5) in 30 s: Could not connect to the server");
    // A status is recognised as a retry from the message itself, so other progress texts must not
    // match.
    EXPECT_TRUE(jorv::core::retry::is_status(status));
    EXPECT_FALSE(jorv::core::retry::is_status(jorv::core::say("Connecting...")));
}

TEST(RetryLoop, ItsOwnSleepEndsWhenTheJobIsCancelled) {
    auto runtime = rt::Runtime::create(1, 1);
    rt::CancelToken job;
    // A wait that runs its full length answers true, which is what tells it from a cancelled one.
    EXPECT_TRUE(rt::block_on(*runtime, jorv::core::retry::sleep_or_cancel(1ms, job)));
    // The thread cancels through its own copy of the token, and the wait on the original has to
    // notice.
    auto cancel_later = std::thread([job] {
        std::this_thread::sleep_for(20ms);
        job.cancel();
    });
    // An hour's wait: only the cancellation can end it.
    EXPECT_FALSE(rt::block_on(*runtime, jorv::core::retry::sleep_or_cancel(std::chrono::hours(1), job)));
    cancel_later.join();
    // A token cancelled beforehand ends the wait at once instead of starting the hour.
    EXPECT_FALSE(rt::block_on(*runtime, jorv::core::retry::sleep_or_cancel(std::chrono::hours(1), job)));
}
