// The when-done countdown on a fake of its mediator, on a runtime of its own and the test clock: the
// countdown's events, cancelling and replacing it, and the power action after stopping the work.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/manager/clock.hpp"
#include "core/manager/when_done.hpp"
#include "core/rt.hpp"

using namespace jorv::core;
using namespace std::chrono_literals;

namespace {

// Records what the countdown does instead of doing it: events are kept, stops and resumes are
// counted, and a power action is noted and given a prepared answer. Tasks run on a real runtime
// while time moves just when the test advances the clock.
class FakeManager : public WhenDoneCountdown::Mediator {
  public:
    explicit FakeManager(std::shared_ptr<rt::Runtime> runtime) : runtime_(std::move(runtime)) {}

    void emit(CoreEvent event) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        // Notifies after the lock is released, so a woken waiter can take the mutex straight away.
        changed_.notify_all();
    }
    TimeSource& time() override { return clock; }
    void spawn(AsyncOp<void> task) override {
        // Counted before the launch, because the task may finish on another thread before co_spawn
        // returns.
        ++tasks;
        // Runs when the task ends, normally or by an exception, and uses this object, so the fake
        // must outlive its tasks.
        auto done = [this](std::exception_ptr) {
            --tasks;
            changed_.notify_all();
        };
        asio::co_spawn(runtime_->task_executor(), std::move(task), done);
    }
    void stop_work() override { ++stops; }
    void resume_work() override { ++resumes; }
    std::size_t running() override { return 0; }
    const rt::CancelToken& closing() override { return closing_; }
    std::expected<void, std::string> power(WhenDoneAction action, bool force) override {
        std::lock_guard lock(mutex_);
        ran.emplace_back(action, force);
        // An empty answer means success; any other text is returned as the failure.
        if (!answer.empty()) return std::unexpected(answer);
        return {};
    }

    std::vector<CoreEvent> events() {
        // Returns a copy made under the lock, so the caller can walk through it while tasks go on
        // emitting.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<CoreEvent::WhenDoneCountdown> countdowns() {
        std::vector<CoreEvent::WhenDoneCountdown> out;
        for (const auto& e : events()) {
            if (auto* c = e.get<CoreEvent::WhenDoneCountdown>()) out.push_back(*c);
        }
        return out;
    }
    // Moves the clock a second at a time until `done` holds or the tasks ended.
    bool drive(const std::function<bool()>& done) {
        // Gives up after 2000 steps, which is 2000 s on the test clock and about 10 s of real time
        // when no event cuts the waits short.
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            clock.advance(1s);
            // Taken after done() has been asked, since that condition may call events(), which
            // locks the same mutex.
            std::unique_lock lock(mutex_);
            // Gives the tasks a chance to act on this second before the clock moves again; an
            // event ends the wait early.
            changed_.wait_for(lock, 5ms);
        }
        return done();
    }
    bool idle() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return tasks == 0; });
    }

    TestTime clock{1'780'000'000'000};
    std::atomic<int> tasks{0}, stops{0}, resumes{0};
    std::vector<std::pair<WhenDoneAction, bool>> ran;
    std::string answer;

  private:
    std::shared_ptr<rt::Runtime> runtime_;
    rt::CancelToken closing_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CoreEvent> events_;
};

class WhenDoneTest : public ::testing::Test {
  protected:
    WhenDoneTest() {
        auto fake = std::make_unique<FakeManager>(runtime);
        m = fake.get();
        countdown.emplace(std::move(fake));
    }
    // The order matters: cancel, wait for the tasks to end, destroy the countdown together with
    // the fake it owns, and then stop the runtime. A task still running after the reset would use
    // a destroyed fake.
    ~WhenDoneTest() override {
        countdown->cancel();
        m->idle();
        countdown.reset();
        runtime->shutdown();
    }
    // A countdown event without an action is the sign to hide, so this looks for one that carries
    // the given label.
    bool hidden(std::string_view label) {
        for (const auto& c : m->countdowns()) {
            if (c.queue_name == label && !c.action) return true;
        }
        return false;
    }

    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(2, 1);
    FakeManager* m = nullptr;
    std::optional<WhenDoneCountdown> countdown;
};

