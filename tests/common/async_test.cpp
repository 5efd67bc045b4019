// common::race stands in for asio's `||`: every case runs through both and must tell the same story, in the
// same order (who won, what it answered, which failure surfaced, when each side's frame ended).
#include "common/async.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using namespace std::chrono_literals;
using jorv::common::Task;
namespace common = jorv::common;

namespace {

using Log = std::vector<std::string>;

enum class Ends { Answer, Throw, Hang };

struct Side {
    int steps;  // trips through the executor before it ends
    Ends ends;
};

// Marks the end of a side's frame, however it ends: the loser's cleanup.
struct Ended {
    Log& log;
    std::string name;
    ~Ended() { log.push_back(name + " ended"); }
};

template <class T>
T answer_of(const std::string& name) {
    if constexpr (std::is_same_v<T, int>) {
        // The int answer is the length of the name, so left gives 4, right 5 and op 2, and the
        // expected texts show which side answered.
        return static_cast<int>(name.size());
    } else {
        return name + "'s answer";
    }
}

template <class T>
Task<T> act(Side side, std::string name, Log& log) {
    // Declared first, so it is destroyed after the other locals, the timer included, on the
    // return, throw and cancel paths alike.
    Ended ended{log, name};
    auto ex = co_await asio::this_coro::executor;
    // Each post gives the thread back to the io_context, so the step counts of two sides decide
    // which one finishes first.
    for (int i = 0; i < side.steps; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (side.ends == Ends::Hang) {
        // Logged before the wait starts, yet nothing else can run in between on the single thread:
        // once cancel_when_waiting can see this line, the timer wait is already pending and can be
        // cancelled.
        log.push_back(name + " waits");
        asio::steady_timer forever(ex, 1h);
        // Cancelling completes the wait with operation_aborted, which use_awaitable turns into a
        // thrown std::system_error, so a cancelled side ends by exception and gives no answer.
        co_await forever.async_wait(asio::use_awaitable);
    }
    if (side.ends == Ends::Throw) throw std::runtime_error(name + " failed");
    if constexpr (!std::is_void_v<T>) co_return answer_of<T>(name);
}

std::string what(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

template <class V>
std::string describe(const V& v) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            // The index comes first because it alone tells the sides apart when both have the same
            // type; a void side holds std::monostate and gives just the index, as in "won 1".
            std::string out = "won " + std::to_string(v.index());
            if constexpr (std::is_same_v<X, int>) out += ": " + std::to_string(x);
            if constexpr (std::is_same_v<X, std::string>) out += ": " + x;
            return out;
        },
        v);
}

// make is taken by value so that its captures live in this coroutine's frame until the awaited
// task ends, which matters when make is itself a coroutine lambda, as in the Within test.
template <class Make>
Task<void> record(Make make, Log& log, bool& done) {
    // Only multiple_exceptions, thrown when both sides fail, becomes a log line; another exception
    // would leave through co_spawn, where detached drops it, and the log would lack its last line.
    try {
        auto outcome = co_await make(log);
        log.push_back(describe(outcome));
    } catch (const asio::multiple_exceptions& e) {
        log.push_back("both failed, first: " + what(e.first_exception()));
    }
    done = true;
}

// Cancels the task from outside once `waiting` sides sit in their waits.
Task<void> cancel_when_waiting(const Log& log, const bool& done, std::size_t waiting,
                               asio::cancellation_signal& stop) {
    auto ex = co_await asio::this_coro::executor;
    auto waits = [&] {
        return static_cast<std::size_t>(std::count_if(
            log.begin(), log.end(), [](const std::string& s) { return s.ends_with(" waits"); }));
    };
    // Polls by reposting itself, so the sides get their turns between checks; done breaks the loop
    // when the race ends with fewer waits than asked for, which would otherwise spin forever and
    // keep io.run() from returning.
    while (waits() < waiting) {
        if (done) co_return;
        co_await asio::post(ex, asio::use_awaitable);
    }
    // Terminal is the type a coroutine started by co_spawn reacts to by default.
    stop.emit(asio::cancellation_type::terminal);
}

// Runs the race to its end on one thread; with cancel_after, cancels it once that many sides wait.
template <class Make>
Log run(Make make, std::size_t cancel_after = 0) {
    asio::io_context io;
    Log log;
    bool done = false;
    asio::cancellation_signal stop;
    // The slot bound to the completion handler is how stop reaches record and, through it, the
    // race it awaits.
    asio::co_spawn(io, record(make, log, done), asio::bind_cancellation_slot(stop.slot(), asio::detached));
    // Without a canceller, a race in which nobody answers would keep io.run() busy until the
    // one-hour timer fires.
    if (cancel_after > 0)
        asio::co_spawn(io, cancel_when_waiting(log, done, cancel_after, stop), asio::detached);
    io.run();
    return log;
}

