// Queues run by the manager: the pump's limit, retries on the manager's clock, reordering, the data
// quota, the scheduler and the when-done countdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "core/manager/queue_runner.hpp"
#include "core/manager/queues.hpp"
#include "core/manager/when_done.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

// Tests queues from their small rules up to a whole manager. The QueueRules and QuotaTracker tests
// call the rules directly with fixed input, while the ManagerQueues tests start a manager on a
// seeded store, some with web servers of their own, and judge it by its records and events. There
// the store, settings and clock are set before env.start, and the event log is taken right after
// it, before the test sets anything going. Tests about time give the manager a TestTime and push
// it forward with advance, then wait in real time for the manager to notice. utc_ms makes the
// starting points for such clocks from a UTC date.
std::int64_t utc_ms(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC; mktime would apply the Berlin zone set below and shift the
    // result by an hour or two.
    return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

// Schedules are local time: the tests run in a zone with daylight saving.
class Berlin : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        // setenv alone need not reach the C library's time functions; tzset makes them read TZ
        // again.
        tzset();
    }
};
// Runs while globals are initialised, so the environment is registered before the tests start, and
// googletest calls its SetUp ahead of the first test. Googletest also takes ownership of the
// object, so it must not be deleted here.
const auto* const berlin = ::testing::AddGlobalTestEnvironment(new Berlin);

TEST(QueueRules, BuiltInQueuesAreAddedAndRepaired) {
    std::vector<Queue> only_sync(1);
    only_sync[0].id = "sync";
    only_sync[0].files_at_once = 0;
    // A lone sync queue with a limit of 0 goes in. The limit is raised to 1, the interval ends up
    // at 60 minutes, and the absent main queue is put in front, not at the end.
    queues::ensure_builtin(only_sync);
    ASSERT_EQ(only_sync.size(), 2u);
    EXPECT_EQ(only_sync[0].id, "main");
    EXPECT_EQ(only_sync[1].id, "sync");
    EXPECT_EQ(only_sync[1].files_at_once, 1u);
    EXPECT_EQ(only_sync[1].sync_every_minutes, 60u);
    EXPECT_TRUE(only_sync[1].builtin);
}