TEST_F(WhenDoneTest, ExitCountsDownEverySecondThenQuits) {
    // Beginning with no action must emit nothing; an event from it would upset the exact count
    // below.
    countdown->begin(WhenDoneAction::None, false, "nothing");
    countdown->begin(WhenDoneAction::Exit, false, "Main");
    auto quit = [&] {
        for (const auto& e : m->events()) {
            if (e.is<CoreEvent::Quit>()) return true;
        }
        return false;
    };
    ASSERT_TRUE(m->drive(quit));
    auto cs = m->countdowns();
    // The seconds from 35 down to 0 make 36 events, and the one that hides the countdown makes 37.
    ASSERT_EQ(cs.size(), 37u);
    for (std::uint32_t i = 0; i <= 35; ++i) {
        EXPECT_EQ(cs[i].seconds_left, 35 - i);
        EXPECT_EQ(cs[i].action, WhenDoneAction::Exit);
        EXPECT_EQ(cs[i].queue_name, "Main");
    }
    EXPECT_FALSE(cs[36].action);
    // Exit just asks the program to quit: the work is not stopped through the mediator and no
    // power action runs.
    EXPECT_EQ(m->stops, 0);
    EXPECT_TRUE(m->ran.empty());
}

TEST_F(WhenDoneTest, ANewCountdownReplacesTheOldAndCancelHidesIt) {
    countdown->begin(WhenDoneAction::Sleep, false, "First");
    // Three events mean the first countdown is under way, at 35, 34 and 33 seconds, when the
    // second replaces it.
    ASSERT_TRUE(m->drive([&] { return m->countdowns().size() >= 3; }));
    countdown->begin(WhenDoneAction::Sleep, true, "Second");
    ASSERT_TRUE(m->drive([&] { return hidden("First"); }));
    countdown->cancel();
    // Cancelling takes effect in the task, so its end is awaited before looking for the hiding
    // event.
    ASSERT_TRUE(m->idle());
    EXPECT_TRUE(hidden("Second"));
    EXPECT_EQ(m->stops, 0);
    EXPECT_TRUE(m->ran.empty());
}

TEST_F(WhenDoneTest, PowerActionsStopTheWorkAndAFailureGivesItBack) {
    struct Case {
        WhenDoneAction action;
        std::string answer;
        int resumes;  // work allowed again afterwards
    };
    // After a successful shutdown there is nothing to resume; after sleep the work goes on, and a
    // failed action gives it back too.
    const Case cases[] = {
        {WhenDoneAction::Shutdown, "", 0},
        {WhenDoneAction::Sleep, "", 1},
        {WhenDoneAction::Hibernate, "boom", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        m->answer = c.answer;
        // The counters run on through all the cases, so the resumes are compared with their value
        // before this one, while the stops must equal the number of cases so far.
        const int resumes = m->resumes;
        countdown->begin(c.action, true, "Queue");
        ASSERT_TRUE(m->drive([&] { return m->ran.size() == static_cast<std::size_t>(n + 1); }));
        // The power action is noted before the task has finished, so the resume that may follow is
        // counted after the task's end.
        ASSERT_TRUE(m->idle());
        ++n;
        EXPECT_EQ(m->ran.back(), std::pair(c.action, true));
        EXPECT_EQ(m->stops, n);
        EXPECT_EQ(m->resumes - resumes, c.resumes);
    }
    auto events = m->events();
    // The failing case comes last in the table, so its message must be the very last event.
    auto* last = events.back().get<CoreEvent::Toast>();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->level, "error");
    EXPECT_EQ(last->message, "Could not perform the action: boom");
}

}  // namespace
