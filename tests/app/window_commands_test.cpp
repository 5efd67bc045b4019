// The window commands through the dispatcher on the headless platform, its loop on a thread of its own as
// the program's main thread: every one of them is called, answers as the page expects and reaches the
// platform; what the platform shows is read back from its reports.
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/shell/headless.hpp"

namespace jorv::app::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The platform reports from its loop thread while the test thread reads, so the mutex guards every
// access to seen. Reports are parsed on arrival and stay in the order they came.
struct Reports : shell::HeadlessSink {
    std::mutex mutex;
    std::vector<json> seen;
    void report(std::string text) override {
        std::lock_guard lock(mutex);
        seen.push_back(json::parse(text));
    }
    void page_event(std::string_view, std::string_view, std::string_view) override {}
    void page_script(std::string_view, std::string_view) override {}
    // Returns copies made under the lock, so the caller can index them while more reports arrive.
    // A report without a type reads as "" and is passed over instead of throwing.
    std::vector<json> of(std::string_view type) {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& r : seen)
            if (r.value("type", "") == type) out.push_back(r);
        return out;
    }
};

// The platform's run needs a shell to call. This one does nothing and answers true when asked
// about a close or an exit.
struct NoShell : shell::Shell {
    void on_startup() override {}
    void on_second_instance(std::vector<std::string>, std::string) override {}
    bool on_close_requested(std::string_view) override { return true; }
    void on_destroyed(std::string_view) override {}
    bool on_exit_requested() override { return true; }
    void on_reopen() override {}
    shell::Response page(std::string_view, std::string_view) override { return {}; }
    void call(std::string_view, std::string, std::string, shell::Reply) override {}
    void on_page_event(std::string_view, std::string_view, std::string) override {}
    void on_external_link(std::string_view, std::string) override {}
};

// The shell side the close command goes through.
struct Closes : ShellOps {
    // Guards closed, because the close command's body can run on the loop thread while the test
    // thread owns the fixture.
    std::mutex mutex;
    std::vector<std::string> closed;
    void hide_to_tray() override {}
    void release_main_window() override {}
    void close_window(std::string label) override {
        std::lock_guard lock(mutex);
        closed.push_back(std::move(label));
    }
    void play_sound_file(std::string, std::optional<std::string>) override {}
    std::expected<std::string, std::string> read_clipboard_text() override { return std::string(); }
    void set_ui_language(std::string) override {}
};

// Everything the loop thread touches is a member declared before the thread, and the destructor
// joins the thread before any member goes. The lambdas below capture this, so a Fixture must stay
// where it was built.
struct Fixture {
    shell::HeadlessPlatform platform;
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::shared_ptr<Closes> closes = std::make_shared<Closes>();
    std::shared_ptr<core::rt::Runtime> runtime = core::rt::Runtime::create(1, 1);
    NoShell shell;
    std::unique_ptr<Dispatcher> d;
    std::thread loop;
    std::thread::id main_id;

    Fixture() {
        platform.set_sink(reports);
        Env env{nullptr, nullptr, nullptr, runtime};
        // Work asked for on the main thread runs at once, and from another thread it is queued.
        // Queueing in both cases would delay a nested call until the current task had returned to
        // the loop.
        env.main_thread = [this](std::function<void()> fn) {
            if (platform.on_main_thread())
                fn();
            else
                platform.post(std::move(fn));
        };
        d = std::make_unique<Dispatcher>(std::move(env));
        bind_window_bodies(*d, platform, closes);
        std::promise<void> started;
        auto ready = started.get_future();
        // The first task is posted before run, so it waits in the queue and is the first thing
        // this thread asks of the loop. The promise is set only after main_id is stored and the
        // window created. Once the constructor returns, both can be used from the test thread.
        loop = std::thread([this, &started] {
            platform.post([this, &started] {
                main_id = std::this_thread::get_id();
                shell::WindowSpec spec;
                spec.label = "main";
                spec.page = "index.html#/";
                // The first inner_size case expects exactly this size.
                spec.size = {800, 500};
                (void)platform.create_window(spec);
                started.set_value();
            });
            platform.run(shell);
        });
        ready.wait();
    }
    ~Fixture() {
        // The order matters: quit makes run return, which lets join finish, and only then is the
        // runtime shut down. Destroying a thread that is still joinable would end the process.
        platform.quit(0);
        loop.join();
        runtime->shutdown();
    }

    // Called from a thread that is not the main one, as the bridge's and the pages' calls are.
    Answer call(std::string_view name, std::string_view args, std::string window = "main") {
        std::promise<Answer> p;
        auto f = p.get_future();
        d->invoke(name, json::parse(args), std::move(window),
                  Resolver([&p](Answer a) { p.set_value(std::move(a)); }));
        // A command that never resolves turns into an ordinary failure after ten seconds, so the
        // test names the case instead of hanging.
        if (f.wait_for(10s) != std::future_status::ready)
            return std::unexpected(jorv::core::Failure::words("no answer"));
        return f.get();
    }
};

