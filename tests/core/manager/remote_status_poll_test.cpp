// The remote status's poll on fakes of its two mediators, against a real status server: what a locking
// document makes it remember and stop, the user's check with each kind of answer, and that nothing is
// polled without a runner.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/manager/remote_status.hpp"
#include "core/net/http.hpp"
#include "core/rt.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

// Runs RemoteStatus together with a runner, so documents are fetched over HTTP from a local server
// on runtime threads. Poll builds both fakes, hands their ownership to RemoteStatus and keeps raw
// pointers for the assertions. The poll's task fetches in the background, while the test thread
// waits with eventually or blocks on check(). The manager's clock stands still at kNow, which
// makes the query value added to each request predictable, but the waits between rounds pass in
// real time.
constexpr std::int64_t kNow = 1'780'000'000'000;

// Called from the runtime's threads while the test reads it.
class FakeManager : public RemoteStatus::Mediator {
  public:
    // Atomic because the poll raises it on a runtime thread while the test thread waits for it to
    // change.
    std::atomic<int> pauses{0};

    std::optional<std::string> stored(std::string_view key) override {
        std::lock_guard lock(mutex_);
        auto it = kv_.find(key);
        // Returns a copy made under the lock, so a later store cannot change what the caller
        // holds.
        if (it == kv_.end()) return std::nullopt;
        return it->second;
    }
    std::int64_t wall_ms() override { return kNow; }
    void lock_changed(bool) override {}
    void resume_paused_downloads() override {}
    void store(std::string_view key, std::string_view value) override {
        std::lock_guard lock(mutex_);
        kv_[std::string(key)] = value;
    }
    void pause_work() override { ++pauses; }
    void push_config() override {}
    void emit(ServiceLock) override {}
    void spawn_status_resume() override {}

  private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> kv_;
};

class FakeRunner : public TestTasks<RemoteStatus::Runner> {
  public:
    explicit FakeRunner(std::shared_ptr<rt::Runtime> runtime)
        : TestTasks(std::move(runtime), std::make_shared<SystemTime>()) {}
    // Has no lock: fill it before start_polling, because afterwards running() may read it from a
    // runtime thread.
    ResumeList now_running;

    std::expected<http::Client, std::string> client(std::chrono::milliseconds limit) override {
        return http::service_client(ProxySettings{}, secrets_, limit, true);
    }
    ResumeList running() override { return now_running; }

  private:
    NoSecrets secrets_;
};

// The raw pointers lead into objects that remote owns, so they are valid only as long as remote
// is.
struct Poll {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(2, 1);
    FakeManager* manager = nullptr;
    FakeRunner* runner = nullptr;
    std::unique_ptr<RemoteStatus> remote;
    explicit Poll(bool with_runner = true) {
        auto m = std::make_unique<FakeManager>();
        manager = m.get();
        std::unique_ptr<FakeRunner> r;
        // Without a runner RemoteStatus receives a null pointer and the member stays null, which
        // the destructor has to check.
        if (with_runner) {
            r = std::make_unique<FakeRunner>(runtime);
            runner = r.get();
        }
        remote = std::make_unique<RemoteStatus>(std::move(m), "1.2.0", std::move(r));
    }
    ~Poll() {
        // The destructor's body runs before the members are destroyed, so the tasks are closed
        // while remote and its mediators still exist.
        if (runner) runner->close();
    }
};

