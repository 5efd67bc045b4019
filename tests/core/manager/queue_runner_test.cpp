// The queue runner on a fake of its mediator: the pump's limit and queued items, a queue's finish and
// its when-done action, the data quota, the service lock and the scheduled start.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/manager/queue_runner.hpp"
#include "core/manager/records.hpp"

using namespace jorv::core;
using namespace std::chrono_literals;

namespace {

// Drives a QueueRunner without a network, on a fake mediator that holds the records, settings and
// a test clock, and notes each launch, event, when-done label and sync check in a list. A test
// fills the queue "q-1" through add, calls start, pump, tick or stop, and then reads those lists
// and the records. The fake's launch just marks a slot as running, so a run ends when the test
// calls end_run, and the runner acts on that at its next pump. The runner owns the fake, so the
// pointer the tests use is good for as long as the runner lives.
class FakeManager : public QueueRunner::Mediator {
  public:
    Records recs;
    Settings set;
    TestTime clock{1'780'000'000'000};
    bool locked = false;
    std::vector<std::pair<std::uint64_t, std::string>> launched;
    std::vector<CoreEvent> events;
    std::vector<std::string> when_done;
    std::vector<std::uint64_t> checks;

    Records& records() override { return recs; }
    Settings settings() override { return set; }
    TimeSource& time() override { return clock; }
    bool service_locked() override { return locked; }
    bool shutting_down() override { return false; }
    // As the manager's launch: the slot gets a run started by the queue.
    void launch(std::uint64_t id, std::string queue) override {
        launched.emplace_back(id, queue);
        // The id must already have a slot in recs, since the result is used without a check.
        auto* slot = recs.find(id);
        slot->run = Live::create(1, 0);
        // Marks the run as the queue's own. A run that a test puts in a slot by hand leaves this
        // unset, and stop and the quota are expected to leave such a run alone.
        slot->run_queue = queue;
    }
    void save_download(const DownloadRecord&) override {}
    void save_queues(const std::vector<Queue>&) override {}
    void emit(CoreEvent event) override { events.push_back(std::move(event)); }
    void begin_when_done(WhenDoneAction, bool, std::string label) override { when_done.push_back(label); }
    void sync_check(std::uint64_t id) override { checks.push_back(id); }

    template <class K>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.is<K>() ? 1 : 0;
        return n;
    }
};

class QueueRunnerTest : public ::testing::Test {
  protected:
    QueueRunnerTest() {
        auto fake = std::make_unique<FakeManager>();
        // Taken before the move, because afterwards the runner alone owns the fake.
        m = fake.get();
        runner.emplace(std::move(fake));
        Queue q;
        q.id = "q-1";
        q.name = "Night";
        q.files_at_once = 2;
        // fail_for_good below writes this same 10 into queue_failures to make an item count as out
        // of retries, so the two numbers must change together.
        q.max_retries = 10;
        q.when_done.action = WhenDoneAction::Sleep;
        QueueRt rt;
        rt.queue = q;
        m->recs.queues.push_back(rt);
    }
    // Puts the id both in the records and at the end of the queue's item list, so the order of the
    // add calls is the launch order the tests expect.
    void add(std::uint64_t id, DownloadStatus status = DownloadStatus::Stopped) {
        DownloadSlot slot;
        slot.record.id = id;
        slot.record.status = status;
        slot.record.queue_id = "q-1";
        m->recs.slots.emplace(id, std::move(slot));
        queue().queue.items.push_back(id);
    }
    QueueRt& queue() { return *m->recs.queue("q-1"); }
    // Leaves the slot as a finished run would: no run, no owning queue, the given status. The
    // runner is not told, so nothing follows until the next pump.
    void end_run(std::uint64_t id, DownloadStatus status) {
        auto* slot = m->recs.find(id);
        slot->run.reset();
        slot->run_queue.reset();
        slot->record.status = status;
    }

    FakeManager* m = nullptr;
    std::optional<QueueRunner> runner;
};