TEST(WindowCommands, EveryOneAnswersAndReachesThePlatform) {
    Fixture fx;
    // One seeded answer serves one dialog. dialog_folder takes this one, which is why the
    // dialog_file case after it finds nothing seeded and answers null.
    fx.platform.seed_dialog(std::vector<std::string>{"/tmp/chosen folder"});
    // An empty answer means the command must fail with the given error, while json(nullptr) means
    // it must succeed with null. The two must not be mixed up when adding a case.
    struct Case {
        std::string_view name, args;
        std::optional<json> answer;  // none: an error
        std::string_view error = {};
    };
    // The cases share one window and run in order, each building on the state left by those
    // before. For example, inner_size gives 800 by 500, set_size changes it, and the next
    // inner_size gives 640 by 480; is_maximized likewise turns from false to true around the
    // toggle.
    const Case cases[] = {
        {"set_title", R"({"title":"Jorv — test"})", json(nullptr)},
        {"inner_size", "{}", json{{"width", 800}, {"height", 500}}},
        {"scale_factor", "{}", json(1)},
        {"set_size", R"({"width":640,"height":480})", json(nullptr)},
        {"inner_size", "{}", json{{"width", 640}, {"height", 480}}},
        {"set_size", R"({"width":0,"height":480})", std::nullopt, "set_size needs a width and a height"},
        {"is_maximized", "{}", json(false)},
        {"toggle_maximize", "{}", json(nullptr)},
        {"is_maximized", "{}", json(true)},
        {"is_minimized", "{}", json(false)},
        {"minimize", "{}", json(nullptr)},
        {"is_minimized", "{}", json(true)},
        {"is_fullscreen", "{}", json(false)},
        {"start_drag", "{}", json(nullptr)},
        {"set_keep_above", R"({"on":true})", json(nullptr)},
        {"center", "{}", json(nullptr)},
        {"set_keep_above", "{}", std::nullopt,
         "invalid args `on` for command `set_keep_above`: command set_keep_above missing required key on"},
        {"set_appearance", R"({"appearance":"dark"})", json(nullptr)},
        {"dialog_folder", R"({"title":"Choose","defaultPath":null})", json("/tmp/chosen folder")},
        {"dialog_file", R"({"title":"Choose","filters":[{"name":"Lists","extensions":["txt"]}]})",
         json(nullptr)},
        {"dialog_file", R"({"filters":[7]})", std::nullopt, "a filter is {name, extensions}"},
        {"dialog_files", "{}", json({"/tmp/a", "/tmp/b"})},
        {"dialog_save", "{}", json("/tmp/out.txt")},
        {"open_url", R"({"url":"https://example.test/help"})", json(nullptr)},
        {"open_url", R"({"url":"file:///etc/passwd"})", std::nullopt,
         "only http and https addresses are opened"},
        {"clipboard_write", R"({"text":"copied"})", json(nullptr)},
        {"visibility", R"({"visible":false})", json(nullptr)},
        {"visibility", "{}", std::nullopt,
         "invalid args `visible` for command `visibility`: command visibility missing required key visible"},
        {"close", "{}", json(nullptr)},
    };
    std::set<std::string_view> called;
    for (const auto& c : cases) {
        // Seeded just before use, because an earlier dialog in the table would otherwise take the
        // answer meant for this one.
        if (c.name == "dialog_files") fx.platform.seed_dialog(std::vector<std::string>{"/tmp/a", "/tmp/b"});
        if (c.name == "dialog_save") fx.platform.seed_dialog(std::vector<std::string>{"/tmp/out.txt"});
        auto a = fx.call(c.name, c.args);
        called.insert(c.name);
        if (c.answer) {
            ASSERT_TRUE(a.has_value()) << c.name << " " << c.args << ": " << a.error();
            // Compared as JSON values and not as text, so key order does not matter and a scale
            // factor written as 1.0 equals the expected 1.
            EXPECT_EQ(json::parse(*a), *c.answer) << c.name << " " << c.args;
        } else {
            ASSERT_FALSE(a.has_value()) << c.name << " " << c.args;
            EXPECT_EQ(a.error().text, c.error) << c.name;
        }
    }
    // Walks the command types in the WindowCommands tuple and looks each name up among those
    // called. A command added to the tuple without a case in the table fails here by name.
    std::apply(
        [&](auto... c) {
            ([&] { EXPECT_TRUE(called.contains(decltype(c)::name)) << decltype(c)::name; }(), ...);
        },
        WindowCommands{});
    // With the check above, equal counts also rule out the reverse: a name in the table that the
    // tuple does not list.
    EXPECT_EQ(called.size(), std::tuple_size_v<WindowCommands>);

    auto titles = fx.reports->of("title");
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], json({{"type", "title"}, {"label", "main"}, {"title", "Jorv — test"}}));
    auto sizes = fx.reports->of("size");
    // The table calls set_size twice, but the call with width 0 is refused before the platform
    // hears of it, so one report remains.
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0]["width"], 640);
    std::vector<std::string> kinds;
    for (const auto& r : fx.reports->of("dialog")) kinds.push_back(r["kind"]);
    // The dialog_file call with a bad filter is missing from this list because it fails before a
    // dialog is shown.
    EXPECT_EQ(kinds, (std::vector<std::string>{"folder", "file", "files", "save"}));
    auto opened = fx.reports->of("open_url");
    ASSERT_EQ(opened.size(), 1u) << "a refused address never reaches the opener";
    EXPECT_EQ(opened[0]["url"], "https://example.test/help");
    auto above = fx.reports->of("keep_above");
    ASSERT_EQ(above.size(), 1u);
    EXPECT_EQ(above[0], json({{"type", "keep_above"}, {"label", "main"}, {"on", true}}));
    EXPECT_EQ(fx.reports->of("center"), std::vector<json>{json({{"type", "center"}, {"label", "main"}})});
    EXPECT_EQ(fx.reports->of("drag"), std::vector<json>{json({{"type", "drag"}, {"label", "main"}})});
    auto clip = fx.reports->of("clipboard");
    ASSERT_EQ(clip.size(), 1u);
    EXPECT_EQ(clip[0]["text"], "copied");
    EXPECT_EQ(fx.platform.is_dark("main"), true);
    EXPECT_EQ(fx.closes->closed, std::vector<std::string>{"main"});
}

