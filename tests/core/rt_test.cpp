#include "core/rt.hpp"
#include "common/awaitable_operators.hpp"
#include "core/rt_locked.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace jorv::core;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine to completion on the runtime and hands its result to the test thread.
template <class T>
T run_on(const std::shared_ptr<rt::Runtime>& r, rt::Task<T> task) {
    return rt::block_on(*r, std::move(task));
}

}  // namespace

TEST(Runtime, SpawnFromPlainThreadAfterInitAndFromWorkerBefore) {
    auto r = rt::Runtime::create(2, 2);
    // On a worker, spawn uses that worker's runtime even before init.
    int v = run_on(r, []() -> rt::Task<int> {
        auto h = rt::spawn([]() -> rt::Task<int> { co_return 7; }());
        co_return co_await h.join();
    }());
    EXPECT_EQ(v, 7);

    // init from inside the runtime stores the handle; a plain thread can then spawn.
    run_on(r, []() -> rt::Task<int> {
        rt::init();
        co_return 0;
    }());
    ASSERT_EQ(rt::handle(), r);
    EXPECT_EQ(rt::current(), nullptr);
    std::promise<bool> on_runtime;
    std::thread([&] {
        // Coroutine lambdas must not capture: the frame outlives the lambda object.
        rt::spawn([](std::promise<bool>* p) -> rt::Task<void> {
            p->set_value(rt::current() == rt::handle());
            co_return;
        }(&on_runtime));  // handle dropped at once: the task keeps running
    }).join();
    EXPECT_TRUE(on_runtime.get_future().get());

    // A second init from another runtime leaves the first handle in place.
    auto other = rt::Runtime::create(1, 1);
    run_on(other, []() -> rt::Task<int> {
        rt::init();
        co_return 0;
    }());
    EXPECT_EQ(rt::handle(), r);
    other->shutdown();
}

