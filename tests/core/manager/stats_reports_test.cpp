// The statistics' reports against a recording server: the first-run report after a first start, a daily
// report on a new local date with its capped counters, alive reports, the crash pass and the size limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/manager/inner.hpp"
#include "core/manager/stats_tasks.hpp"
#include "core/services.hpp"
#include "core/stats/report.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

constexpr const char* kId = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
// 2026-12-18 10:00 UTC.
constexpr std::int64_t kMorning = 1'797'588'000'000;

// Each test points the statistics at a local recording server through a services file, with waits
// scaled down and a clock it can move. The reports are then read back from the requests that
// server received.
class StatsReports : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ::unsetenv("JORV_NO_STATS");
        ::unsetenv("JORV_SELFTEST");
        // At 0.02 a wait of one minute takes 1.2 seconds.
        use_scale(0.02);
        // Shared with the environment, so a test can move the date under a running manager by
        // advancing this object.
        time = std::make_shared<TestTime>(kMorning);
        env.time = time;
        platform = Platform::current();
        ASSERT_TRUE(platform) << "this system's version is not readable";
    }
    // Writes the services file again and loads it. Tests that need longer waits call it before
    // they start the manager, replacing the scale from SetUp.
    void use_scale(double scale) {
        auto file = dir.path() / "services.json";
        std::ofstream(file) << R"({"timeScale":)" << scale << R"(,"statsUrl":")" << server.url("/stats")
                            << R"("})";
        ASSERT_TRUE(services::use_test_file(file));
    }
    // Gives the recorded reports of one event in the order they arrived.
    std::vector<nlohmann::json> reports(std::string_view event) {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requests("/stats")) {
            // Parses without exceptions: a body that is no JSON comes back discarded and is
            // skipped.
            auto j = nlohmann::json::parse(r.body, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
        }
        return out;
    }
    jorv::tests::Sandbox dir;
    // Declared before env, so the server is still there while the environment is torn down.
    ts::FaultServer server;
    ManagerEnv env;
    std::shared_ptr<TestTime> time;
    std::optional<Platform> platform;
};

TEST_F(StatsReports, TheFirstRunReportFollowsTheFirstStart) {
    server.route("/stats", {.script = {ts::Reply{204}}});
    auto m = env.start();
    // Taken before the tasks start, because sending changes the state. The expected body below is
    // built from this copy.
    auto state = m.inner()->stats().snapshot();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->origin, StatsOrigin::New);
    m.inner()->stats_tasks().start();
    ASSERT_TRUE(eventually([&] { return !reports("first_run").empty(); }, 10s));
    auto sent = server.requests("/stats").front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "Jorv/1.0.0");
    // Compared as text, so an added, missing or differently formatted field fails the test.
    EXPECT_EQ(sent.body,
              stats::build_report(*state, stats::ReportEvent::FirstRun, "1.0.0", *platform, "en").dump());
    // The state is marked after the server has answered, so seeing the request does not yet mean
    // that the mark is set.
    ASSERT_TRUE(eventually([&] { return m.inner()->stats().snapshot()->first_run_sent; }, 5s));
    EXPECT_EQ(m.inner()->stats().snapshot()->last_day, "2026-12-18");
    // Within a minute (scaled) the alive report follows; a second start of the tasks adds nothing.
    m.inner()->stats_tasks().start();
    EXPECT_TRUE(eventually([&] { return !reports("alive").empty(); }, 10s));
    EXPECT_EQ(reports("first_run").size(), 1u);
}

