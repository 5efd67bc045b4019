// Remote status against real servers: what each failed fetch tells, how a maintenance document stops and
// later resumes real downloads (one of them through its queue), and that a restart while locked stays
// locked.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/manager/grabber_runs.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/queue_runner.hpp"
#include "core/services.hpp"
#include "grabber/crawl.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

constexpr std::string_view kPaused = "Jorv is paused: work is in progress";

// The size is also the seed: the same size gives the same bytes in each run, and files of
// different sizes get different contents.
std::string random_bytes(std::size_t n) {
    std::mt19937_64 gen(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// string, which then differs from any non-empty file it is compared with.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The services' waits and limits on a test scale (10 s become 300 ms), for the whole test program.
void use_services(const jorv::tests::Sandbox& dir, const std::string& extra = "", double scale = 0.03) {
    auto file = dir.path() / "services.json";
    // `extra` is pasted in right after the scale, so it must begin with a comma: `,"caFile":""`
    // with 0.03 gives {"timeScale":0.03,"caFile":""}.
    std::ofstream(file) << R"({"timeScale":)" << scale << extra << "}";
    // A failed assertion here leaves just this helper; the calling test goes on with its failure
    // already recorded.
    ASSERT_TRUE(services::use_test_file(file));
}

ts::Reply doc(std::string_view status) {
    return ts::Reply{
        200, {{"Content-Type", "application/json"}}, R"({"status":")" + std::string(status) + R"("})"};
}

// Starts from one good document already fetched and a polling interval of an hour, so the fetches
// that a test looks at are those it asks for through check().
class StatusFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        use_services(dir);
        env.seed_settings(env.settings());
        manager.emplace(env.start());
        inner = manager->inner();
        server.route("/s.json", {.script = {doc("ok")}});
        // The address already carries a query, so the last check of the test can show that the
        // added parameter is joined to it with an ampersand.
        inner->remote_status().start_polling(server.url("/s.json?a=1"), 1h);
        // Waits for the first poll to finish; otherwise its fetch could still be under way when a
        // test changes the route.
        ASSERT_TRUE(eventually([&] { return inner->remote_status().view().checked_at.has_value(); }, 10s));
    }
    // One check with the route set to `route`; the view it answers.
    ServiceLock check(ts::Route route) {
        server.route("/s.json", std::move(route));
        // Blocks the test's thread until the check has its result, so the view belongs to the
        // route set just above.
        return rt::block_on(*env.runtime, inner->remote_status().check());
    }
    jorv::tests::Sandbox dir;
    ManagerEnv env;
    ts::FaultServer server;
    // Declared after the environment and the server, so the manager is destroyed before either of
    // them.
    std::optional<Manager> manager;
    std::shared_ptr<Inner> inner;
};