TEST(QueueRules, TimesParseOnlyWhenValid) {
    // Outer spaces, a plus sign and single digits are accepted. "07:60" and "24:00" are one past
    // the last minute and hour, and a missing minute, a stray letter or a minus sign gives
    // nullopt, not a half-read time.
    const std::pair<const char*, std::optional<std::pair<int, int>>> cases[] = {
        {"7:05", std::pair{7, 5}},  {" 23:00 ", std::pair{23, 0}},
        {"+7:+5", std::pair{7, 5}}, {"07:60", std::nullopt},
        {"24:00", std::nullopt},    {"7", std::nullopt},
        {"07:5a", std::nullopt},    {"", std::nullopt},
        {"-1:00", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(queues::parse_hhmm(text), want) << text;
}

TEST(QueueRules, StartDueByModeAndWeekday) {
    QueueSchedule daily;
    daily.start_enabled = true;
    daily.start_time = "23:00";
    // Weekdays count from 0 for Sunday, so this is Monday to Friday.
    daily.days = {1, 2, 3, 4, 5};
    QueueSchedule once = daily;
    once.mode = "once";
    // The copied weekday list would allow Thursday the 26th as well; that case is not due below,
    // so the date decides.
    once.once_date = "2026-03-27";
    QueueSchedule every_day = daily;
    // An empty list means every day, not no day: Sunday the 29th is refused for daily but due
    // here.
    every_day.days = {};
    const struct {
        const QueueSchedule* s;
        // The fields are year, month, day, hour, minute and weekday. A start is tied to its
        // minute: 23:00 is due, 23:01 no longer is.
        LocalTime at;
        bool due;
    } cases[] = {
        {&daily, {2026, 3, 27, 23, 0, 5}, true},   // Friday
        {&daily, {2026, 3, 28, 23, 0, 6}, false},  // Saturday
        {&daily, {2026, 3, 29, 23, 0, 0}, false},  // Sunday
        {&daily, {2026, 3, 27, 23, 1, 5}, false}, {&every_day, {2026, 3, 29, 23, 0, 0}, true},
        {&once, {2026, 3, 27, 23, 0, 5}, true},   {&once, {2026, 3, 26, 23, 0, 4}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(queues::start_due(*c.s, c.at), c.due) << c.at.day << " " << c.at.minute;
    QueueSchedule no_date = once;
    // Mode, weekday and time still match, but a one-time schedule without its date is not due.
    no_date.once_date.reset();
    EXPECT_FALSE(queues::start_due(no_date, {2026, 3, 27, 23, 0, 5}));
}

TEST(QueueRules, WindowAcrossMidnight) {
    QueueSchedule s;
    s.stop_enabled = true;
    s.start_time = "23:00";
    s.stop_time = "07:30";
    // The start belongs to the window and the stop does not: 07:29 is in, 07:30 is out. Since the
    // stop is the smaller number, a plain start <= now < stop would hold for none of these times.
    const std::pair<std::pair<int, int>, bool> cases[] = {{{23, 0}, true},  {{0, 0}, true},
                                                          {{7, 29}, true},  {{7, 30}, false},
                                                          {{12, 0}, false}, {{22, 59}, false}};
    for (auto [hm, in] : cases)
        EXPECT_EQ(queues::in_window(s, LocalTime{2026, 1, 1, hm.first, hm.second, 4}), in);
    // Equal times give an empty window, not a whole day.
    s.stop_time = "23:00";
    EXPECT_FALSE(queues::in_window(s, LocalTime{2026, 1, 1, 23, 0, 4}));
    // With the stop switched off the window has no end, so noon, which was outside above, is now
    // inside.
    s.stop_enabled = false;
    EXPECT_TRUE(queues::in_window(s, LocalTime{2026, 1, 1, 12, 0, 4}));
}

TEST(QueueRules, LocalTimeFollowsDaylightSaving) {
    // 23:00 in Berlin is 22:00 UTC in winter and 21:00 UTC in summer; the change is on 29 March 2026.
    auto before = local_time(utc_ms(2026, 3, 28, 22, 0, 0));
    auto after = local_time(utc_ms(2026, 3, 29, 21, 0, 0));
    EXPECT_EQ(std::pair(before.hour, before.weekday), std::pair(23, 6));
    // A fixed offset of one hour would give 22 here. Weekday 0 is Sunday, the day after the 6
    // above.
    EXPECT_EQ(std::pair(after.hour, after.weekday), std::pair(23, 0));
}

TEST(QuotaTracker, MinuteBucketsRollOffTheWindow) {
    queues::QuotaTracker q;
    SteadyTime t0{};
    q.add(100, t0);
    // 59 seconds on is still the first minute, so both adds share one bucket of 150; the add at 60
    // seconds opens the second bucket, with 25.
    q.add(50, t0 + 59s);
    EXPECT_EQ(q.buckets(), 1u);
    q.add(25, t0 + 60s);
    EXPECT_EQ(q.buckets(), 2u);
    // At exactly one hour the first bucket still counts, 150 + 25 = 175. One second later all 150
    // are gone, even the 50 that came in at 59 seconds.
    EXPECT_EQ(q.used_within(1h, t0 + 1h), 175u);
    EXPECT_EQ(q.used_within(1h, t0 + 1h + 1s), 25u);  // a bucket counts whole or not at all
    EXPECT_EQ(q.used_within(1h, t0 + 2h), 0u);
    // One byte in each of 10'100 minutes in a row is more than the tracker keeps, so buckets have
    // to be dropped to hold the cap.
    for (int i = 0; i < 10100; ++i) q.add(1, t0 + std::chrono::minutes(2 + i));
    EXPECT_EQ(q.buckets(), queues::QuotaTracker::kMaxBuckets);
}

class ManagerQueues : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = env.settings();
        // The limit_rate of nginx applies to each request, so with a single connection it is also
        // the rate of the whole download. With more connections the files would end sooner than
        // the tests below count on.
        s.max_connections = 1;
        env.seed_settings(s);
    }
    // Seeded with the length, so a given length gives the same bytes on each run, and the files of
    // FiveFilesTwoAtOnce differ because their lengths do.
    std::string random_bytes(std::size_t n) {
        std::mt19937_64 gen(n);
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(gen());
        return s;
    }
    // Writes straight to the store, so it has to come before env.start for the manager to load the
    // queue.
    void seed_queue(Queue q) {
        env.with_store([&](Store& s) { s.save_queues(std::vector<Queue>{std::move(q)}); });
    }
    ManagerEnv env;
    jorv::tests::Sandbox root;
};

TEST_F(ManagerQueues, FiveFilesTwoAtOnce) {
    Queue q;
    q.id = "main";
    q.name = "Main download queue";
    q.files_at_once = 2;
    // At 400k a second a file of about 200'000 bytes takes around half a second, long enough for
    // the 2 ms polling below to catch two runs side by side.
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 400k;"});
    for (std::uint64_t id = 1; id <= 5; ++id) {
        auto name = "f" + std::to_string(id) + ".bin";
        ts::write_file(root.path() / name, random_bytes(200'000 + id));
        auto r = env.download(id, web.url("/" + name), name);
        r.max_connections = 1;
        r.queue_id = "main";
        env.seed(r);
        q.items.push_back(id);
    }
    seed_queue(q);
    auto m = env.start();
    EventLog log(m.take_events());
    m.inner()->start_queue("main");
    // The highest number of active downloads seen while polling. Checking it for exactly 2 catches
    // both a limit that is passed and one that is not used to the full.
    std::size_t most = 0;
    bool finished = false;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!finished && std::chrono::steady_clock::now() < end) {
        most = std::max(most, m.inner()->active_count());
        finished = !log.all<CoreEvent::QueueFinished>().empty();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(most, 2u);
    for (std::uint64_t id = 1; id <= 5; ++id)
        EXPECT_EQ(m.inner()->record(id)->status, DownloadStatus::Completed);
    EXPECT_EQ(log.all<CoreEvent::QueueStarted>().at(0).queue_id, "main");
    EXPECT_EQ(log.all<CoreEvent::QueueFinished>().at(0).name, "Main download queue");
    // Runs started by a queue ask for neither a progress window nor a completion window.
    for (const auto& s : log.all<CoreEvent::DownloadStarted>()) EXPECT_FALSE(s.show_progress);
    for (const auto& c : log.all<CoreEvent::DownloadCompleted>()) EXPECT_FALSE(c.show_window);
    EXPECT_FALSE(m.inner()->queues().list()[0].running);
}

TEST_F(ManagerQueues, FailedItemIsRetriedAfterThirtySecondsUpToTheLimit) {
    ts::FaultServer server;
    server.route("/gone",
                 ts::Route{.script = {ts::Reply{404}, ts::Reply{404}, ts::Reply{404}, ts::Reply{404}}});
    auto time = std::make_shared<TestTime>(utc_ms(2026, 5, 4, 10, 0, 0));
    env.time = time;
    Queue q;
    q.id = "main";
    q.name = "Main";
    // The limit counts failures, the first one included: after two failed requests the queue gives
    // up, and two of the four scripted replies stay unused.
    q.max_retries = 2;
    q.items = {1};
    seed_queue(q);
    env.seed(env.download(1, server.url("/gone"), "gone.bin"));
    auto m = env.start();
    EventLog log(m.take_events());
    m.inner()->start_queue("main");
    ASSERT_TRUE(log.wait_count<CoreEvent::DownloadFailed>(1));
    std::this_thread::sleep_for(2500ms);  // a few passes of the pump: the item waits
    EXPECT_EQ(server.requests("/gone").size(), 1u);
    EXPECT_TRUE(m.inner()->queues().list()[0].running);
    // One second more than the thirty-second wait before a retry.
    time->advance(31s);
    ASSERT_TRUE(log.wait_count<CoreEvent::DownloadFailed>(2));
    ASSERT_TRUE(log.wait_count<CoreEvent::QueueFinished>(1));
    EXPECT_EQ(m.inner()->record(1)->queue_failures, 2u);
    // Would bring a third request if a retry were still owed; the queue has finished, so the count
    // stays at two.
    time->advance(31s);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server.requests("/gone").size(), 2u);
}

TEST_F(ManagerQueues, QueueOperations) {
    for (std::uint64_t id = 1; id <= 4; ++id)
        env.seed(env.download(id, "http://127.0.0.1:1/x", "x" + std::to_string(id)));
    auto m = env.start();
    auto inner = m.inner();
    // A blank name falls back to "New queue". The id is "q-" and eight more characters, ten in
    // all.
    auto made = inner->queues().create("   ");
    EXPECT_EQ(made.name, "New queue");
    EXPECT_TRUE(made.id.starts_with("q-"));
    EXPECT_EQ(made.id.size(), 10u);
    EXPECT_NE(inner->queues().create("x").id, made.id);

    struct Case {
        std::vector<std::uint64_t> chosen;
        const char* direction;
        std::vector<std::uint64_t> after;
    };
    // The chosen items move as a block and keep their order: 2 and 3 moved up from 1, 2, 3, 4 pass
    // over 1 and give 2, 3, 1, 4. A block already at the edge stays put, and an unknown direction
    // changes nothing.
    const Case cases[] = {
        {{2, 3}, "up", {2, 3, 1, 4}},     {{2, 3}, "down", {1, 4, 2, 3}}, {{2, 3}, "top", {2, 3, 1, 4}},
        {{2, 3}, "bottom", {1, 4, 2, 3}}, {{1}, "up", {1, 2, 3, 4}},      {{4}, "down", {1, 2, 3, 4}},
        {{2}, "sideways", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // Putting all four in again also restores the order 1, 2, 3, 4, so each case starts from
        // the same list and not from the result of the one before.
        inner->queues().set_queue({1, 2, 3, 4}, made.id);
        inner->queues().set_queue({1, 2, 3, 4},
                                  made.id);  // moving into the same queue again keeps one entry each
        inner->queues().move(made.id, c.chosen, c.direction);
        auto qs = inner->queues().list();
        auto it = std::find_if(qs.begin(), qs.end(), [&](const Queue& q) { return q.id == made.id; });
        EXPECT_EQ(it->items, c.after) << c.direction;
    }
    // Membership is kept twice, in the queue's items and in the record's queue_id, and set_queue
    // has to change both.
    EXPECT_EQ(inner->record(2)->queue_id, made.id);

    auto q = made;
    q.items = {4, 3, 2, 1};
    // Numbers out of range are moved to the nearest end and not refused: 50 becomes 32, 5000
    // becomes 1000, and further down 0 files at once becomes 1.
    q.files_at_once = 50;
    q.max_retries = 5000;
    auto updated = inner->queues().update(q);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->items, (std::vector<std::uint64_t>{4, 3, 2, 1}));
    EXPECT_EQ(updated->files_at_once, 32u);
    EXPECT_EQ(updated->max_retries, 1000u);
    q.items = {4, 3, 2, 9};  // not the same items: the order stays
    q.files_at_once = 0;
    EXPECT_EQ(inner->queues().update(q)->items, (std::vector<std::uint64_t>{4, 3, 2, 1}));
    EXPECT_EQ(inner->queues().update(q)->files_at_once, 1u);
    auto sync = inner->queues().list()[1];
    // An absent interval takes the default of 60 minutes, while 0 is raised to the smallest
    // allowed, 1.
    sync.sync_every_minutes.reset();
    EXPECT_EQ(inner->queues().update(sync)->sync_every_minutes, 60u);
    sync.sync_every_minutes = 0;
    EXPECT_EQ(inner->queues().update(sync)->sync_every_minutes, 1u);
    q.id = "q-nothere";
    EXPECT_EQ(inner->queues().update(q).error(), "no such queue");

    EXPECT_EQ(inner->queues().remove("main").error(), "built-in queues cannot be deleted");
    EXPECT_EQ(inner->queues().remove("q-nothere").error(), "no such queue");
    ASSERT_TRUE(inner->queues().remove(made.id));
    // Removing a queue lets go of its downloads without deleting them, both in memory and in the
    // store.
    EXPECT_FALSE(inner->record(1)->queue_id);
    EXPECT_FALSE(inner->store().load_downloads()[0].queue_id);
    // Left are the two built-in queues and the one created as "x".
    EXPECT_EQ(inner->store().load_queues().queues.size(), 3u);
}

TEST_F(ManagerQueues, QuotaStopsQueueStartsOnceAndLetsGoAfterThePeriod) {
    auto s = env.settings();
    s.quota = Quota{.enabled = true, .mb = 1, .hours = 1};
    env.seed_settings(s);
    auto time = std::make_shared<TestTime>(utc_ms(2026, 5, 4, 10, 0, 0));
    env.time = time;
    ts::write_file(root.path() / "slow.bin", random_bytes(4'000'000));
    // At 50k a second the 4'000'000 bytes take well over a minute, so neither download ends by
    // itself while the test looks at it.
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 50k;"});
    Queue q;
    q.id = "main";
    q.name = "Main";
    q.items = {1};
    seed_queue(q);
    auto a = env.download(1, web.url("/slow.bin"), "a.bin");
    a.queue_id = "main";
    env.seed(a);
    env.seed(env.download(2, web.url("/slow.bin"), "b.bin"));
    auto m = env.start();
    EventLog log(m.take_events());
    auto inner = m.inner();
    // Download 2 is in no queue and started by hand, download 1 is started by its queue; the quota
    // may stop the second kind only.
    inner->start({2});
    inner->start_queue("main");
    // Both must be running before the quota is reached; otherwise the queue's start would be held
    // back and there would be no run to cancel.
    ASSERT_TRUE(eventually([&] { return inner->active_count() == 2; }));

    inner->queues().count_bytes(1'027'605);  // 0.98 MiB, rounded up
    inner->queues().pump();
    // The second pump finds the quota already reached and must not announce it again.
    inner->queues().pump();
    ASSERT_TRUE(log.wait_count<CoreEvent::Toast>(1));
    ASSERT_TRUE(eventually([&] { return inner->active_count() == 1; }));
    EXPECT_EQ(inner->record(1)->status, DownloadStatus::Stopped);  // the queue's run stopped
    EXPECT_NE(inner->record(2)->status, DownloadStatus::Stopped);  // the one started by hand goes on
    std::this_thread::sleep_for(2s);
    auto toasts = log.all<CoreEvent::Toast>();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].level, "warn");
    EXPECT_EQ(toasts[0].message, "Download quota reached (1 MB in 1 h): queues are paused");
    EXPECT_EQ(inner->active_count(), 1u);
    EXPECT_TRUE(inner->queues().quota_reached());

    // Passes the one-hour window. The queue still counts as running, so the manager takes up
    // download 1 again without a call from the test.
    time->advance(61min);
    ASSERT_TRUE(eventually([&] { return inner->active_count() == 2; }));
    EXPECT_FALSE(inner->queues().quota_reached());
    inner->pause({1, 2});
}

TEST_F(ManagerQueues, SchedulerStartsStopsAndRepeatsOnLocalTime) {
    // 22:59:30 in Berlin on Saturday 28 March 2026, the night before summer time.
    auto time = std::make_shared<TestTime>(utc_ms(2026, 3, 28, 21, 59, 30));
    env.time = time;
    Queue q;
    q.id = "main";
    q.name = "Main";
    q.schedule.start_enabled = true;
    q.schedule.start_time = "23:00";
    q.schedule.stop_enabled = true;
    q.schedule.stop_time = "07:30";
    q.schedule.repeat_enabled = true;
    q.schedule.repeat_every_minutes = 60;
    seed_queue(q);
    ts::write_file(root.path() / "slow.bin", random_bytes(4'000'000));
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 50k;"});
    env.seed(env.download(1, web.url("/slow.bin"), "slow.bin"));
    auto m = env.start();
    EventLog log(m.take_events());
    auto started = [&] { return log.all<CoreEvent::QueueStarted>().size(); };
    // Moves the clock to the next moment the local clock shows h:m:s (the test's own time runs on).
    auto advance_to = [&](int h, int mi, int sec) {
        auto now = time->wall_ms();
        auto lt = local_time(now);
        // LocalTime carries no seconds, so they come from the epoch time; the zone's offset is
        // whole minutes, so the two agree.
        long cur = lt.hour * 3600 + lt.minute * 60 + (now / 1000) % 60;
        long d = h * 3600 + mi * 60 + sec - cur;
        // The time has passed for today, so tomorrow's is meant: from 23:59:30 to 0:00:00 the
        // difference is 0 - 86370, and adding 86400 leaves 30 seconds.
        if (d <= 0) d += 86400;
        // Takes off the part of a second already gone, so that the clock lands on a whole second.
        time->advance(std::chrono::seconds(d) - std::chrono::milliseconds(now % 1000));
    };

    // That nothing starts gives no event to wait for, so the manager gets some real time for its
    // passes before the count is checked.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(started(), 0u);
    advance_to(23, 0, 0);
    ASSERT_TRUE(log.wait_count<CoreEvent::QueueStarted>(1));
    ASSERT_TRUE(log.wait_count<CoreEvent::QueueFinished>(1));  // nothing in it: done at once
    advance_to(23, 0, 30);                                     // the same minute: not again
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(started(), 1u);
    advance_to(23, 59, 30);  // repeat not due yet
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(started(), 1u);
    advance_to(0, 0, 0);  // an hour after the start, inside the window
    ASSERT_TRUE(log.wait_count<CoreEvent::QueueStarted>(2));
    // More than an hour after the last start, so the repeat interval alone would allow another;
    // the window from 23:00 to 07:30 is what holds it back.
    advance_to(7, 45, 0);  // out of the window: no repeat
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(started(), 2u);

    // Sunday 23:00 is in summer time, and starts again.
    advance_to(22, 59, 30);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(started(), 2u);
    advance_to(23, 0, 0);
    ASSERT_TRUE(log.wait_count<CoreEvent::QueueStarted>(3));
    EXPECT_EQ(local_time(time->wall_ms()).weekday, 0);

    // A queue running at its stop time is stopped, even when started by hand, with the run it started.
    auto inner = m.inner();
    advance_to(7, 29, 0);  // Monday
    // Until here the queue was empty, which is why the scheduled starts above finished at once.
    // Now it needs a slow item to still be running at the stop time.
    inner->queues().set_queue({1}, std::string("main"));
    inner->start_queue("main");
    ASSERT_TRUE(eventually([&] { return inner->active_count() == 1; }));
    advance_to(7, 30, 0);
    ASSERT_TRUE(eventually([&] { return inner->active_count() == 0; }));
    EXPECT_EQ(inner->record(1)->status, DownloadStatus::Stopped);
    EXPECT_FALSE(inner->queues().list()[0].running);
}

TEST_F(ManagerQueues, WhenDoneCountsDownAndActs) {
    auto time = std::make_shared<TestTime>(utc_ms(2026, 5, 4, 10, 0, 0));
    env.time = time;
    // Guards ran and answer, which the power callback also uses and which the manager may call
    // from another thread.
    std::mutex mu;
    std::vector<std::pair<WhenDoneAction, bool>> ran;
    std::string answer;
    env.power = [&](WhenDoneAction a, bool force) -> std::expected<void, std::string> {
        std::lock_guard lock(mu);
        ran.emplace_back(a, force);
        if (!answer.empty()) return std::unexpected(answer);
        return {};
    };
    auto m = env.start();
    EventLog log(m.take_events());
    auto inner = m.inner();
    auto countdowns = [&] { return log.all<CoreEvent::WhenDoneCountdown>(); };
    // Walks a countdown to its end, where have is the number of countdown events already logged.
    // The clock moves one second only after the event for the current second has come, so no
    // second is skipped and the checks by index below hold.
    auto run_out = [&](std::size_t have) {
        for (int s = 0; s < 35; ++s) {
            if (!log.wait_count<CoreEvent::WhenDoneCountdown>(have + s + 1)) return false;
            time->advance(1s);
        }
        // The seconds 35 down to 0 make 36 events, and the closing one without an action is the
        // 37th.
        return log.wait_count<CoreEvent::WhenDoneCountdown>(have + 37);
    };

    // None starts no countdown, so the 37 events counted below all belong to Exit.
    inner->when_done().begin(WhenDoneAction::None, false, "nothing");
    inner->when_done().begin(WhenDoneAction::Exit, false, "Main");
    ASSERT_TRUE(run_out(0));
    ASSERT_TRUE(log.wait_count<CoreEvent::Quit>(1));
    auto cs = countdowns();
    ASSERT_EQ(cs.size(), 37u);
    for (std::uint32_t i = 0; i <= 35; ++i) {
        EXPECT_EQ(cs[i].seconds_left, 35 - i);
        EXPECT_EQ(cs[i].action, WhenDoneAction::Exit);
        EXPECT_EQ(cs[i].queue_name, "Main");
    }
    EXPECT_EQ(cs[36].seconds_left, 0u);
    EXPECT_FALSE(cs[36].action);

    // Cancelled at second 20: hidden, nothing runs.
    inner->when_done().begin(WhenDoneAction::Shutdown, true, "Later");
    // 37 events are logged already, so the 38th shows 35 seconds. Fifteen steps later the 53rd, at
    // index 52, shows 20, and cancelling adds the closing 54th.
    for (int s = 0; s < 15; ++s) {
        ASSERT_TRUE(log.wait_count<CoreEvent::WhenDoneCountdown>(38 + s));
        time->advance(1s);
    }
    ASSERT_TRUE(log.wait_count<CoreEvent::WhenDoneCountdown>(53));
    inner->when_done().cancel();
    ASSERT_TRUE(log.wait_count<CoreEvent::WhenDoneCountdown>(54));
    EXPECT_EQ(countdowns()[52].seconds_left, 20u);
    {
        std::lock_guard lock(mu);
        // This covers the Exit countdown too: it ended in a Quit event, not in a call to the power
        // callback.
        EXPECT_TRUE(ran.empty());
    }
    EXPECT_FALSE(countdowns().back().action);
    EXPECT_EQ(countdowns().back().queue_name, "Later");

    // A second countdown replaces the first.
    inner->when_done().begin(WhenDoneAction::Sleep, false, "First");
    ASSERT_TRUE(log.wait_count<CoreEvent::WhenDoneCountdown>(55));
    inner->when_done().begin(WhenDoneAction::Sleep, true, "Second");
    // From here events of two countdowns can mix, so the closing event, the one without an action,
    // is found by its queue name and not by its position.
    ASSERT_TRUE(log.wait([](const auto& es) {
        for (const auto& e : es) {
            auto* c = e.template get<CoreEvent::WhenDoneCountdown>();
            if (c && c->queue_name == "First" && !c->action) return true;
        }
        return false;
    }));
    auto second_done = [&] {
        for (const auto& c : countdowns()) {
            if (c.queue_name == "Second" && !c.action) return true;
        }
        return false;
    };
    // These steps do not wait for each second's event, so the loop runs until the closing event
    // shows up; 400 steps are far more than the 35 seconds need.
    for (int s = 0; s < 400 && !second_done(); ++s) {
        time->advance(1s);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(second_done());
    // The closing event does not prove that the callback has been called yet, so that is waited
    // for separately.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return ran.size() == 1;
    }));
    // The force flag tells the two apart: "First" was begun with false and "Second" with true, so
    // the replaced countdown did not act.
    EXPECT_EQ(ran[0], std::pair(WhenDoneAction::Sleep, true));
    ASSERT_TRUE(eventually([&] { return !inner->shutting_down(); }));  // back after sleeping

    // A failing action is shown and work may start again.
    {
        std::lock_guard lock(mu);
        answer = "boom";
    }
    inner->when_done().begin(WhenDoneAction::Shutdown, false, "Fails");
    for (int s = 0; s < 400 && log.all<CoreEvent::Toast>().empty(); ++s) {
        time->advance(1s);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(log.wait_count<CoreEvent::Toast>(1));
    EXPECT_EQ(log.all<CoreEvent::Toast>()[0].message, "Could not perform the action: boom");
    EXPECT_EQ(log.all<CoreEvent::Toast>()[0].level, "error");
    ASSERT_TRUE(eventually([&] { return !inner->shutting_down(); }));
    // Still the single Quit from the Exit countdown: neither the sleep nor the failed shutdown
    // made the manager quit.
    EXPECT_EQ(log.all<CoreEvent::Quit>().size(), 1u);
}

}  // namespace