TEST_F(StatsReports, ADailyReportOnANewDateCarriesCappedCountersAndCrashesFollow) {
    // The state and the crashes have to be on disk before the manager starts, so the test creates
    // the folder itself.
    std::filesystem::create_directories(env.data);
    StatsState s;
    s.id = kId;
    s.first_run_sent = true;
    // The day before the test clock's date, which makes a daily report due on the first cycle.
    s.last_day = "2026-12-17";
    s.lang = "fr";
    s.counters.completed = 4;
    s.counters.failed = 250'004;
    // One count over the cap, one name the reports do not carry and one plain entry. The report is
    // to hold timeout as 100,000 and dns as 1, without made_up.
    s.counters.errors = {{"timeout", 250'000}, {"made_up", 3}, {"dns", 1}};
    ASSERT_TRUE(stats::write_state(env.data / "usage-stats.json", s));
    // The times rise from 1000 to 1005, so "boom 0" is the oldest and is expected to go first.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(crash::write_pending(env.data / "crashes",
                                         crash::crash_from_panic("boom " + std::to_string(i), std::nullopt,
                                                                 std::string("main"), "1.9.0", 1000 + i)));
    // The first cycle (20 s) well before the first alive report (60 s), which would take a scripted answer.
    use_scale(0.1);
    // The daily report, then the crashes: accepted, refused, then 429 ends the pass.
    server.route("/stats", {.script = {ts::Reply{200}, ts::Reply{200}, ts::Reply{400}, ts::Reply{429}}});
    auto m = env.start();
    m.inner()->stats_tasks().start();
    // Three crashes are posted although six are waiting, because the 429 ends the pass.
    ASSERT_TRUE(eventually([&] { return reports("crash").size() == 3; }, 10s));
    auto daily = reports("daily");
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_EQ(server.requests("/stats").front().body,
              stats::build_report(s, stats::ReportEvent::Daily, "1.0.0", *platform, "fr").dump());
    EXPECT_EQ(daily[0]["errors"], (nlohmann::json{{"dns", 1}, {"timeout", 100'000}}));
    // Of the six, the accepted one and the one answered 400 are removed. The one answered 429 is
    // kept with the three that were not tried, which leaves four.
    ASSERT_TRUE(eventually([&] { return crash::pending(env.data / "crashes").size() == 4; }, 5s));
    auto crashes = reports("crash");
    // A crash report names the version that crashed, not the 1.0.0 that sends it.
    EXPECT_EQ(crashes[0]["app"], "1.9.0");
    EXPECT_EQ(crashes[0]["crash"]["message"], "boom 0");
    EXPECT_FALSE(crashes[0].contains("downloads"));
    auto after = m.inner()->stats().snapshot();
    EXPECT_EQ(after->last_day, "2026-12-18");
    EXPECT_EQ(after->counters.failed, 0u);
    // What the snapshot held is gone, also the part over the cap and the names no report carries.
    EXPECT_TRUE(after->counters.errors.empty());

    // The next local day brings the next daily report and the next crash pass.
    // The task may still be on its way from the crash pass to its wait, where a jump of the clock wakes it.
    server.route("/stats", {.content = ""});
    bool next_day = false;
    // Jumps a day at a time until a second daily report shows up, as a jump made before the task
    // waits may not wake it. Five tries bound the loop.
    for (int day = 0; day < 5 && !next_day; ++day) {
        time->advance(24h);
        next_day = eventually([&] { return reports("daily").size() >= 2; }, 2s);
    }
    ASSERT_TRUE(next_day);
    EXPECT_TRUE(eventually([&] { return crash::pending(env.data / "crashes").empty(); }, 10s));
    // Dates written as year-month-day sort as text in time order. The exact day is left open,
    // because more than one jump may have been needed.
    EXPECT_GT(m.inner()->stats().snapshot()->last_day.value_or(""), "2026-12-18");
}

TEST_F(StatsReports, TheDailyReportFollowsTheLocalDate) {
    // 10:00 UTC on the 18th is already the 19th fourteen hours east.
    ::setenv("TZ", "EAST-14", 1);
    ::tzset();
    std::filesystem::create_directories(env.data);
    StatsState s;
    s.id = kId;
    s.first_run_sent = true;
    // The date in UTC. If the report went by UTC, the day would count as done and no daily report
    // would come.
    s.last_day = "2026-12-18";
    ASSERT_TRUE(stats::write_state(env.data / "usage-stats.json", s));
    server.route("/stats", {.content = ""});
    auto m = env.start();
    m.inner()->stats_tasks().start();
    EXPECT_TRUE(eventually([&] { return reports("daily").size() == 1; }, 10s));
    EXPECT_TRUE(eventually([&] { return m.inner()->stats().snapshot()->last_day == "2026-12-19"; }, 5s));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// Runs the crash pass over seven waiting crashes for several answers, each time with a new manager
// on the same server.
TEST_F(StatsReports, ACrashPassSendsFiveAndStopsAtAnAnswerThatMeansLater) {
    use_scale(0.1);
    struct Case {
        std::vector<ts::Reply> script;  // then the route's own 200
        std::size_t posted, kept;
    };
    // With nothing but 200s, five go out and two of the seven remain. In the other cases the first
    // is accepted and removed, the second answer ends the pass, and its crash stays with the five
    // untried: six kept.
    const Case cases[] = {
        {{}, 5, 2},
        {{ts::Reply{200}, ts::Reply{408}}, 2, 6},
        {{ts::Reply{200}, ts::Reply{429}}, 2, 6},
        {{ts::Reply{200}, ts::Reply{503}}, 2, 6},
    };
    for (const auto& c : cases) {
        // Clears what the case before left, so each one starts from exactly seven.
        std::filesystem::remove_all(env.data / "crashes");
        std::filesystem::create_directories(env.data);
        StatsState s;
        s.id = kId;
        s.first_run_sent = true;
        s.last_day = "2026-12-18";  // no daily report today
        ASSERT_TRUE(stats::write_state(env.data / "usage-stats.json", s));
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(crash::write_pending(
                env.data / "crashes", crash::crash_from_panic("boom " + std::to_string(i), std::nullopt,
                                                              std::string("main"), "1.9.0", 1000 + i)));
        server.route("/stats", {.content = "", .script = c.script});
        // The server keeps its requests from one case to the next, so each case counts from here.
        auto before = reports("crash").size();
        auto m = env.start();
        m.inner()->stats_tasks().start();
        ASSERT_TRUE(eventually([&] { return reports("crash").size() == before + c.posted; }, 10s))
            << c.posted;
        EXPECT_TRUE(eventually([&] { return crash::pending(env.data / "crashes").size() == c.kept; }, 5s))
            << c.posted << " " << c.kept;
        // Leaves time for a post too many to arrive, since the wait above is content as soon as
        // the number is reached.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(reports("crash").size(), before + c.posted);
    }
}

TEST_F(StatsReports, ReportsOverFourKilobytesAreNotSent) {
    server.route("/stats", {.content = ""});
    StatsState s;
    s.id = kId;
    auto report = stats::build_report(s, stats::ReportEvent::Alive, "1.0.0", *platform, "en");
    // The empty pad is part of the measured size, so each x added later makes the report exactly
    // one byte longer.
    report["pad"] = "";
    auto base = report.dump().size();
    struct Lookup : SecretLookup {
        std::optional<std::string> secret(std::string_view) const override { return std::nullopt; }
    } lookup;
    // No proxy and no secrets, so the upload goes straight to the test server.
    ProxySettings direct;
    direct.mode = "none";
    // The largest size that is sent and the first that is refused.
    for (std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
        report["pad"] = std::string(size - base, 'x');
        auto sent = rt::block_on(*env.runtime,
                                 stats::upload(server.url("/stats"), report, "1.0.0", direct, lookup, 2s));
        if (size == 4096)
            EXPECT_TRUE(sent) << sent.error();
        else
            EXPECT_EQ(sent.error(), "report too large");
    }
    // Two uploads but one request: the oversized report was refused before anything went out.
    EXPECT_EQ(server.requests("/stats").size(), 1u);
    server.route("/stats", {.script = {ts::Reply{503}}});
    // The pad still has its oversized length from the loop; with it, the upload would fail on size
    // and not reach the 503.
    report.erase("pad");
    auto refused =
        rt::block_on(*env.runtime, stats::upload(server.url("/stats"), report, "1.0.0", direct, lookup, 2s));
    EXPECT_EQ(refused.error(), "the server answered 503");
}

TEST_F(StatsReports, WithTheStatisticsBlockedNoTaskStarts) {
    ::setenv("JORV_NO_STATS", "1", 1);
    server.route("/stats", {.content = ""});
    auto m = env.start();
    m.inner()->stats_tasks().start();
    // Longer than the scaled minute of 1.2 seconds, after which an alive report would have come.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(server.requests("/stats").empty());
    EXPECT_FALSE(std::filesystem::exists(env.data / "usage-stats.json"));
    ::unsetenv("JORV_NO_STATS");
}

// The tasks on a fake of their mediator: settings it hands out anew for each report.
class StatsSideFake : public TestTasks<StatsTasks::Mediator> {
  public:
    using TestTasks::TestTasks;
    // The test changes the language while the tasks read the settings on other threads, so both
    // sides take the lock.
    void set_language(std::string code) {
        std::lock_guard lock(mutex_);
        settings_.language = std::move(code);
    }
    // Returns a copy made under the lock, so a report keeps the language it started with.
    Settings settings() override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    const SecretLookup& secrets() override { return secrets_; }

  private:
    std::mutex mutex_;
    Settings settings_;
    NoSecrets secrets_;
};

TEST_F(StatsReports, OnTheirOwnEachReportTakesTheLanguageOfItsMomentAndTheTasksStartOnce) {
    server.route("/stats", {.script = {ts::Reply{204}}});
    auto stats = Stats::open(dir.path() / "app", true, false);
    ASSERT_TRUE(stats && stats->snapshot());
    // The language kept in the state. It differs from the one in the settings, so each report
    // shows which of the two it took.
    stats->set_lang("fr");
    auto runtime = rt::Runtime::create(2, 1);
    auto fake = std::make_unique<StatsSideFake>(runtime, time);
    // The tasks take ownership of the fake; this pointer stays valid as long as they live.
    auto* side = fake.get();
    side->set_language("de");
    StatsTasks tasks(std::move(fake), *stats, "3.1.0");

    tasks.start();
    tasks.start();
    // Two starts, but the two tasks of a single one.
    EXPECT_EQ(side->spawned(), 2u);
    ASSERT_TRUE(eventually([&] { return !reports("first_run").empty(); }, 10s));
    // The language of the settings wins over the "fr" in the state.
    EXPECT_EQ(reports("first_run")[0]["lang"], "de");
    EXPECT_EQ(server.requests("/stats").front().header("User-Agent"), "Jorv/3.1.0");
    ASSERT_TRUE(eventually([&] { return stats->snapshot()->first_run_sent; }, 5s));
    EXPECT_EQ(stats->snapshot()->last_day, "2026-12-18");

    // The settings name no language the reports know: the alive report falls back to the state's.
    side->set_language("system");
    // The language is changed between the two reports, so a value read once at the start would
    // still say "de" here.
    ASSERT_TRUE(eventually([&] { return !reports("alive").empty(); }, 10s));
    EXPECT_EQ(reports("alive")[0]["lang"], "fr");
    EXPECT_EQ(reports("first_run").size(), 1u);
    EXPECT_TRUE(side->close()) << "closing ends both tasks";

    // Blocked statistics start no task.
    ::setenv("JORV_NO_STATS", "1", 1);
    // Whether the statistics are blocked is settled when they are opened: the variable is cleared
    // right after, and they stay blocked.
    auto blocked = Stats::open(dir.path() / "other", true, false);
    ::unsetenv("JORV_NO_STATS");
    ASSERT_TRUE(blocked && blocked->blocked());
    auto idle = std::make_unique<StatsSideFake>(runtime, time);
    auto* idle_side = idle.get();
    StatsTasks none(std::move(idle), *blocked, "3.1.0");
    none.start();
    EXPECT_EQ(idle_side->spawned(), 0u);
}

}  // namespace