TEST_F(QueueRunnerTest, PumpKeepsTheLimitAndQueuesTheRest) {
    for (std::uint64_t id = 1; id <= 5; ++id) add(id);
    runner->start("q-1");
    EXPECT_EQ(m->count<CoreEvent::QueueStarted>(), 1u);
    ASSERT_EQ(m->launched.size(), 2u);
    EXPECT_EQ(m->launched[0], (std::pair<std::uint64_t, std::string>(1, "q-1")));
    EXPECT_EQ(m->launched[1].first, 2u);
    // Starting also pumps: the items over the limit of two go from Stopped to Queued, and their
    // ids are noted as changed.
    for (std::uint64_t id = 3; id <= 5; ++id) {
        EXPECT_EQ(m->recs.find(id)->record.status, DownloadStatus::Queued) << id;
        EXPECT_TRUE(m->recs.changed.contains(id)) << id;
    }

    // The end of a run makes room for the next item in order; a second start changes nothing.
    end_run(1, DownloadStatus::Completed);
    runner->start("q-1");
    runner->pump();
    ASSERT_EQ(m->launched.size(), 3u);
    EXPECT_EQ(m->launched[2].first, 3u);
    EXPECT_EQ(m->count<CoreEvent::QueueStarted>(), 1u);

    // Stopping cancels the runs the queue started, not one started by hand.
    auto by_hand = Live::create(1, 0);
    // Item 5 is still waiting in the queue, so its slot now has a run but no run_queue, which is
    // what sets it apart from item 2.
    m->recs.find(5)->run = by_hand;
    runner->stop("q-1");
    EXPECT_TRUE(m->recs.find(2)->run->cancel.cancelled());
    EXPECT_FALSE(by_hand->cancel.cancelled());
    EXPECT_FALSE(queue().queue.running);
    // Item 4 never ran; stopping the queue takes it from Queued back to Stopped.
    EXPECT_EQ(m->recs.find(4)->record.status, DownloadStatus::Stopped);
}

TEST_F(QueueRunnerTest, AQueueWithNothingLeftFinishesWithItsActionUnlessAnItemWasPaused) {
    add(1, DownloadStatus::Completed);
    add(2, DownloadStatus::Failed);
    add(3);
    runner->start("q-1");
    // Completed item 1 is passed over, while item 2 is launched along with 3: a failure from
    // before the start does not keep an item out.
    ASSERT_EQ(m->launched.size(), 2u);
    auto fail_for_good = [&](std::uint64_t id) {
        end_run(id, DownloadStatus::Failed);
        m->recs.find(id)->record.queue_failures = 10;  // retries used up
    };
    fail_for_good(2);
    end_run(3, DownloadStatus::Completed);
    // Items 1 and 3 are complete and 2 has no retry left, so this pump ends the queue and asks for
    // the action with the queue's name as label.
    runner->pump();
    EXPECT_FALSE(queue().queue.running);
    EXPECT_TRUE(m->recs.queues_changed);
    EXPECT_EQ(m->count<CoreEvent::QueueFinished>(), 1u);
    EXPECT_EQ(m->when_done, std::vector<std::string>{"Night"});

    // Paused by the user during the run: finished without the action.
    m->recs.find(3)->record.status = DownloadStatus::Stopped;
    runner->start("q-1");
    // Two more launches, items 2 and 3: a new start tries the failed item again although its
    // retries were used up, which is why it is failed for good once more below.
    ASSERT_EQ(m->launched.size(), 4u);
    fail_for_good(2);
    end_run(3, DownloadStatus::Stopped);
    // Item 3 is Stopped, just like an item that has not had its turn; the entry in held is what
    // marks it as paused.
    queue().held.insert(3);
    runner->pump();
    EXPECT_EQ(m->count<CoreEvent::QueueFinished>(), 2u);
    EXPECT_EQ(m->when_done.size(), 1u);

    // The sync queue keeps watching its finished items.
    auto& sync = queue();
    sync.queue.id = std::string(queues::kSync);
    sync.queue.running = true;
    sync.held.clear();
    // Again 1 and 3 are complete and 2 is out of retries, the state in which the queue finished
    // above, so it is the sync id that keeps it running.
    m->recs.find(3)->record.status = DownloadStatus::Completed;
    runner->pump();
    EXPECT_TRUE(sync.queue.running);
}