template <class A, class B>
Log with_asio(Side left, Side right, std::size_t cancel_after = 0) {
    return run(
        [=](Log& log) {
            using namespace asio::experimental::awaitable_operators;
            return act<A>(left, "left", log) || act<B>(right, "right", log);
        },
        cancel_after);
}

template <class A, class B>
Log with_race(Side left, Side right, std::size_t cancel_after = 0) {
    return run([=](Log& log) { return common::race(act<A>(left, "left", log), act<B>(right, "right", log)); },
               cancel_after);
}

struct Case {
    const char* name;
    Side left;
    Side right;
    const char* outcome;  // the last line, the race's own answer
};

// An outcome gives the winner's position, then its answer: with 6 steps against 2, right ends
// while left still has steps to go, hence "won 1". An empty outcome marks a race that needs an
// outside cancel to end.
const Case kCases[] = {
    {"left answers, right hangs", {0, Ends::Answer}, {0, Ends::Hang}, "won 0: 4"},
    {"right answers, left hangs", {0, Ends::Hang}, {2, Ends::Answer}, "won 1: right's answer"},
    {"left answers first, right still stepping", {1, Ends::Answer}, {5, Ends::Answer}, "won 0: 4"},
    {"right answers first, left still stepping",
     {6, Ends::Answer},
     {2, Ends::Answer},
     "won 1: right's answer"},
    {"both answer at once", {0, Ends::Answer}, {0, Ends::Answer}, "won 0: 4"},
    {"left throws, then right answers", {0, Ends::Throw}, {3, Ends::Answer}, "won 1: right's answer"},
    {"right throws, then left answers", {4, Ends::Answer}, {1, Ends::Throw}, "won 0: 4"},
    {"left throws, right hangs on", {0, Ends::Throw}, {0, Ends::Hang}, ""},
    {"both throw, left first", {1, Ends::Throw}, {3, Ends::Throw}, "both failed, first: left failed"},
    {"both throw, right first", {3, Ends::Throw}, {0, Ends::Throw}, "both failed, first: right failed"},
};

TEST(Race, TellsTheSameStoryAsAsiosOr) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Left throws without waiting, so right alone satisfies the cancel_after of 1; its abort
        // comes second, which leaves left's failure as the first.
        if (std::string(c.outcome).empty()) {
            // A throwing side waits for the other: the race only ends when the hanging one is cancelled.
            Log ours = with_race<int, std::string>(c.left, c.right, 1);
            EXPECT_EQ(ours, (with_asio<int, std::string>(c.left, c.right, 1)));
            ASSERT_FALSE(ours.empty());
            EXPECT_EQ(ours.back(), "both failed, first: left failed");
            continue;
        }
        Log ours = with_race<int, std::string>(c.left, c.right);
        EXPECT_EQ(ours, (with_asio<int, std::string>(c.left, c.right)));
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(ours.back(), c.outcome);
        // Both frames are gone before the race answers: the loser was cancelled and waited for.
        ASSERT_GE(ours.size(), 3u);
        // The range stops before the last line, the outcome, so an end logged after the answer
        // would not be counted.
        EXPECT_EQ(std::count(ours.begin(), ours.end() - 1, "left ended"), 1);
        EXPECT_EQ(std::count(ours.begin(), ours.end() - 1, "right ended"), 1);
    }
}

TEST(Race, VoidAndSameTypedSidesAnswerByPosition) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.outcome).empty() || std::string(c.outcome).starts_with("both")) continue;
        Log both_void = with_race<void, void>(c.left, c.right);
        EXPECT_EQ(both_void, (with_asio<void, void>(c.left, c.right)));
        EXPECT_EQ(both_void.back(), std::string(c.outcome).substr(0, 5));
        Log same_type = with_race<int, int>(c.left, c.right);
        EXPECT_EQ(same_type, (with_asio<int, int>(c.left, c.right)));
        // Character 4 is the winner's position; with int on both sides right answers 5, the length
        // of its name, instead of a string.
        EXPECT_EQ(same_type.back(), c.outcome[4] == '0' ? "won 0: 4" : "won 1: 5");
    }
}

TEST(Race, CancelledFromOutsideEndsBothSidesAndThrowsTheFirstFailure) {
    Log ours = with_race<int, std::string>({0, Ends::Hang}, {1, Ends::Hang}, 2);
    EXPECT_EQ(ours, (with_asio<int, std::string>({0, Ends::Hang}, {1, Ends::Hang}, 2)));
    // Two waits, two ends and the outcome: left waits at once, right after one step, and the
    // cancel comes only when both wait.
    ASSERT_EQ(ours.size(), 5u);
    EXPECT_EQ(ours[2], "left ended");
    EXPECT_EQ(ours[3], "right ended");
    EXPECT_EQ(ours[4], std::string("both failed, first: ") +
                           std::system_error(make_error_code(asio::error::operation_aborted)).what());
}