TEST_F(StatusFetch, EachFailureIsNotedWithItsText) {
    const std::string invalid = "the status document is not valid; keeping the last known state";
    struct Case {
        const char* what;
        ts::Route route;
        // A prefix is enough because the text for an unreachable server goes on with the
        // particular reason.
        std::string error;  // a prefix
    };
    // The same 70,000 bytes come once in chunks, with no length announced, and once with the
    // length declared; both must end in the same error.
    ts::Route chunked{.content = std::string(70'000, ' '), .chunked = true};
    ts::Route declared{.script = {ts::Reply{200, {}, std::string(70'000, ' ')}}};
    // The reply stops partway through its body, so the fetch can end just by its time limit, 10 s
    // scaled to 300 ms.
    ts::Route slow{.content = R"({"status":"ok"})", .stall_after = 3};
    // The target lies in a range reserved for documentation, where no server is expected. The
    // redirect must be refused for its plain http scheme, which the text looked for after the loop
    // confirms.
    ts::Route far{.redirect = std::pair<int, std::string>{302, "http://192.0.2.1/s.json"}};
    const Case cases[] = {
        {"304", {.script = {ts::Reply{304}}}, "status server answered HTTP 304 Not Modified"},
        {"503", {.script = {ts::Reply{503}}}, "status server answered HTTP 503 Service Unavailable"},
        {"empty", {.script = {ts::Reply{200}}}, invalid},
        {"declared 70,000 bytes", declared, invalid},
        {"70,000 bytes chunked", chunked, invalid},
        {"a piece too slow", slow, "status download timed out"},
        {"a redirect to plain http", far, "cannot reach the status server: "},
    };
    // The cases share one manager, whose last good document said ok. A failed fetch keeps that
    // state, so the view stays enabled and unlocked and just its error changes.
    for (const auto& c : cases) {
        auto view = check(c.route);
        ASSERT_TRUE(view.last_error) << c.what;
        EXPECT_TRUE(view.last_error->starts_with(c.error)) << c.what << ": " << *view.last_error;
        EXPECT_TRUE(view.enabled);
        EXPECT_FALSE(view.locked);
    }
    // The table compares the beginning of this message; here its reason is checked too.
    EXPECT_NE(check(far).last_error->find("redirect to a non-https address"), std::string::npos);

    // Six redirects in a row are one too many.
    for (int i = 1; i <= 6; ++i)
        server.route("/r" + std::to_string(i),
                     {.redirect = std::pair<int, std::string>{302, "/r" + std::to_string(i + 1)}});
    // A valid document waits at the end of the chain, where i = 6 sends /r6 to /r7. If all the
    // redirects were followed there would be no error, and the expectation below would fail.
    server.route("/r7", {.content = R"({"status":"ok"})"});
    auto view = check({.redirect = std::pair<int, std::string>{302, "/r1"}});
    EXPECT_NE(view.last_error.value_or("").find("too many redirects"), std::string::npos);

    // A good document clears the error.
    view = check({.script = {doc("ok")}});
    // The view still held the redirect error from the previous check, so an empty error shows that
    // success removes it.
    EXPECT_FALSE(view.last_error);
    auto sent = server.requests("/s.json").back();
    EXPECT_TRUE(sent.target.starts_with("/s.json?a=1&_hs=")) << sent.target;
    EXPECT_EQ(sent.header("Cache-Control"), "no-cache");
    EXPECT_EQ(sent.header("Pragma"), "no-cache");
    EXPECT_EQ(sent.header("Accept"), "application/json, text/plain, */*");
    EXPECT_EQ(sent.header("User-Agent"), "Jorv/1.0.0");
}

TEST(StatusOff, CheckingAnswersAtOnceWithoutTheNetwork) {
    ManagerEnv env;
    auto m = env.start();
    // Polling is switched off before the check, which must then return a view without a time of
    // checking, as no fetch took place.
    m.inner()->remote_status().disable();
    auto view = rt::block_on(*env.runtime, m.inner()->remote_status().check());
    EXPECT_FALSE(view.enabled);
    EXPECT_FALSE(view.locked);
    EXPECT_FALSE(view.checked_at);
}

TEST(StatusPoll, ACheckDuringAPollsFetchFetchesAfterIt) {
    jorv::tests::Sandbox dir;
    use_services(dir);
    ManagerEnv env;
    env.seed_settings(env.settings());
    auto m = env.start();
    ts::FaultServer server;
    server.route("/s.json", {.content = R"({"status":"ok"})", .stall_after = 3});
    m.inner()->remote_status().start_polling(server.url("/s.json"), 1h);
    // The poll's request must have reached the server before check() is called, or the two would
    // not overlap.
    ASSERT_TRUE(eventually([&] { return server.requests("/s.json").size() == 1; }, 10s));
    auto view = rt::block_on(*env.runtime, m.inner()->remote_status().check());
    auto sent = server.requests("/s.json");
    // Two requests show that the check does not simply take over the result of the poll's fetch
    // but makes one of its own afterwards.
    ASSERT_EQ(sent.size(), 2u);
    // The check's own request waited for the poll's to run out its scaled 10 s (300 ms).
    EXPECT_GE(sent[1].at - sent[0].at, 250ms);
    // The route still stalls, so the check's own fetch times out as well.
    EXPECT_EQ(view.last_error, "status download timed out");
}

TEST(StatusHttps, TheServicesCaIsTrustedForTheStatusDocument) {
    jorv::tests::Sandbox dir;
    ts::TestCa ca(dir.path() / "ca");
    // The web root is a directory of its own, apart from the one that holds the test authority and
    // the services file.
    jorv::tests::Sandbox root;
    std::ofstream(root.path() / "status.json") << R"({"status":"maintenance","title":"Back soon"})";
    ts::Nginx web({.root = root.path(), .https = true, .ca = &ca});
    // Unscaled: a TLS handshake on a loaded machine can outlast a scaled request limit.
    use_services(dir, R"(,"caFile":")" + ca.ca_cert().string() + "\"", 1.0);
    ManagerEnv env;
    auto m = env.start();
    m.inner()->remote_status().start_polling(web.url("/status.json"), 1h);
    // The lock can come just from the maintenance document, so reaching it shows that the
    // certificate signed by the test authority was accepted.
    EXPECT_TRUE(eventually([&] { return m.inner()->service_locked(); }, 10s));
    EXPECT_EQ(m.inner()->remote_status().view().title, "Back soon");
    // The services file holds for the whole test program, so the short scale and an empty caFile
    // are put back for the tests that follow.
    use_services(dir, R"(,"caFile":"")");
}

// Offers two slow downloads, one on its own and one in the queue "main", stored before a test
// creates its manager. Polling is left to the tests, which choose when the lock begins.
class ServiceLockRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        use_services(dir);
        // Long enough at 150 KB/s that neither finishes before the lock on a loaded machine.
        ts::write_file(root.path() / "a.bin", random_bytes(1'500'000));
        ts::write_file(root.path() / "b.bin", random_bytes(1'200'000));
        // At about 150 KB/s, 1,500,000 bytes take roughly 10 s and 1,200,000 bytes roughly 8 s,
        // which leaves time to lock in the middle of both.
        web.emplace(ts::Nginx::Options{.root = root.path(), .server_extra = "limit_rate 150k;"});
        status.route("/s.json", {.content = R"({"status":"ok"})"});
        Queue q;
        q.id = "main";
        q.name = "Main";
        q.items = {2};
        auto a = env.download(1, web->url("/a.bin"), "a.bin");
        auto b = env.download(2, web->url("/b.bin"), "b.bin");
        // The web server's limit counts for each connection, so several connections would multiply
        // the speed and could finish a file before the lock.
        a.max_connections = b.max_connections = 1;
        // The link is kept on both sides: the queue lists item 2, and the download names its
        // queue.
        b.queue_id = "main";
        env.seed(a);
        env.seed(b);
        env.with_store([&](Store& s) { s.save_queues(std::vector<Queue>{q}); });
        env.seed_settings(env.settings());
    }
    // Connecting counts as running too, so a test need not catch the moment when data flows. The
    // id must exist, as the record is used unchecked.
    bool running(Inner& inner, std::uint64_t id) {
        auto st = inner.record(id)->status;
        return st == DownloadStatus::Downloading || st == DownloadStatus::Connecting;
    }
    jorv::tests::Sandbox dir, root;
    std::optional<ts::Nginx> web;
    ts::FaultServer status;
    ManagerEnv env;
};

TEST_F(ServiceLockRuns, MaintenancePausesWorkAndOkResumesIt) {
    // Held in an optional so that the manager can be destroyed and made again on the same
    // environment and store.
    std::optional<Manager> m(env.start());
    auto inner = m->inner();
    EventLog log(m->take_events());
    inner->start({1});
    // One download is started directly and the other through its queue, because the lock remembers
    // these two kinds of work in separate lists.
    inner->start_queue("main");
    ASSERT_TRUE(eventually([&] { return running(*inner, 1) && running(*inner, 2); }, 10s));
    inner->remote_status().start_polling(status.url("/s.json"), 200ms);

    status.route("/s.json", {.content = R"({"status":"maintenance","title":"Upgrade"})"});
    ASSERT_TRUE(eventually([&] { return inner->service_locked(); }, 5s));
    // Being locked and having stopped are separate moments: the downloads wind down after the lock
    // is set, so their end is waited for.
    EXPECT_TRUE(eventually([&] { return inner->active_count() == 0; }, 10s));
    EXPECT_TRUE(env.relay->paused.load());
    AddRequest add;
    add.url = web->url("/a.bin");
    add.file_name = "again.bin";
    add.start_now = true;
    auto refused = inner->add(add);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, kPaused);
    auto remembered = inner->load_resume_list("remote_status_resume");
    // Download 2 is missing here on purpose: it comes back through "main", and listing it as well
    // would also resume it outside its queue.
    EXPECT_EQ(remembered.downloads, std::vector<std::uint64_t>{1});
    EXPECT_EQ(remembered.queues, std::vector<std::string>{"main"});
    // The event comes through the channel the log's thread reads: on a loaded machine after the checks above.
    ASSERT_TRUE(log.wait_count<CoreEvent::ServiceLockChanged>(1, 10s));
    auto locked_view = log.all<CoreEvent::ServiceLockChanged>().back().view;
    EXPECT_TRUE(locked_view.locked);
    EXPECT_EQ(locked_view.reason, LockReason::Maintenance);

    // A restart while locked stays locked until a document lifts the lock.
    m.reset();
    // The new manager finds the lock in the same store; no polling has been started on it yet, so
    // no fetched document can have set it.
    m.emplace(env.start());
    // The earlier pointer belongs to the manager just destroyed and must not be used for the
    // checks that follow.
    inner = m->inner();
    EXPECT_TRUE(inner->service_locked());
    EXPECT_EQ(inner->active_count(), 0u);
    // Work wrongly resumed at the start would need a moment to appear, so the count is looked at
    // again after a pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inner->active_count(), 0u);

    status.route("/s.json", {.content = R"({"status":"ok"})"});
    // Polling was started on the earlier manager, so the new one must be given the address before
    // it can see the lock lifted.
    inner->remote_status().start_polling(status.url("/s.json"), 200ms);
    ASSERT_TRUE(eventually([&] { return !inner->service_locked(); }, 5s));
    EXPECT_FALSE(env.relay->paused.load());
    ASSERT_TRUE(eventually(
        [&] {
            return inner->record(1)->status == DownloadStatus::Completed &&
                   inner->record(2)->status == DownloadStatus::Completed;
        },
        60s));
    // Comparing whole files shows that the part fetched before the pause and the part fetched
    // after it join without a gap or an overlap.
    EXPECT_EQ(slurp(env.downloads / "a.bin"), slurp(root.path() / "a.bin"));
    EXPECT_EQ(slurp(env.downloads / "b.bin"), slurp(root.path() / "b.bin"));
    // The list must be empty after the resume, or a later unlocking could start the same download
    // again.
    EXPECT_TRUE(inner->load_resume_list("remote_status_resume").downloads.empty());
}

TEST_F(ServiceLockRuns, AGrabberRunEndsWhenTheLockBegins) {
    ts::FaultServer site;
    site.route(
        "/", {.content = R"(<a href="/s1.html">1</a><a href="/s2.html">2</a>)", .content_type = "text/html"});
    for (const char* p : {"/s1.html", "/s2.html"})
        site.route(p, {.content = std::string(50000, 'x'), .content_type = "text/html", .stall_after = 5});
    auto options = env.options();
    // The crawl has to be in the options before the manager is created, hence Manager::create here
    // instead of the environment's start().
    options.grabber_crawl = std::make_shared<jorv::grabber::crawl::Crawl>();
    auto made = Manager::create(std::move(options));
    ASSERT_TRUE(made.has_value());
    std::optional<Manager> m(std::move(*made));
    auto inner = m->inner();
    GrabberProject project;
    project.start_url = site.url("/");
    project.depth = 1;
    project.same_site_only = true;
    project.file_types = {"pdf"};
    project.concurrency = 4;
    auto run = inner->grabber_start(project);
    ASSERT_TRUE(run) << run.error();
    // Waiting for a linked page to be requested puts the run past its start page and into the
    // stalled part.
    ASSERT_TRUE(eventually([&] { return site.requests("/s2.html").size() >= 1; }, 10s));
    ASSERT_TRUE(inner->grabber_runs().state(*run)->running);

    status.route("/s.json", {.content = R"({"status":"maintenance","title":"Upgrade"})"});
    inner->remote_status().start_polling(status.url("/s.json"), 200ms);
    ASSERT_TRUE(eventually([&] { return inner->service_locked(); }, 5s));
    // The run ends some time after the lock is set, so its state is polled until it is done and no
    // longer running.
    EXPECT_TRUE(eventually(
        [&] {
            auto s = inner->grabber_runs().state(*run);
            return s && s->done && !s->running;
        },
        10s));
    auto refused = inner->grabber_start(project);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, kPaused);
    m->close();
}

// Starting refuses itself as adding does, with the same text, whichever door asks: nothing runs, no queue
// begins and the queue's download is not marked queued.
TEST_F(ServiceLockRuns, StartsAreRefusedLikeAddsWhileLocked) {
    // A maintenance document stored before the start makes the manager begin locked, with no
    // status server and no wait for a poll.
    nlohmann::json persisted = {{"doc", {{"status", "maintenance"}}},
                                {"fetchedAt", jorv::common::fs::now_ms()}};
    env.with_store([&](Store& s) { s.set_kv("remote_status", persisted.dump()); });
    auto m = env.start();
    auto inner = m.inner();
    ASSERT_TRUE(inner->service_locked());

    // The three ways of starting are called through one signature, so the same refusal is expected
    // of each and a failure names the way that broke.
    const std::pair<const char*, std::function<std::expected<void, Failure>()>> starts[] = {
        {"start",
         [&] {
             return inner->start({1, 2});
         }},
        {"start_queue", [&] { return inner->start_queue("main"); }},
        {"resume_all", [&] { return inner->resume_all(); }},
    };
    for (const auto& [what, start] : starts) {
        auto refused = start();
        ASSERT_FALSE(refused) << what;
        EXPECT_EQ(refused.error().text, kPaused) << what;
    }
    // A start that was refused but still left work behind would show only after a moment, so the
    // state is checked after a pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inner->active_count(), 0u);
    EXPECT_EQ(inner->record(2)->status, DownloadStatus::Stopped);
    EXPECT_FALSE(inner->queues().list().front().running);
    // The web server's own log gives the outside proof: not even a first request for either file
    // was sent.
    EXPECT_TRUE(web->requests().empty());
    m.close();
}

}  // namespace