TEST_F(QueueRunnerTest, QuotaWarnsOnceCancelsQueueRunsAndLetsGoAfterTheWindow) {
    m->set.quota = Quota{.enabled = true, .mb = 1, .hours = 1};
    for (std::uint64_t id = 1; id <= 3; ++id) add(id);
    // With one file at once item 1 is the queue's single run, and item 3 is free to hold a run
    // started by hand.
    queue().queue.files_at_once = 1;
    runner->start("q-1");
    ASSERT_EQ(m->launched.size(), 1u);
    auto by_hand = Live::create(1, 0);
    m->recs.find(3)->run = by_hand;

    runner->count_bytes(1'048'576 / 2);
    runner->pump();
    EXPECT_FALSE(runner->quota_reached());
    // The two halves make 1'048'576 bytes, the 1 MB of the quota: half of it is still under, the
    // whole counts as reached.
    runner->count_bytes(1'048'576 / 2);
    runner->pump();
    EXPECT_TRUE(runner->quota_reached());
    EXPECT_EQ(m->count<CoreEvent::Toast>(), 1u);
    EXPECT_EQ(m->events.back().get<CoreEvent::Toast>()->message,
              "Download quota reached (1 MB in 1 h): queues are paused");
    EXPECT_TRUE(m->recs.find(1)->run->cancel.cancelled());
    EXPECT_FALSE(by_hand->cancel.cancelled());

    // Still reached: nothing new starts, nothing is said again, and the queue stays running.
    end_run(1, DownloadStatus::Stopped);
    // With both runs gone there is room under the limit, so it is the quota that holds back the
    // next launch.
    m->recs.find(3)->run.reset();
    runner->pump();
    EXPECT_EQ(m->count<CoreEvent::Toast>(), 1u);
    EXPECT_EQ(m->launched.size(), 1u);
    EXPECT_TRUE(queue().queue.running);

    // Goes two minutes past the one-hour window. The queue was never stopped, so a pump alone
    // launches an item, without a new start.
    m->clock.advance(1h + 2min);
    runner->pump();
    EXPECT_FALSE(runner->quota_reached());
    EXPECT_EQ(m->launched.size(), 2u);
}

TEST_F(QueueRunnerTest, ServiceLockKeepsQueuesStill) {
    add(1);
    m->locked = true;
    runner->start("q-1");
    EXPECT_FALSE(queue().queue.running);
    // Set by hand because start refused: pump has to look at the lock itself and not rely on start
    // having been turned away.
    queue().queue.running = true;
    runner->pump();
    EXPECT_TRUE(m->launched.empty());
    EXPECT_TRUE(m->events.empty());
}

TEST_F(QueueRunnerTest, TickStartsAQueueOnItsMinuteOnceAndRechecksSyncItems) {
    add(1);
    // The start time is taken from the test clock through local_time, so the test holds in
    // whatever zone it runs.
    auto now = local_time(m->clock.wall_ms());
    char at[8];
    std::snprintf(at, sizeof at, "%02d:%02d", now.hour, now.minute);
    queue().queue.schedule.start_enabled = true;
    queue().queue.schedule.start_time = at;
    runner->tick();
    EXPECT_TRUE(queue().queue.running);
    EXPECT_TRUE(queue().by_schedule);
    ASSERT_EQ(m->launched.size(), 1u);
    // Within the same minute a queue that finished is not started again.
    end_run(1, DownloadStatus::Completed);
    runner->pump();
    ASSERT_FALSE(queue().queue.running);
    runner->tick();
    EXPECT_FALSE(queue().queue.running);

    QueueRt sync;
    sync.queue.id = std::string(queues::kSync);
    sync.queue.running = true;
    sync.queue.sync_every_minutes = 1;
    // Item 1 was ended as Completed above, so the sync queue has a finished item to recheck.
    sync.queue.items = {1};
    m->recs.queues.push_back(sync);
    // Two ticks in a row give one check; the 61 seconds added below pass the one-minute interval
    // and allow the second.
    runner->tick();
    runner->tick();
    EXPECT_EQ(m->checks, std::vector<std::uint64_t>{1});
    m->clock.advance(61s);
    runner->tick();
    EXPECT_EQ(m->checks, (std::vector<std::uint64_t>{1, 1}));
}

}  // namespace
