// The statistics' tasks on a fake of their mediator, against a recording server: each report takes the
// language of its moment, the tasks start once and end when the engine closes, and blocked statistics
// start nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "core/manager/stats_tasks.hpp"
#include "core/rt.hpp"
#include "core/services.hpp"
#include "core/stats/stats.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

// 2026-12-18 10:00 UTC.
constexpr std::int64_t kMorning = 1'797'588'000'000;

// Answers that no secret is stored, whatever the name asked for, so the tasks under test never
// depend on a real key store.
class NoSecrets : public SecretLookup {
  public:
    std::optional<std::string> secret(std::string_view) const override { return std::nullopt; }
};

// Keeps a future for each spawned task, so a test can count the starts and later wait for the
// ends. The settings sit behind a mutex because the test changes them while tasks on the runtime
// may be reading them.
class FakeManager : public StatsTasks::Mediator {
  public:
    explicit FakeManager(std::shared_ptr<rt::Runtime> runtime) : runtime_(std::move(runtime)) {}
    std::vector<std::future<void>> tasks;
    rt::CancelToken token;
    TestTime clock{kMorning};

    void set_language(std::string code) {
        std::lock_guard lock(mutex_);
        settings_.language = std::move(code);
    }
    TimeSource& time() override { return clock; }
    const rt::CancelToken& closing() override { return token; }
    void spawn(AsyncOp<void> task) override { tasks.push_back(rt::launch(*runtime_, std::move(task))); }
    Settings settings() override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    const SecretLookup& secrets() override { return secrets_; }

  private:
    std::shared_ptr<rt::Runtime> runtime_;
    std::mutex mutex_;
    Settings settings_;
    NoSecrets secrets_;
};

class StatsTasksTest : public ::testing::Test {
  protected:
    // The zone is fixed because a day is derived from kMorning: 10:00 UTC is already the 19th in a
    // zone 14 hours ahead. JORV_NO_STATS left over from the shell would block the statistics and
    // keep the tasks from starting.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ::unsetenv("JORV_NO_STATS");
        ::unsetenv("JORV_SELFTEST");
        auto file = dir.path() / "services.json";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before use_test_file is given the path.
        std::ofstream(file) << R"({"timeScale":0.02,"statsUrl":")" << server.url("/stats") << R"("})";
        ASSERT_TRUE(services::use_test_file(file));
        server.route("/stats", {.script = {ts::Reply{204}}});
    }
    // Filters the server's request log anew at each call, so a test can poll it until a report
    // arrives. A body that is not JSON is skipped, since the parser is told not to throw.
    std::vector<nlohmann::json> reports(std::string_view event) {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requests("/stats")) {
            auto j = nlohmann::json::parse(r.body, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
        }
        return out;
    }
    jorv::tests::Sandbox dir;
    ts::FaultServer server;
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(2, 1);
};

TEST_F(StatsTasksTest, EachReportTakesTheLanguageOfItsMomentAndTheTasksStartOnce) {
    auto stats = Stats::open(dir.path() / "app", true, false);
    ASSERT_TRUE(stats && stats->snapshot());
    // The state's language differs from the one in the settings, so a report shows which of the
    // two it took.
    stats->set_lang("fr");
    auto fake = std::make_unique<FakeManager>(runtime);
    // StatsTasks takes ownership of the fake, so this pointer is good just as long as `tasks`
    // lives.
    auto* m = fake.get();
    m->set_language("de");
    StatsTasks tasks(std::move(fake), *stats, "3.1.0");

    tasks.start();
    // The second call must add nothing: the count below stays at 2 instead of growing to 4.
    tasks.start();
    EXPECT_EQ(m->tasks.size(), 2u);
    ASSERT_TRUE(eventually([&] { return !reports("first_run").empty(); }, 10s));
    EXPECT_EQ(reports("first_run")[0]["lang"], "de");
    EXPECT_EQ(server.requests("/stats").front().header("User-Agent"), "Jorv/3.1.0");
    // The server can log the request before the sender has stored that it succeeded, so the flag
    // is waited for rather than read at once.
    ASSERT_TRUE(eventually([&] { return stats->snapshot()->first_run_sent; }, 5s));
    EXPECT_EQ(stats->snapshot()->last_day, "2026-12-18");

    // The settings name no language the reports know: the alive report falls back to the state's.
    m->set_language("system");
    ASSERT_TRUE(eventually([&] { return !reports("alive").empty(); }, 10s));
    EXPECT_EQ(reports("alive")[0]["lang"], "fr");
    EXPECT_EQ(reports("first_run").size(), 1u);

    // The tasks are told to end before their futures are waited for; they use the fake and the
    // statistics, which go away with this test.
    m->token.cancel();
    for (auto& t : m->tasks) EXPECT_EQ(t.wait_for(10s), std::future_status::ready);
}

TEST_F(StatsTasksTest, BlockedStatisticsStartNoTask) {
    ::setenv("JORV_NO_STATS", "1", 1);
    // The variable is set just around the opening, so the block must be taken up there and last
    // after the variable is gone.
    auto stats = Stats::open(dir.path() / "app", true, false);
    ::unsetenv("JORV_NO_STATS");
    ASSERT_TRUE(stats && stats->blocked());
    auto fake = std::make_unique<FakeManager>(runtime);
    auto* m = fake.get();
    StatsTasks tasks(std::move(fake), *stats, "3.1.0");
    tasks.start();
    EXPECT_TRUE(m->tasks.empty());
}

}  // namespace