TEST(RemoteStatusPoll, ALockingDocumentRemembersWhatRanWithoutDuplicatesAndStopsIt) {
    ts::FaultServer server;
    server.route("/s.json", {.content = R"({"status":"maintenance","title":"Upgrade"})"});
    Poll p;
    // An earlier list is already stored. Joined with what runs now, 3 and "night" occur in both
    // and must appear once: downloads 3, 5 and queues night, main, the stored entries first.
    p.manager->store("remote_status_resume", R"({"downloads":[3],"queues":["night"]})");
    p.runner->now_running = {{3, 5}, {"main", "night"}};

    p.remote->start_polling(server.url("/s.json?a=1"), 50ms);
    p.remote->start_polling(server.url("/other.json"), 50ms);  // once per run
    // The checks below read at once, so the lock and the remembered list must be in place before
    // pause_work is called.
    ASSERT_TRUE(eventually([&] { return p.manager->pauses == 1; }, 10s));
    EXPECT_TRUE(p.remote->locked());
    // One task after two calls: the second start_polling spawned nothing, and its address is never
    // requested.
    EXPECT_EQ(p.runner->spawned(), 1u);
    EXPECT_EQ(p.manager->pauses, 1);
    auto remembered = nlohmann::json::parse(p.manager->stored("remote_status_resume").value_or(""));
    EXPECT_EQ(remembered, (nlohmann::json{{"downloads", {3, 5}}, {"queues", {"night", "main"}}}));

    // It goes on polling at the fixed interval; a document that still locks stops nothing more.
    ASSERT_TRUE(eventually([&] { return server.requests("/s.json").size() >= 3; }, 10s));
    EXPECT_EQ(p.manager->pauses, 1);
    EXPECT_TRUE(server.requests("/other.json").empty());
    auto first = server.requests("/s.json").front();
    // The address already has a query, so the time is joined with "&" instead of "?".
    EXPECT_EQ(first.target, "/s.json?a=1&_hs=" + std::to_string(kNow));
    EXPECT_EQ(first.header("User-Agent"), "Jorv/1.2.0");

    EXPECT_TRUE(p.runner->close()) << "closing ends the poll";
}

TEST(RemoteStatusPoll, TheChecksAnswerWhatEachFetchLeaves) {
    struct Case {
        const char* what;
        ts::Reply reply;
        bool locked;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"a locking document", {200, {}, R"({"status":"maintenance"})"}, true, std::nullopt},
        {"a document that does not lock", {200, {}, R"({"status":"ok"})"}, false, std::nullopt},
        {"a server error", {503, {}, "busy"}, false, "status server answered HTTP 503 Service Unavailable"},
        {"no document",
         {200, {}, "<html>"},
         false,
         "the status document is not valid; keeping the last known state"},
        {"a document too large",
         {200, {}, std::string(70'000, ' ')},
         false,
         "the status document is not valid; keeping the last known state"},
    };
    for (const auto& c : cases) {
        ts::FaultServer server;
        // The poll's first round and the check fetch one after the other, whichever comes first.
        server.route("/s.json", {.script = {c.reply, c.reply}});
        Poll p;
        // With an hour between rounds the poll fetches once per case, which makes the two scripted
        // replies and the count of two requests exact.
        p.remote->start_polling(server.url("/s.json"), 1h);
        auto view = jorv::core::rt::block_on(*p.runtime, p.remote->check());
        EXPECT_EQ(view.locked, c.locked) << c.what;
        EXPECT_EQ(view.last_error, c.error) << c.what;
        EXPECT_TRUE(view.enabled) << c.what;
        // Both fetches receive the same locking document, yet work is paused once: only the change
        // to locked pauses.
        EXPECT_EQ(p.manager->pauses, c.locked ? 1 : 0) << c.what;
        // The check may return before the poll's own round has reached the server, so the second
        // request is waited for.
        EXPECT_TRUE(eventually([&] { return server.requests("/s.json").size() == 2; }, 10s)) << c.what;
    }
}

TEST(RemoteStatusPoll, WithoutARunnerNothingIsPolled) {
    ts::FaultServer server;
    server.route("/s.json", {.content = R"({"status":"maintenance"})"});
    Poll p(false);
    p.remote->start_polling(server.url("/s.json"), 50ms);
    auto view = jorv::core::rt::block_on(*p.runtime, p.remote->check());
    EXPECT_FALSE(view.locked);
    // The address is ignored as well when there is no runner: the status does not even count as
    // enabled.
    EXPECT_FALSE(view.enabled);
    // Four intervals of 50 ms, enough for a poll that had started to show up as a request.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
