// The engine's once-a-second chores on a fake of their mediator and the test clock: the order of one
// round, the hourly copy of the store, and the ticks running until the engine closes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/manager/housekeeping.hpp"
#include "core/rt.hpp"

using namespace jorv::core;
using namespace std::chrono_literals;

namespace {

// Stands in for the engine by writing down the name of each chore instead of doing it. The mutex
// is needed because a spawned loop notes chores on a runtime thread while the test reads them from
// its own.
class FakeManager : public Housekeeping::Mediator {
  public:
    // The runtime may stay null as long as the test calls tick() directly, since only spawn()
    // dereferences it.
    explicit FakeManager(std::shared_ptr<rt::Runtime> runtime = nullptr) : runtime_(std::move(runtime)) {}

    TimeSource& time() override { return clock; }
    const rt::CancelToken& closing() override { return closing_token; }
    void spawn(AsyncOp<void> task) override {
        // The exception is dropped, so a task that fails also counts as ended. A promise takes one
        // value, so one fake can see only one spawned task finish.
        auto done = [this](std::exception_ptr) { ended.set_value(); };
        asio::co_spawn(runtime_->task_executor(), std::move(task), done);
    }
    void queue_tick() override { note("schedules"); }
    void pump_queues() override { note("pump"); }
    void prune_pending() override { note("prune"); }
    void ready_tick() override { note("ready"); }
    void back_up() override { note("backup"); }

    // Hands over the list and leaves it empty, so each call returns just the chores noted since
    // the last one.
    std::vector<std::string> done() {
        std::lock_guard lock(mutex_);
        return std::exchange(done_, {});
    }
    int rounds() {
        std::lock_guard lock(mutex_);
        return rounds_;
    }

    TestTime clock{1'780'000'000'000};
    rt::CancelToken closing_token;
    std::promise<void> ended;

  private:
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        // The schedules come first in a round, so this counts rounds begun, not rounds completed.
        if (what == "schedules") ++rounds_;
        done_.push_back(std::move(what));
    }

    std::shared_ptr<rt::Runtime> runtime_;
    std::mutex mutex_;
    std::vector<std::string> done_;
    int rounds_ = 0;
};

}  // namespace

TEST(Housekeeping, EachRoundDoesTheChoresInOrderAndCopiesTheStoreOnceAnHour) {
    struct Step {
        const char* what;
        std::chrono::milliseconds advance;
        bool backup;
    };
    // Each advance adds to the one before: the clock stands at 3590 s, then 3610 s, where the
    // first copy is due. The next hour runs from that copy, so 7199 s is 3589 s after it and too
    // early, while 7219 s is 3609 s after it.
    const Step steps[] = {
        {"the first round", 0ms, false},
        {"a second later", 1s, false},
        {"not quite an hour after the start", 3589s, false},
        {"past the hour", 20s, true},
        {"right after the copy", 1s, false},
        {"not quite an hour after the copy", 3588s, false},
        {"past that hour", 20s, true},
    };
    auto owned = std::make_unique<FakeManager>();
    // Moving the unique_ptr leaves the object where it is, so this reference holds while `chores`
    // keeps the fake alive.
    auto& fake = *owned;
    Housekeeping chores(std::move(owned));
    for (const auto& s : steps) {
        fake.clock.advance(s.advance);
        chores.tick();
        std::vector<std::string> expected{"schedules", "pump", "prune", "ready"};
        if (s.backup) expected.emplace_back("backup");
        EXPECT_EQ(fake.done(), expected) << s.what;
    }
}

TEST(Housekeeping, TicksEverySecondUntilTheEngineCloses) {
    auto runtime = rt::Runtime::create(1, 1);
    auto owned = std::make_unique<FakeManager>(runtime);
    auto& fake = *owned;
    auto ended = fake.ended.get_future();
    Housekeeping chores(std::move(owned));
    chores.start();
    // Each move of the clock past a second lets one more round run.
    for (int want = 1; want <= 3; ++want) {
        // Polls in real time, for about 5 s at the least before giving up, because the round runs
        // on another thread.
        for (int i = 0; i < 2500 && fake.rounds() < want; ++i) std::this_thread::sleep_for(2ms);
        EXPECT_GE(fake.rounds(), want);
        fake.clock.advance(1001ms);
    }
    fake.closing_token.cancel();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    // No round after the close, however far the clock moves.
    auto last = fake.rounds();
    fake.clock.advance(10s);
    // Gives a stray round real time to show up before the count is compared.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fake.rounds(), last);
}
