// The list's changes going out, on a fake of the flush's mediator: which events one flush sends for what
// it took, that the activity event goes out only when it changes, and the one early flush of a run's end
// between two ticks.
#include <gtest/gtest.h>

#include <deque>

#include "core/manager/change_flush.hpp"
#include "core/manager/clock.hpp"
#include "core/rt.hpp"

using namespace jorv::core;

namespace {

class FakeManager : public ChangeFlush::Mediator {
  public:
    TimeSource& time() override { return clock; }
    const rt::CancelToken& closing() override { return closing_; }
    void spawn(AsyncOp<void>) override { ++spawned; }
    ChangeFlush::Changes take() override {
        ++taken;
        if (next.empty()) return {};
        auto out = std::move(next.front());
        next.pop_front();
        return out;
    }
    // Each event in short: "list <ids changed>/<ids removed>", "queues <n>", "active <0|1>".
    void emit(CoreEvent event) override {
        if (auto* list = event.get<CoreEvent::DownloadsChanged>()) {
            std::string text = "list ";
            for (const auto& v : list->items) text += std::to_string(v.id) + ",";
            text += "/";
            for (auto id : list->removed) text += std::to_string(id) + ",";
            sent.push_back(text);
        } else if (auto* queues = event.get<CoreEvent::QueuesChanged>()) {
            sent.push_back("queues " + std::to_string(queues->queues.size()));
        } else if (auto* active = event.get<CoreEvent::ActiveChanged>()) {
            sent.push_back(std::string("active ") + (active->active ? "1" : "0"));
        }
    }

    TestTime clock{1'780'000'000'000};
    std::deque<ChangeFlush::Changes> next;
    std::vector<std::string> sent;
    int taken = 0, spawned = 0;

  private:
    rt::CancelToken closing_;
};

ChangeFlush::Changes changes(std::vector<std::uint64_t> ids, std::vector<std::uint64_t> removed,
                             std::optional<std::size_t> queues, bool active) {
    ChangeFlush::Changes c;
    for (auto id : ids) {
        DownloadInfo v;
        v.id = id;
        c.items.push_back(v);
    }
    c.removed = std::move(removed);
    if (queues) c.queues = std::vector<Queue>(*queues);
    c.active = active;
    return c;
}

}  // namespace

TEST(ChangeFlush, EachFlushSendsWhatChangedAndTheActivityOnlyWhenItTurns) {
    struct Step {
        const char* what;
        ChangeFlush::Changes took;
        std::vector<std::string> sent;
    };
    const Step steps[] = {
        {"nothing changed, nothing running", changes({}, {}, std::nullopt, false), {}},
        {"a download changed", changes({3}, {}, std::nullopt, false), {"list 3,/"}},
        {"one removed, the queues changed", changes({}, {4}, 2, false), {"list /4,", "queues 2"}},
        {"a run begins", changes({5}, {}, std::nullopt, true), {"list 5,/", "active 1"}},
        {"it goes on", changes({5}, {}, std::nullopt, true), {"list 5,/"}},
        {"the queues emptied", changes({5}, {}, 0, true), {"list 5,/", "queues 0"}},
        {"it ended", changes({5}, {}, std::nullopt, false), {"list 5,/", "active 0"}},
        {"still nothing running", changes({}, {}, std::nullopt, false), {}},
        {"a run began and ended unseen", changes({}, {}, std::nullopt, true), {"active 1"}},
    };
    auto owned = std::make_unique<FakeManager>();
    auto& fake = *owned;
    ChangeFlush flush(std::move(owned));
    for (const auto& s : steps) {
        fake.next.push_back(s.took);
        fake.sent.clear();
        flush.flush();
        EXPECT_EQ(fake.sent, s.sent) << s.what;
    }
}

TEST(ChangeFlush, ARunsEndFlushesEarlyOnceBetweenTwoTicks) {
    auto owned = std::make_unique<FakeManager>();
    auto& fake = *owned;
    ChangeFlush flush(std::move(owned));
    // Before the first tick a run's end waits for it.
    flush.flush_ended_run();
    EXPECT_EQ(fake.taken, 0);

    flush.tick();
    EXPECT_EQ(fake.taken, 1);
    fake.next.push_back(changes({7}, {}, std::nullopt, false));
    flush.flush_ended_run();
    EXPECT_EQ(fake.taken, 2);
    EXPECT_EQ(fake.sent, std::vector<std::string>{"list 7,/"});
    // A second end before the next tick goes out with that tick.
    flush.flush_ended_run();
    EXPECT_EQ(fake.taken, 2);

    flush.tick();
    flush.flush_ended_run();
    EXPECT_EQ(fake.taken, 4);
    // A flush asked for directly leaves the early one free.
    flush.tick();
    flush.flush();
    flush.flush_ended_run();
    EXPECT_EQ(fake.taken, 7);
    EXPECT_EQ(fake.spawned, 0);
}
