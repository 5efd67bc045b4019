#include "app/commands/dispatch.hpp"

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/records.hpp"
#include "tests/support/wait.hpp"

namespace jorv::app::commands {
namespace {

using ::testing::HasSubstr;

// A dispatcher with no engine behind it: every body is missing unless a test binds one.
struct Fixture {
    std::shared_ptr<core::rt::Runtime> runtime = core::rt::Runtime::create(2, 2);
    Dispatcher d{Env{nullptr, nullptr, nullptr, runtime}};
    ~Fixture() { runtime->shutdown(); }

    // Calls and waits for the answer; nullopt when the dispatcher does not know the name.
    std::optional<Answer> call_with(std::string_view name, Payload payload, std::string window = "main") {
        std::promise<Answer> p;
        auto f = p.get_future();
        if (!d.invoke(name, std::move(payload), std::move(window),
                      Resolver([&p](Answer a) { p.set_value(std::move(a)); })))
            return std::nullopt;
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return Answer(std::unexpected(jorv::core::Failure::words("no answer")));
        return f.get();
    }
    std::optional<Answer> call(std::string_view name, std::string_view args) {
        return call_with(name, Payload(nlohmann::json::parse(args)));
    }
};

TEST(CommandIndex, HoldsEveryCommandOnceWithItsRunMode) {
    std::set<std::string_view> names;
    std::size_t inline_n = 0, async_n = 0, job_n = 0;
    std::apply(
        [&](auto... c) {
            ((names.insert(decltype(c)::name), (decltype(c)::runs == Runs::Inline  ? ++inline_n
                                                : decltype(c)::runs == Runs::Async ? ++async_n
                                                                                   : ++job_n)),
             ...);
        },
        AllCommands{});
    EXPECT_EQ(names.size(), 88u);
    // The two integration commands read browser profiles and copy folders, the player's subtitles read a
    // growing file, a list import reads whatever file it is given: they run as jobs.
    // A pause answers once its runs have stored their progress: it waits on them as a task.
    EXPECT_EQ(inline_n, 58u);
    EXPECT_EQ(async_n, 18u);
    EXPECT_EQ(cmd::pause_downloads::runs, Runs::Async);
    EXPECT_EQ(job_n, 12u);
    EXPECT_EQ(cmd::play_subtitles::runs, Runs::AsyncJob);
    EXPECT_EQ(cmd::integration_status::runs, Runs::AsyncJob);
    EXPECT_EQ(cmd::install_integration::runs, Runs::AsyncJob);
    EXPECT_EQ(cmd::import_list::runs, Runs::AsyncJob);
}

TEST(CommandIndex, WindowCommandsRunOnTheMainThreadUnderNamesOfTheirOwn) {
    std::set<std::string_view> names;
    std::size_t main_n = 0;
    std::apply(
        [&](auto... c) {
            ((names.insert(decltype(c)::name), main_n += decltype(c)::runs == Runs::Main), ...);
        },
        Index{});
    EXPECT_EQ(names.size(), std::tuple_size_v<Index>) << "a name is in the index twice";
    EXPECT_EQ(main_n, std::tuple_size_v<WindowCommands>);
    std::apply(
        [&](auto... c) { ([&] { EXPECT_EQ(decltype(c)::runs, Runs::Main) << decltype(c)::name; }(), ...); },
        WindowCommands{});
    EXPECT_EQ(cmd::set_title::name, "set_title");
    EXPECT_EQ(cmd::dialog_file::keys, (std::array<std::string_view, 3>{"title", "defaultPath", "filters"}));
}

TEST(Dispatch, ArgumentErrorsComeFirstAndMissingBodiesAnswerNotFound) {
    Fixture fx;
    struct Case {
        std::string_view name, args, says;
    };
    const Case cases[] = {
        // A name is matched exactly: it is not the dispatcher's call at all (see below).
        {"get_download", R"({})",
         "invalid args `id` for command `get_download`: command get_download missing required key id"},
        {"get_download", R"({"id":"7"})",
         "invalid args `id` for command `get_download`: invalid type: string \"7\", expected u64"},
        {"get_download", R"({"id":-1})",
         "invalid args `id` for command `get_download`: invalid value: integer `-1`, expected u64"},
        {"get_download", R"({"id":7.0})",
         "invalid args `id` for command `get_download`: invalid type: floating point `7.0`, expected u64"},
        {"get_download", R"({"id":null})",
         "invalid args `id` for command `get_download`: invalid type: null, expected u64"},
        {"delete_downloads", R"({"ids":[1,2]})",
         "invalid args `deleteFiles` for command `delete_downloads`: command delete_downloads missing "
         "required key "
         "deleteFiles"},
        // The first failing argument ends the call; later ones are not read.
        {"delete_downloads", R"({"ids":"x"})",
         "invalid args `ids` for command `delete_downloads`: invalid type: string \"x\", expected a "
         "sequence"},
        {"save_settings", R"({})",
         "invalid args `settings` for command `save_settings`: command save_settings missing required key "
         "settings"},
        {"save_settings", R"({"settings":{"maxConnections":8.0}})",
         "invalid args `settings` for command `save_settings`: invalid type: floating point `8.0`, expected "
         "u32"},
        {"new_pending_links", R"({"urls":[],"source":"web"})",
         "invalid args `source` for command `new_pending_links`: unknown variant `web`, expected one of "
         "`browser`, "
         "`batch`, `clipboard`, `import`, `grabber`"},
        {"update_download", R"({"id":1,"patch":[]})",
         "invalid args `patch` for command `update_download`: invalid length 0, expected struct "
         "DownloadPatch with "
         "11 elements"},
        // Well-formed calls reach the body, which does not exist yet; an ignored key changes nothing.
        {"list_downloads", R"({"unknown":1})", "Command list_downloads not found"},
        {"get_download", R"({"id":7})", "Command get_download not found"},
        {"set_queue", R"({"ids":[1],"queueId":null})", "Command set_queue not found"},
        {"set_queue", R"({"ids":[1]})", "Command set_queue not found"},
        {"probe_url", R"({"req":{}})", "Command probe_url not found"},
        {"find_orphan_parts", R"({})", "Command find_orphan_parts not found"},
        // A payload that is not an object has none of the keys.
        {"get_download", R"([7])",
         "invalid args `id` for command `get_download`: command get_download missing required key id"},
        // The byte-body command refuses a JSON body before anything else.
        {"import_dropped_files", R"({"bytes":"AAAA"})", "the dropped files did not arrive intact"},
    };
    for (const auto& c : cases) {
        auto a = fx.call(c.name, c.args);
        ASSERT_TRUE(a.has_value()) << c.name;
        ASSERT_FALSE(a->has_value()) << c.name << " " << c.args;
        EXPECT_EQ(a->error().text, c.says) << c.name << " " << c.args;
    }
}

TEST(Dispatch, UnknownNamesAreNotTheDispatchersCalls) {
    Fixture fx;
    EXPECT_FALSE(fx.call("List_downloads", "{}").has_value());
    std::string answered;
    EXPECT_FALSE(fx.d.invoke("List_downloads", nlohmann::json::object(), "main",
                             Resolver([&](Answer a) { answered = a.error().text; })));
    EXPECT_EQ(answered, "Command List_downloads not found");
    EXPECT_FALSE(fx.call("list_downloads ", "{}").has_value());
    EXPECT_FALSE(fx.call("", "{}").has_value());
    EXPECT_EQ(not_found_text("List_downloads"), "Command List_downloads not found");
}

TEST(Dispatch, ABytesBodyIsRefusedForJsonArgumentsAndTakenByTheDropCommand) {
    Fixture fx;
    auto a = fx.call_with("get_download", Payload(Bytes{{1, 2, 3}}));
    ASSERT_TRUE(a && !a->has_value());
    EXPECT_EQ(a->error().text,
              "invalid args `id` for command `get_download`: command get_download expected a value for key "
              "id but the "
              "IPC call used a bytes payload");
    a = fx.call_with("import_dropped_files", Payload(Bytes{{2, 0, 0, 0, '[', ']'}}));
    ASSERT_TRUE(a && !a->has_value());
    EXPECT_EQ(a->error().text, "Command import_dropped_files not found");
}

TEST(Dispatch, BoundBodiesGetTheirArgumentsTheCallerAndTheirAnswer) {
    Fixture fx;
    std::string seen_window;
    fx.d.bind<cmd::set_queue>([&](Ctx& ctx, Ids ids, std::optional<Text> queue) -> Answer {
        seen_window = ctx.window;
        return std::to_string(ids.size()) + (queue ? "\"" + *queue + "\"" : "null");
    });
    auto a = fx.call_with("set_queue", Payload(nlohmann::json::parse(R"({"ids":[4,5],"queueId":"main"})")),
                          "progress-4");
    ASSERT_TRUE(a && a->has_value());
    EXPECT_EQ(**a, "2\"main\"");
    EXPECT_EQ(seen_window, "progress-4");
    // null and a missing key mean the same for an optional argument.
    EXPECT_EQ(**fx.call("set_queue", R"({"ids":[],"queueId":null})"), "0null");
    EXPECT_EQ(**fx.call("set_queue", R"({"ids":[]})"), "0null");

    // An exception becomes the call's error text, for inline, async and job bodies alike.
    fx.d.bind<cmd::list_downloads>([](Ctx&) -> Answer { throw std::runtime_error("disk on fire"); });
    fx.d.bind<cmd::find_orphan_parts>([](Ctx&) -> Answer { throw std::runtime_error("scan failed"); });
    fx.d.bind<cmd::probe_url>([](Ctx, core::ProbeRequest) -> common::Task<Answer> {
        throw std::runtime_error("probe failed");
        co_return null_answer();
    });
    EXPECT_EQ(fx.call("list_downloads", "{}")->error().text, "disk on fire");
    EXPECT_EQ(fx.call("find_orphan_parts", "{}")->error().text, "scan failed");
    EXPECT_EQ(fx.call("probe_url", R"({"req":{"url":"x"}})")->error().text, "probe failed");
}

TEST(Dispatch, AsyncCallsAnswerInTheOrderTheyFinish) {
    Fixture fx;
    // Two calls of one job command: the first waits for the second to have answered.
    std::promise<void> second_done;
    auto second_done_f = second_done.get_future().share();
    fx.d.bind<cmd::move_download>([second_done_f](Ctx&, Id id, Text) -> Answer {
        if (id == 1) second_done_f.wait();
        return std::to_string(id);
    });
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> both;
    auto record = [&](Answer a) {
        std::lock_guard lock(m);
        order.push_back(*a);
        if (order.size() == 1) second_done.set_value();
        if (order.size() == 2) both.set_value();
    };
    ASSERT_TRUE(fx.d.invoke("move_download", nlohmann::json::parse(R"({"id":1,"newPath":"/a"})"), "main",
                            Resolver(record)));
    ASSERT_TRUE(fx.d.invoke("move_download", nlohmann::json::parse(R"({"id":2,"newPath":"/b"})"), "main",
                            Resolver(record)));
    ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"2", "1"}));
    // A call counts as in flight until its answer has been handed over, which ends just after `record`.
    jorv::tests::eventually([&] { return fx.d.in_flight() == 0; }, std::chrono::seconds(5));
    EXPECT_EQ(fx.d.in_flight(), 0u);
}