// A race that is itself the loser of an outer race: its two sides end before the outer one answers.
Task<void> inner_pair(Log& log) {
    // Logged last of the three, since the frame is left only after the inner race has finished
    // with both its sides.
    Ended ended{log, "inner"};
    co_await common::race(act<void>({0, Ends::Hang}, "left", log), act<int>({1, Ends::Hang}, "right", log));
}

TEST(Race, LosingAnOuterRaceCancelsBothInnerSides) {
    auto outer = [](bool ours) {
        // inner_pair returns void, which the variant holds as std::monostate; quick's four steps
        // leave time for both inner sides to reach their waits first.
        return run([ours](Log& log) -> Task<std::variant<std::monostate, int>> {
            if (ours) return common::race(inner_pair(log), act<int>({4, Ends::Answer}, "quick", log));
            using namespace asio::experimental::awaitable_operators;
            return inner_pair(log) || act<int>({4, Ends::Answer}, "quick", log);
        });
    };
    Log ours = outer(true);
    EXPECT_EQ(ours, outer(false));
    EXPECT_EQ(ours, (Log{"left waits", "right waits", "quick ended", "left ended", "right ended",
                         "inner ended", "won 1: 5"}));
}

TEST(Race, ThreeSidesGiveOneFlatVariant) {
    auto three = [](bool ours, Side a, Side b, Side c) {
        return run([=](Log& log) -> Task<std::variant<int, std::monostate, std::string>> {
            if (ours)
                return common::race(act<int>(a, "a", log), act<void>(b, "b", log),
                                    act<std::string>(c, "c", log));
            using namespace asio::experimental::awaitable_operators;
            return act<int>(a, "a", log) || act<void>(b, "b", log) || act<std::string>(c, "c", log);
        });
    };
    // In the last case b's failure does not end the race: a still answers after three steps, with
    // 1 for its one-letter name, and c is cancelled.
    struct {
        Side a, b, c;
        const char* outcome;
    } const cases[] = {
        {{0, Ends::Hang}, {0, Ends::Hang}, {2, Ends::Answer}, "won 2: c's answer"},
        {{0, Ends::Hang}, {1, Ends::Answer}, {0, Ends::Hang}, "won 1"},
        {{3, Ends::Answer}, {0, Ends::Throw}, {0, Ends::Hang}, "won 0: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        Log ours = three(true, c.a, c.b, c.c);
        EXPECT_EQ(ours, three(false, c.a, c.b, c.c));
        EXPECT_EQ(ours.back(), c.outcome);
    }
}

// The answer's type is the one `||` gives, a variant on the left included.
using asio::experimental::awaitable_operators::operator||;
template <class A, class B>
constexpr bool same_shape =
    std::is_same_v<decltype(std::declval<Task<A>>() || std::declval<Task<B>>()),
                   decltype(common::race(std::declval<Task<A>>(), std::declval<Task<B>>()))>;
static_assert(same_shape<void, void>);
static_assert(same_shape<int, void>);
static_assert(same_shape<void, std::string>);
static_assert(same_shape<int, int>);
static_assert(same_shape<std::variant<int, std::string>, void>);
static_assert(same_shape<std::variant<int, std::string>, std::tuple<std::error_code>>);
// Only a variant on the left is flattened; on the right it stays nested as one alternative.
static_assert(same_shape<int, std::variant<int, std::string>>);

TEST(Within, AnswersInTimeOrNothingAfterCancellingTheOperation) {
    struct {
        const char* name;
        Side op;
        std::chrono::nanoseconds limit;
        const char* outcome;
    } const cases[] = {
        {"answers in time", {2, Ends::Answer}, 1h, "answer 2"},
        {"hangs past the limit", {0, Ends::Hang}, 1ms, "none"},
        // A failure loses to the timer's later success, as with `||`: the caller sees the limit pass.
        {"throws before the limit", {1, Ends::Throw}, 1ms, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // record visits a variant, so the lambda wraps its result in one; that adds a final "won
        // 0" after the line pushed here, which is why the checks below count back two.
        Log log = run([op = c.op, limit = c.limit](Log& log) -> Task<std::variant<std::monostate>> {
            // The one-hour limit also shows that an answer in time cancels the timer: left
            // pending, it would keep io.run() going for the hour.
            auto got = co_await common::within(act<int>(op, "op", log), limit);
            log.push_back(got ? "answer " + std::to_string(*got) : "none");
            co_return std::monostate{};
        });
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[log.size() - 2], c.outcome);
        // The operation's frame ended before within answered.
        EXPECT_EQ(std::count(log.begin(), log.end() - 2, "op ended"), 1);
    }
}

}  // namespace