TEST(WindowCommands, RunOnTheMainThreadForTheCallingWindowOnly) {
    Fixture fx;
    // The window is the caller's own: another label names no window, and nothing of "main" changes.
    auto a = fx.call("inner_size", "{}", "progress-9");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text, "no such window");
    EXPECT_EQ(fx.call("is_maximized", "{}", "progress-9").error().text, "no such window");
    // Unlike the two queries above, set_title has nothing to read back, so it answers with success
    // even when the label names no window.
    ASSERT_TRUE(fx.call("set_title", R"({"title":"elsewhere"})", "progress-9").has_value());
    EXPECT_TRUE(fx.reports->of("title").empty()) << "a title for a window that does not exist is dropped";

    // The body runs where the windows live, whichever thread called.
    std::promise<std::thread::id> ran;
    auto where = ran.get_future();
    Env env{nullptr, nullptr, nullptr, fx.runtime};
    // Unlike the fixture's hook, this one posts every time and notes the thread before running the
    // body. It can serve a single invoke only, since setting the promise ran twice would throw.
    env.main_thread = [&fx, &ran](std::function<void()> fn) {
        fx.platform.post([fn = std::move(fn), &ran] {
            ran.set_value(std::this_thread::get_id());
            fn();
        });
    };
    Dispatcher d(std::move(env));
    bind_window_bodies(d, fx.platform, fx.closes);
    std::promise<Answer> answered;
    d.invoke("scale_factor", json::object(), "main",
             Resolver([&](Answer x) { answered.set_value(std::move(x)); }));
    ASSERT_EQ(where.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(where.get(), fx.main_id);
    // The raw answer text is checked here: the factor is written as a floating-point number,
    // "1.0".
    EXPECT_EQ(answered.get_future().get(), Answer(std::string("1.0")));
}

TEST(WindowCommands, WithoutWindowsTheyRefuseAfterReadingTheirArguments) {
    auto runtime = core::rt::Runtime::create(1, 1);
    // This environment has no main_thread hook and the platform's loop is never run. The bodies
    // are bound, yet they have no place to run.
    Dispatcher bound(Env{nullptr, nullptr, nullptr, runtime});
    shell::HeadlessPlatform platform;
    bind_window_bodies(bound, platform, std::make_shared<Closes>());
    Dispatcher unbound(Env{nullptr, nullptr, nullptr, runtime});
    auto call = [](Dispatcher& d, std::string_view name, std::string_view args) {
        // The answer is read as soon as invoke returns, so this helper works only where the
        // dispatcher resolves during the call. A later answer would show up as "no answer".
        Answer out = std::unexpected(jorv::core::Failure::words("no answer"));
        d.invoke(name, json::parse(args), "main", Resolver([&](Answer a) { out = std::move(a); }));
        return out;
    };
    EXPECT_EQ(call(bound, "set_title", "{}").error().text,
              "invalid args `title` for command `set_title`: command set_title missing required key title");
    EXPECT_EQ(call(bound, "set_title", R"({"title":"t"})").error().text, kNoWindows);
    // The same text as from the bound dispatcher: arguments are read before the body is looked
    // for, so a missing key hides the missing body. Only valid arguments bring out the difference
    // between kNoWindows and "not found".
    EXPECT_EQ(call(unbound, "set_title", "{}").error().text,
              "invalid args `title` for command `set_title`: command set_title missing required key title");
    EXPECT_EQ(call(unbound, "set_title", R"({"title":"t"})").error().text, "Command set_title not found");
    runtime->shutdown();
}

}  // namespace
}  // namespace jorv::app::commands