TEST(Runtime, BlockingRunsOffTheWorkersAndResumes) {
    auto r = rt::Runtime::create(1, 1);
    auto [same_thread, value] = run_on(r, []() -> rt::Task<std::pair<bool, int>> {
        auto worker = std::this_thread::get_id();
        // Closures are named before co_await: g++ 12 destroys closure temporaries there twice.
        auto which_thread = [] { return std::this_thread::get_id(); };
        auto pool_thread = co_await rt::blocking(std::move(which_thread));
        auto keep = std::make_shared<int>(41);
        auto add = [keep] { return *keep + 1; };
        int v = co_await rt::blocking(std::move(add));
        EXPECT_EQ(keep.use_count(), 1);
        co_return std::pair{pool_thread == worker, v};
    }());
    EXPECT_FALSE(same_thread);
    EXPECT_EQ(value, 42);

    bool threw = run_on(r, []() -> rt::Task<bool> {
        try {
            auto fail = [] { throw std::runtime_error("disk"); };
            co_await rt::blocking(std::move(fail));
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(threw);
}

// The loser of `||` never sees a value the work has not made: its wait ends in the cancellation.
TEST(Runtime, BlockingAbandonedAsTheLoserOfARaceThrowsTheCancellation) {
    auto r = rt::Runtime::create(1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> finished;
    std::string seen = run_on(
        r, [](std::shared_future<void> released, std::promise<void>* finished) -> rt::Task<std::string> {
            using namespace jorv::common::awaitable_operators;
            std::string seen = "returned";
            auto slow = [released, finished] {
                released.wait();
                finished->set_value();
                return std::string(64, 'x');
            };
            auto loser = [](decltype(slow) work, std::string* seen) -> rt::Task<void> {
                try {
                    auto value = co_await rt::blocking(std::move(work));
                    *seen = "returned " + std::to_string(value.size()) + " bytes";
                } catch (const std::system_error& e) {
                    *seen = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
                }
            };
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            co_await (timer.async_wait(asio::use_awaitable) || loser(std::move(slow), &seen));
            co_return seen;
        }(released, &finished));
    release.set_value();
    // The abandoned work still runs to its end, and its result is let go without harm.
    finished.get_future().wait();
    r->shutdown();
    EXPECT_EQ(seen, "aborted");
}

TEST(CancelToken, ParentCancelsChildrenNotTheReverse) {
    rt::CancelToken download;
    auto run = download.child();
    auto conn1 = run.child();
    auto conn2 = run.child();

    conn1.cancel();
    EXPECT_TRUE(conn1.cancelled());
    EXPECT_FALSE(conn2.cancelled());
    EXPECT_FALSE(run.cancelled());
    EXPECT_FALSE(download.cancelled());

    int fired = 0;
    auto reg = conn2.on_cancel([&] { ++fired; });
    download.cancel();
    download.cancel();
    EXPECT_TRUE(run.cancelled());
    EXPECT_TRUE(conn2.cancelled());
    EXPECT_EQ(fired, 1);

    // A child of a cancelled node starts cancelled; a late callback runs at once.
    auto late = run.child();
    EXPECT_TRUE(late.cancelled());
    int late_fired = 0;
    auto reg2 = late.on_cancel([&] { ++late_fired; });
    EXPECT_EQ(late_fired, 1);
}

TEST(CancelToken, DroppedRegistrationNeverFires) {
    rt::CancelToken t;
    int fired = 0;
    {
        auto reg = t.on_cancel([&] { ++fired; });
    }
    t.cancel();
    EXPECT_EQ(fired, 0);
}

TEST(CancelToken, WaitEndsOnCancelAndAsLoserOfARace) {
    auto r = rt::Runtime::create(2, 1);
    rt::CancelToken t;
    std::thread canceller([t] {
        std::this_thread::sleep_for(50ms);
        t.cancel();
    });
    bool done = run_on(r, [](rt::CancelToken t) -> rt::Task<bool> {
        co_await t.wait();
        co_return t.cancelled();
    }(t));
    canceller.join();
    EXPECT_TRUE(done);

    // As the loser of `op || wait()` the wait is abandoned cleanly and the op's result wins.
    rt::CancelToken never;
    int which = run_on(r, [](rt::CancelToken never) -> rt::Task<int> {
        using namespace jorv::common::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto res = co_await (timer.async_wait(asio::use_awaitable) || never.wait());
        co_return static_cast<int>(res.index());
    }(never));
    EXPECT_EQ(which, 0);
    EXPECT_FALSE(never.cancelled());
    r->shutdown();
}

TEST(Signal, RingsAreKeptMergedAndNeverLost) {
    auto r = rt::Runtime::create(2, 1);
    rt::Signal bell(r->executor());
    // Rung before anyone waits: the ring is kept; rung twice: the rings merge into one.
    bell.notify();
    bell.notify();
    EXPECT_TRUE(run_on(r, [](rt::Signal& b) -> rt::Task<bool> { co_return co_await b.wait(); }(bell)));
    int which = run_on(r, [](rt::Signal& b) -> rt::Task<int> {
        using namespace jorv::common::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
        auto res = co_await (timer.async_wait(asio::use_awaitable) || b.wait());
        co_return static_cast<int>(res.index());
    }(bell));
    EXPECT_EQ(which, 0) << "the second ring merged into the first";

    // That wait was given up; a ring that comes before the next wait starts is still kept.
    bell.notify();
    auto kept = run_on(r, [](rt::Signal& b) -> rt::Task<std::optional<bool>> {
        co_return co_await jorv::common::within(b.wait(), 10s);
    }(bell));
    EXPECT_EQ(kept, std::optional<bool>(true)) << "the ring after a given-up wait was lost";

    // Rung from another thread while the waiter sleeps.
    std::thread ringer([&bell] {
        std::this_thread::sleep_for(30ms);
        bell.notify();
    });
    EXPECT_TRUE(run_on(r, [](rt::Signal& b) -> rt::Task<bool> { co_return co_await b.wait(); }(bell)));
    ringer.join();
    r->shutdown();
}

// A wait still pending when its runtime ends is dropped with the runtime's other pending work: the
// waiting task, and what it holds, are let go.
TEST(Signal, AWaitPendingWhenTheRuntimeEndsIsLetGo) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> seen = held;
    std::atomic<bool> waiting{false};
    {
        auto r = rt::Runtime::create(2, 1);
        auto bell = std::make_shared<rt::Signal>(r->executor());
        auto done = rt::launch(*r,
                               [](std::shared_ptr<rt::Signal> b, std::shared_ptr<int> keep,
                                  std::atomic<bool>& waiting) -> rt::Task<void> {
                                   waiting = true;
                                   co_await b->wait();
                                   (void)keep;
                               }(bell, std::move(held), waiting));
        bell.reset();
        while (!waiting) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(seen.expired());
        r->shutdown();
    }
    EXPECT_TRUE(seen.expired()) << "the waiting task outlived its runtime";
}

// Both sides of `a || b` finishing at the same moment: each task's pieces must never run on two
// workers at once (the loser's cancellation would race its own completion and crash).
TEST(Runtime, RacesWhoseSidesFinishTogetherOnDifferentWorkers) {
    auto r = rt::Runtime::create(4, 1);
    constexpr int tasks = 400;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<rt::Signal>> bells;
        std::vector<rt::CancelToken> stops(tasks);
        std::vector<std::future<void>> done;
        std::atomic<int> waiting = 0;
        for (int i = 0; i < tasks; ++i) {
            bells.push_back(std::make_unique<rt::Signal>(r->executor()));
            done.push_back(rt::launch(
                *r, [](rt::Signal& bell, rt::CancelToken stop, std::atomic<int>& waiting) -> rt::Task<void> {
                    using namespace jorv::common::awaitable_operators;
                    ++waiting;
                    co_await (bell.wait() || stop.wait());
                }(*bells.back(), stops[i], waiting)));
        }
        while (waiting < tasks) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(5ms);
        std::thread ringer([&] {
            for (auto& b : bells) b->notify();
        });
        std::thread stopper([&] {
            for (auto& s : stops) s.cancel();
        });
        ringer.join();
        stopper.join();
        for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    }
    r->shutdown();
}

TEST(Runtime, LaunchAndBlockOnHandBackResultsAndExceptions) {
    auto r = rt::Runtime::create(2, 1);
    EXPECT_EQ(rt::block_on(*r, []() -> rt::Task<int> { co_return 41 + 1; }()), 42);
    auto fut = rt::launch(*r, []() -> rt::Task<void> {
        throw std::runtime_error("disk on fire");
        co_return;
    }());
    try {
        fut.get();
        ADD_FAILURE() << "the exception was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk on fire");
    }
    EXPECT_EQ(rt::describe(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
    EXPECT_EQ(rt::describe(std::make_exception_ptr(17)), "unknown failure");
    EXPECT_EQ(rt::describe(nullptr), "unknown failure");
    r->shutdown();
}

TEST(Locked, ValueIsReachedOnlyUnderItsLock) {
    rt::Locked<std::vector<int>> values;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&values] {
            for (int i = 0; i < 10000; ++i) {
                if (i % 2)
                    values.lock()->push_back(i);
                else
                    values.with([i](std::vector<int>& v) { v.push_back(i); });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(values.copy().size(), 40000u);
    const auto& read_only = values;
    EXPECT_EQ(read_only.with([](const std::vector<int>& v) { return v.size(); }), 40000u);
    EXPECT_EQ(read_only.lock()->size(), 40000u);
}