// A call on a download waits for the earlier unanswered calls on it, inline ones included; calls on other
// downloads, and calls that name none, do not.
TEST(Dispatch, CallsOnOneDownloadRunInTheOrderTheyCame) {
    Fixture fx;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::mutex m;
    std::vector<std::string> ran;
    auto note = [&](std::string what) {
        std::lock_guard lock(m);
        ran.push_back(std::move(what));
    };
    fx.d.bind<cmd::update_download>([&, released](Ctx&, Id id, core::DownloadPatch) -> Answer {
        released.wait();
        note("update " + std::to_string(id));
        return null_answer();
    });
    fx.d.bind<cmd::start_downloads>([&](Ctx&, Ids ids) -> Answer {
        note("start " + std::to_string(ids.front()));
        return null_answer();
    });
    std::atomic<int> answered{0};
    auto counted = [&](Answer) { ++answered; };
    ASSERT_TRUE(fx.d.invoke("update_download", nlohmann::json::parse(R"({"id":1,"patch":{}})"), "main",
                            Resolver(counted)));
    ASSERT_TRUE(
        fx.d.invoke("start_downloads", nlohmann::json::parse(R"({"ids":[2]})"), "main", Resolver(counted)));
    ASSERT_TRUE(
        fx.d.invoke("start_downloads", nlohmann::json::parse(R"({"ids":[2,1]})"), "main", Resolver(counted)));
    ASSERT_TRUE(
        fx.d.invoke("start_downloads", nlohmann::json::parse(R"({"ids":[2]})"), "main", Resolver(counted)));
    // Malformed, it is refused at once as before.
    ASSERT_TRUE(
        fx.d.invoke("start_downloads", nlohmann::json::parse(R"({"ids":"1"})"), "main", Resolver(counted)));
    EXPECT_EQ(answered.load(), 2);
    EXPECT_EQ(ran, (std::vector<std::string>{"start 2"}));
    EXPECT_EQ(fx.d.in_flight(), 3u);
    release.set_value();
    ASSERT_TRUE(jorv::tests::eventually([&] { return answered.load() == 5; }, std::chrono::seconds(10)));
    std::lock_guard lock(m);
    EXPECT_EQ(ran, (std::vector<std::string>{"start 2", "update 1", "start 2", "start 2"}));
}

TEST(Dispatch, EveryCallIsAnsweredOnce) {
    int answers = 0;
    {
        Resolver r([&](Answer) { ++answers; });
        r(null_answer());
        r(null_answer());
    }
    EXPECT_EQ(answers, 1);
    std::string dropped;
    {
        Resolver r([&](Answer a) { dropped = a.error().text; });
    }
    EXPECT_EQ(dropped, "the command ended without an answer");
}

// Pages read the lock's ten keys in this order, absent values as null.
TEST(Records, TheServiceLockCarriesItsTenKeysInOrder) {
    core::ServiceLock lock;
    lock.locked = true;
    lock.reason = core::LockReason::Maintenance;
    lock.title = "Upgrade";
    lock.app_version = "1.0.0";
    lock.enabled = true;
    lock.checked_at = 1700000000000;
    EXPECT_EQ(
        common::json::write(lock),
        R"({"locked":true,"reason":"maintenance","title":"Upgrade","message":null,"updateUrl":null,)"
        R"("minVersion":null,"appVersion":"1.0.0","enabled":true,"checkedAt":1700000000000,"lastError":null})");
}

}  // namespace
}  // namespace jorv::app::commands
