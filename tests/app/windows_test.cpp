// The windows logic on the headless platform, with its real main loop and timers.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/headless.hpp"
#include "app/shell/main_thread.hpp"
#include "app/start_batch.hpp"
#include "app/windows.hpp"

namespace jorv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;

// What the headless platform reports, kept for the test to look at.
class Recorder : public shell::HeadlessSink {
  public:
    // Called by the platform while the test thread may be reading. The notify wakes wait_for,
    // which then tries its condition again.
    void report(std::string text) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(json::parse(text));
        changed_.notify_all();
    }
    void page_event(std::string_view label, std::string_view name, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(label), std::string(name), std::string(payload)});
        changed_.notify_all();
    }
    void page_script(std::string_view, std::string_view) override {}

    struct Event {
        std::string label, name, payload;
    };
    std::vector<json> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Hands out a copy, so that a test can walk the events without holding the lock the platform
    // needs to add more.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The reports of one type for one label.
    std::vector<json> of(std::string_view type, std::string_view label) {
        std::vector<json> out;
        for (auto& r : reports())
            if (r["type"] == type && r.value("label", "") == label) out.push_back(r);
        return out;
    }
    bool wait_for(std::function<bool()> what, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The lock is let go while the condition runs, because conditions call reports() or
            // events(), which take the same non-recursive mutex and would deadlock.
            lock.unlock();
            if (what()) return true;
            lock.lock();
            // Waits at most 50 ms at a time. Conditions often ask the platform and not the
            // recorder, so a change may bring no notification, and one sent while the condition
            // was running would be missed. Short rounds cover both cases.
            if (changed_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + 50ms)) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= end) {
                lock.unlock();
                // One last try at the limit, so a change that came during the final wait still
                // counts.
                return what();
            }
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> reports_;
    std::vector<Event> events_;
};

class NoShell : public shell::Shell {
  public:
    // Lets Loop pass the platform's destroyed notices on to Windows, which needs them to forget a
    // window and to decide on keeping the program running.
    std::function<void(std::string_view)> destroyed;
    void on_startup() override {}
    void on_second_instance(std::vector<std::string>, std::string) override {}
    bool on_close_requested(std::string_view) override { return true; }
    void on_destroyed(std::string_view label) override {
        if (destroyed) destroyed(label);
    }
    bool on_exit_requested() override { return true; }
    void on_reopen() override {}
    shell::Response page(std::string_view, std::string_view) override { return {}; }
    void call(std::string_view, std::string, std::string, shell::Reply) override {}
    void on_page_event(std::string_view, std::string_view, std::string) override {}
    void on_external_link(std::string_view, std::string) override {}
};

// The platform's loop on its own thread, as the program's main thread.
struct Loop {
    shell::HeadlessPlatform platform;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    NoShell shell;
    // Stands for the stored settings. The transparent comparison lets the load hook search with a
    // string_view without building a string.
    std::map<std::string, std::string, std::less<>> kv;
    // What the cancel hooks were told, in order: "offer" or "links" with the id taken from the
    // window's label.
    std::vector<std::pair<std::string, std::uint64_t>> cancelled;
    std::unique_ptr<Windows> windows;
    std::thread thread;

    Loop() {
        platform.set_sink(recorder);
        Windows::Hooks hooks;
        hooks.theme = [] { return std::string("dark"); };
        hooks.load = [this](std::string_view k) -> std::optional<std::string> {
            auto it = kv.find(k);
            if (it == kv.end()) return std::nullopt;
            return it->second;
        };
        hooks.save = [this](std::string_view k, std::string_view v) { kv[std::string(k)] = std::string(v); };
        hooks.cancel_offer = [this](std::uint64_t id) { cancelled.emplace_back("offer", id); };
        hooks.cancel_links = [this](std::uint64_t id) { cancelled.emplace_back("links", id); };
        // Windows is built, and the destroyed hook set, before the thread starts, so the loop
        // never runs with either half in place.
        windows = std::make_unique<Windows>(platform, std::move(hooks));
        shell.destroyed = [this](std::string_view l) { windows->on_destroyed(l); };
        std::promise<void> started;
        auto ready = started.get_future();
        thread = std::thread([this, &started] {
            // Posted ahead of run, so the promise is set by the running loop itself. When the
            // constructor returns, tasks posted by a test are being served.
            platform.post([&started] { started.set_value(); });
            platform.run(shell);
        });
        ready.wait();
    }
    ~Loop() {
        // The loop must have stopped before the members go: its timers and the hooks refer to
        // windows, kv and cancelled.
        platform.quit(0);
        thread.join();
    }
    // Runs fn on the main thread and waits for it.
    template <class F>
    auto on_main(F fn) {
        // The result is the value held in ask_main's answer, so the lambdas that have nothing to
        // tell return 0.
        return *shell::ask_main(platform, std::move(fn), 5s);
    }
    // A timer of `delay`, armed on the main thread after what was posted before: once it has run, so has
    // every timer those armed with no longer a delay.
    std::shared_future<void> mark_after(std::chrono::milliseconds delay) {
        // The promise is shared because the timer fires after this function has returned; the two
        // lambdas keep it alive until then.
        auto fired = std::make_shared<std::promise<void>>();
        std::shared_future<void> mark = fired->get_future();
        platform.post([this, delay, fired] { platform.post_after(delay, [fired] { fired->set_value(); }); });
        return mark;
    }
    static bool reached(const std::shared_future<void>& mark) {
        // The limit turns a timer that never fires into a failed expectation instead of a test
        // that hangs.
        return mark.wait_for(10s) == std::future_status::ready;
    }
};

TEST(Frame, ReadsBothFormsAndRefusesIncompleteOnes) {
    struct Case {
        const char* text;
        std::optional<Frame> want;
    };
    // A frame is read from an object with keys in any order or from an array in the order x, y,
    // width, height, maximized. Unknown keys are ignored, but a missing field, a repeated key or a
    // short array refuses the whole text.
    const Case cases[] = {
        {R"({"x":100,"y":80,"width":1400,"height":900,"maximized":false})", Frame{100, 80, 1400, 900, false}},
        {R"({"maximized":true,"height":900.5,"width":1400,"y":-3,"x":1,"other":1})",
         Frame{1, -3, 1400, 900.5, true}},
        {R"([10,20,800,600,true])", Frame{10, 20, 800, 600, true}},
        {R"({"x":100,"y":80,"width":1400,"height":900})", std::nullopt},
        {R"({"x":1,"x":2,"y":80,"width":1400,"height":900,"maximized":false})", std::nullopt},
        {R"([10,20,800,600])", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_frame(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        // Both are empty here, since the assertion above has already compared that, so there are
        // no fields to check.
        if (!got) continue;
        EXPECT_EQ(got->x, c.want->x) << c.text;
        EXPECT_EQ(got->y, c.want->y) << c.text;
        EXPECT_EQ(got->width, c.want->width) << c.text;
        EXPECT_EQ(got->height, c.want->height) << c.text;
        EXPECT_EQ(got->maximized, c.want->maximized) << c.text;
    }
    // The exact text matters because it is what gets stored: fixed key order, and whole numbers
    // written with a decimal part.
    EXPECT_EQ(write_frame({100, 80.5, 1400, 900, true}),
              R"({"x":100.0,"y":80.5,"width":1400.0,"height":900.0,"maximized":true})");
}

TEST(Frame, SizesAndPlacesTheMainWindowFromTheMonitors) {
    // The expected sizes fit 92 per cent of the monitor, rounded and capped at 1280 by 800. For
    // 1512 by 982 that gives about 1391 by 903, so both caps apply; for 1280 by 800 it gives 1178
    // by 736.
    EXPECT_EQ(default_main_size(shell::Size{1512, 982}).width, 1280);
    EXPECT_EQ(default_main_size(shell::Size{1512, 982}).height, 800);
    EXPECT_EQ(default_main_size(shell::Size{1280, 800}).width, 1178);
    EXPECT_EQ(default_main_size(shell::Size{1280, 800}).height, 736);
    // With no monitor known, the width is the full 1280.
    EXPECT_EQ(default_main_size(std::nullopt).width, 1280);
    // A small monitor shows the lower bound: 92 per cent of 400 would be 368, but the height does
    // not go under 460.
    EXPECT_EQ(default_main_size(shell::Size{640, 400}).height, 460);

    // The second monitor begins where the first ends, at x 1920, and reaches to 3200. A frame at x
    // 3000 therefore shows 200 of its width there, and one at 3150 only 50, which is too little to
    // get hold of.
    std::vector<shell::Monitor> monitors{{{0, 0}, {1920, 1080}, 1, true},
                                         {{1920, 0}, {1280, 1024}, 1, false}};
    EXPECT_TRUE(frame_on_monitors({100, 80, 1400, 900, false}, monitors));
    EXPECT_TRUE(frame_on_monitors({3000, 100, 800, 600, false}, monitors));   // 200 on the second
    EXPECT_FALSE(frame_on_monitors({3150, 100, 800, 600, false}, monitors));  // 50 on the second
    // The frame starts at y 1040 on a monitor 1080 high, so only 40 of its height would show.
    EXPECT_FALSE(frame_on_monitors({100, 1040, 800, 600, false}, monitors));  // below the bottom band
    EXPECT_FALSE(frame_on_monitors({9000, 80, 1400, 900, false}, monitors));
}

TEST(Frame, SmallWindowsOpenCentredOnTheirWindowAndCascadeOnTheScreen) {
    const Rect screen{{0, 0}, {1280, 800}};
    const shell::Size box{560, 230};
    struct Case {
        const char* what;
        Rect over;
        std::vector<shell::Point> taken;
        shell::Point want;
    };
    // Centring over the first window gives x = 100 + (1000 - 560) / 2 = 320 and y = 50 + (700 -
    // 230) / 2 = 285. Each taken place moves the box 32 right and 32 down. Over the window at
    // 1000, 600 the centre would be 1020, 685, so x is pulled back to 1280 - 560 = 720 and y to
    // 530, which leaves 40 under the box.
    const Case cases[] = {
        {"centred on the window it came from", {{100, 50}, {1000, 700}}, {}, {320, 285}},
        {"centred on the screen", screen, {}, {360, 285}},
        {"past a window already there", screen, {{360, 285}}, {392, 317}},
        {"past two", screen, {{360, 285}, {392, 317}}, {424, 349}},
        {"a window moved away leaves its place free", screen, {{700, 100}}, {360, 285}},
        // Off the right edge, the box is pulled back so that its buttons stay on the screen.
        {"kept on the screen", {{1000, 600}, {600, 400}}, {}, {720, 530}},
        {"at the screen's corner it goes back up", {{1000, 600}, {600, 400}}, {{720, 530}}, {720, 493}},
    };
    for (const auto& c : cases) {
        auto p = place_window(box, c.over, screen, c.taken);
        EXPECT_EQ(std::pair(p.x, p.y), std::pair(c.want.x, c.want.y)) << c.what;
    }
    // Five windows opened at once each get a place of their own on the screen.
    std::vector<shell::Point> taken;
    // Each call sees the places handed out so far. Without taken, all five would land on the same
    // centre.
    for (int i = 0; i < 5; ++i) taken.push_back(place_window({560, 160}, screen, screen, taken));
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_TRUE(taken[i].x >= 0 && taken[i].x + 560 <= 1280 && taken[i].y >= 0 &&
                    taken[i].y + 160 <= 800);
        // Compares each place with those before it, so every pair is looked at once.
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_FALSE(taken[i].x == taken[j].x && taken[i].y == taken[j].y);
    }
}

TEST(Frame, ThemeBackgrounds) {
    using P = std::pair<bool, std::string>;
    // The second argument says whether the system is dark. A named theme ignores it, as light does
    // here; "system" follows it, and an unknown name with a light system gets the light
    // background.
    EXPECT_EQ(theme_background("light", true), (P{false, "#EFF1F5"}));
    EXPECT_EQ(theme_background("nord", false), (P{true, "#3B4252"}));
    EXPECT_EQ(theme_background("rose-pine-dawn", true), (P{false, "#F2E9E1"}));
    EXPECT_EQ(theme_background("system", true), (P{true, "#2B2B2B"}));
    EXPECT_EQ(theme_background("no-such-theme", false), (P{false, "#EFF1F5"}));
}

TEST(Labels, SplitsKindAndId) {
    // The number after the dash is read as an unsigned 64-bit id, and a leading plus is accepted.
    // The largest value, 18446744073709551615, still fits; one more overflows and is refused, as
    // are an empty id, a minus sign and trailing letters.
    EXPECT_EQ(split_label("progress-12"), (std::pair<std::string, std::uint64_t>{"progress", 12}));
    EXPECT_EQ(split_label("fileinfo-+7"), (std::pair<std::string, std::uint64_t>{"fileinfo", 7}));
    EXPECT_EQ(split_label("links-18446744073709551615")->second, 18446744073709551615ull);
    for (auto bad : {"main", "links-", "links-x", "links-18446744073709551616", "player-3a", "links--1"})
        EXPECT_FALSE(split_label(bad).has_value()) << bad;
}

TEST(Windows, OpeningTwiceGivesOneWindowAndUnknownKindsFail) {
    Loop loop;
    ASSERT_TRUE(loop.windows->open("progress", 7).has_value());
    // The second open succeeds too: callers need not know whether the window is there already. It
    // must lead to one "open" report and one "focus" report.
    ASSERT_TRUE(loop.windows->open("progress", 7).has_value());
    EXPECT_THAT(loop.platform.window_labels(), ElementsAre("progress-7"));
    auto opened = loop.recorder->of("open", "progress-7");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["page"], "index.html#/progress/7");
    EXPECT_EQ(opened[0]["title"], "Download");
    EXPECT_EQ(opened[0]["width"], 580);
    // The second open brings the window forward even before its page is ready.
    EXPECT_EQ(loop.recorder->of("focus", "progress-7").size(), 1u);

    // An unknown kind comes back as an error value that names the kind, with no exception thrown.
    auto bad = loop.windows->open("settings", 1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "unknown window kind settings");
}

TEST(Windows, ARevealWaitsForThePageOrThreeSecondsAndHappensOnce) {
    Loop loop;
    ASSERT_TRUE(loop.windows->open("complete", 1).has_value());
    ASSERT_TRUE(loop.windows->open("complete", 2).has_value());
    // complete-1 reports ready at once; complete-2 never does.
    loop.on_main([&] {
        // The label inside the payload comes from the page and must not count; only the first
        // argument decides which window is shown. Were the payload believed, complete-1 would stay
        // hidden.
        loop.windows->on_page_ready("complete-1", R"({"label":"spoofed","ms":5})");
        return 0;
    });
    EXPECT_EQ(loop.platform.is_visible("complete-1"), true);
    // Checked well within the three seconds, so this window is still waiting for its page or for
    // the fallback timer.
    EXPECT_EQ(loop.platform.is_visible("complete-2"), false);
    EXPECT_TRUE(loop.recorder->wait_for([&] { return loop.platform.is_visible("complete-2") == true; }, 5s));
    // A ready after the fallback, and a second ready, show nothing more.
    loop.on_main([&] {
        loop.windows->on_page_ready("complete-2", "{}");
        loop.windows->on_page_ready("complete-1", "{}");
        return 0;
    });
    // Past any fallback those readies could have set off.
    EXPECT_TRUE(Loop::reached(loop.mark_after(Windows::kRevealAfter)));
    // The count is taken only after a full fallback delay, so a timer armed wrongly by the late
    // readies would have had time to add a second "show".
    EXPECT_EQ(loop.recorder->of("show", "complete-1").size(), 1u);
    EXPECT_EQ(loop.recorder->of("show", "complete-2").size(), 1u);
}

TEST(Windows, CompletionPagesThatDrawLateLeaveTheNewestInFront) {
    Loop loop;
    for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(loop.windows->open("complete", id).has_value());
    // Goes through all reports and keeps the label of the last focus, which is the window left in
    // front.
    auto last_focus = [&] {
        std::string label;
        for (auto& r : loop.recorder->reports())
            if (r["type"] == "focus") label = r["label"];
        return label;
    };
    // The newest draws first; the older ones show behind it, the middle one only after its 3 s.
    loop.on_main([&] {
        loop.windows->on_page_ready("complete-3", "{}");
        loop.windows->on_page_ready("complete-1", "{}");
        return 0;
    });
    // The older window does become visible, but it must not take the front from complete-3.
    EXPECT_EQ(loop.platform.is_visible("complete-1"), true);
    EXPECT_EQ(last_focus(), "complete-3");
    // complete-2 never reports ready, so it is shown by its fallback timer. That path has to
    // respect the newest window as well.
    EXPECT_TRUE(loop.recorder->wait_for([&] { return loop.platform.is_visible("complete-2") == true; }, 5s));
    EXPECT_EQ(last_focus(), "complete-3");
    // One closed, the next newest keeps its place; a fresh completion goes to the front.
    loop.windows->close("complete-3");
    // Opened after complete-3 was closed, this is now the newest, so its ready brings it to the
    // front although the older two are already visible.
    ASSERT_TRUE(loop.windows->open("complete", 4).has_value());
    loop.on_main([&] {
        loop.windows->on_page_ready("complete-4", "{}");
        return 0;
    });
    EXPECT_EQ(last_focus(), "complete-4");
}

// A window that opens because a download ended comes forward without the keyboard; one the user asked for
// takes it.
TEST(Windows, OnlyAWindowTheUserAskedForTakesTheKeyboard) {
    Loop loop;
    for (const char* kind : {"progress", "fileinfo", "complete"})
        ASSERT_TRUE(loop.windows->open(kind, 5).has_value()) << kind;
    loop.on_main([&] {
        for (const char* label : {"progress-5", "fileinfo-5", "complete-5"})
            loop.windows->on_page_ready(label, "{}");
        return 0;
    });
    // Each window gets exactly one focus report; only its keyboard flag differs by kind.
    for (auto [label, keys] : {std::pair{"progress-5", true}, {"fileinfo-5", true}, {"complete-5", false}}) {
        auto focused = loop.recorder->of("focus", label);
        ASSERT_EQ(focused.size(), 1u) << label;
        EXPECT_EQ(focused[0]["keyboard"], keys) << label;
    }
}

TEST(StartBatch, OneActionOpensOneWindowAndEveryOtherStartItsOwn) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> starts;  // id, batch
        std::vector<bool> opens;
    };
    // Batch 0 marks a start that belongs to no action, so it opens a window of its own. Any other
    // number opens one for its first start only, even when two batches are interleaved: with 7, 8,
    // 7, 8 the first two open and the last two do not.
    const Case cases[] = {
        {"one alone", {{1, 0}}, {true}},
        {"three of one action", {{1, 7}, {2, 7}, {3, 7}}, {true, false, false}},
        // However close together: a start of its own is no member of the batch before it.
        {"a batch, then one alone", {{1, 7}, {2, 7}, {3, 0}}, {true, false, true}},
        {"two actions", {{1, 7}, {2, 8}, {3, 7}, {4, 8}}, {true, true, false, false}},
    };
    for (const auto& c : cases) {
        // A fresh StartBatch for each case, because it remembers the batch numbers it has seen and
        // the cases reuse 7.
        StartBatch batch;
        std::vector<bool> opens;
        for (auto [id, b] : c.starts) opens.push_back(batch.opens_window(id, b));
        EXPECT_EQ(opens, c.opens) << c.what;
    }
}

TEST(StartBatch, TheWindowPassesToTheNextStillRunningUntilNoneRuns) {
    StartBatch batch;
    std::set<std::uint64_t> running{1, 2, 3, 4};
    // Holds running by reference, so the erasures and insertions below change what pass_on is
    // told.
    auto runs = [&](std::uint64_t id) { return running.contains(id); };
    // The four ids form one batch, and the window belongs to 1, which started first.
    for (std::uint64_t id = 1; id <= 4; ++id) batch.opens_window(id, 5);
    running.erase(1);
    running.erase(2);
    // 1 gives the window up. The search goes on from there, skips 2 because it no longer runs, and
    // settles on 3.
    EXPECT_EQ(batch.pass_on(1, runs), std::optional<std::uint64_t>(3)) << "past one that ended first";
    EXPECT_EQ(batch.pass_on(2, runs), std::nullopt) << "a member whose window it is not";
    running.erase(3);
    EXPECT_EQ(batch.pass_on(3, runs), std::optional<std::uint64_t>(4));
    running.erase(4);
    // 1 runs again, as a resumed download would. With nobody after 4, the search has to go round
    // to the beginning to find it.
    running.insert(1);
    EXPECT_EQ(batch.pass_on(4, runs), std::optional<std::uint64_t>(1)) << "from the start again";
    running.clear();
    // Nobody is left to take the window, so the batch is forgotten and asking again gives the same
    // empty answer.
    EXPECT_EQ(batch.pass_on(1, runs), std::nullopt);
    EXPECT_EQ(batch.pass_on(1, runs), std::nullopt) << "the batch is over";
    EXPECT_EQ(batch.pass_on(7, runs), std::nullopt) << "one started alone";
}

TEST(Windows, ACloseHidesThenDestroysUnlessOpenedAgain) {
    Loop loop;
    ASSERT_TRUE(loop.windows->open("progress", 3).has_value());
    ASSERT_TRUE(loop.windows->open("progress", 4).has_value());
    loop.on_main([&] {
        loop.windows->on_page_ready("progress-3", "{}");
        loop.windows->on_page_ready("progress-4", "{}");
        return 0;
    });
    loop.windows->close("progress-3");
    loop.windows->close("progress-4");
    // Armed after both closes, with the same delay as their destroy timers. Once it has fired, the
    // timer for progress-4 has had its chance to run, so finding the window then proves that the
    // second open called it off.
    auto past_destroys = loop.mark_after(Windows::kDestroyAfter);
    // A close takes effect in two steps: the window is hidden first and destroyed only after
    // kDestroyAfter. The time between leaves room for the reopening below.
    EXPECT_TRUE(loop.recorder->wait_for([&] { return loop.platform.is_visible("progress-3") == false; }));
    ASSERT_TRUE(loop.windows->open("progress", 4).has_value());  // back within 1.5 s
    EXPECT_TRUE(loop.recorder->wait_for([&] { return !loop.platform.has_window("progress-3"); }, 3s));
    EXPECT_TRUE(Loop::reached(past_destroys));
    // Checked only after the mark; any earlier, the window could still be waiting to be destroyed.
    EXPECT_TRUE(loop.platform.has_window("progress-4"));
    EXPECT_EQ(loop.platform.is_visible("progress-4"), true);
    // The program destroyed the last window itself: the program keeps running.
    EXPECT_FALSE(loop.windows->take_keep_running());
    loop.windows->close("progress-4");
    EXPECT_TRUE(loop.recorder->wait_for([&] { return !loop.platform.has_window("progress-4"); }, 3s));
    // Polled and not read once, because the flag may be set a moment after the platform stops
    // listing the window.
    EXPECT_TRUE(loop.recorder->wait_for([&] { return loop.windows->take_keep_running(); }, 1s));
    // Closing a window that is not there is nothing.
    loop.windows->close("progress-99");
}

TEST(Windows, ClosingAVisibleOfferOrListWindowDropsIt) {
    Loop loop;
    for (auto [kind, id] : {std::pair{"fileinfo", 12}, {"links", 5}, {"progress", 6}, {"fileinfo", 13}}) {
        ASSERT_TRUE(loop.windows->open(kind, id).has_value());
        // fileinfo-13 never gets its ready, so it stays hidden while the other three are visible.
        // This difference decides the answers below.
        if (std::string_view(kind) != "fileinfo" || id != 13)
            loop.on_main([&, label = std::string(kind) + "-" + std::to_string(id)] {
                loop.windows->on_page_ready(label, "{}");
                return 0;
            });
    }
    auto closed = loop.on_main([&] {
        std::vector<bool> out;
        // The requests are made together in one task on the main thread, long before the fallback
        // could reveal fileinfo-13.
        for (auto l : {"fileinfo-12", "links-5", "progress-6", "fileinfo-13"})
            out.push_back(loop.windows->on_close_requested(l, false));
        return out;
    });
    // Hidden windows close at once; visible ones are closed by the shell.
    EXPECT_THAT(closed, ElementsAre(false, false, false, true));
    // Only the visible fileinfo and links windows cancel something. A progress window has nothing
    // to drop, and the hidden fileinfo-13 was never shown to the user, so its offer stays.
    EXPECT_THAT(loop.cancelled, ElementsAre(std::pair<std::string, std::uint64_t>{"offer", 12},
                                            std::pair<std::string, std::uint64_t>{"links", 5}));
}

TEST(Windows, MainEventsWaitForTheMainPageUpToThirtyTwo) {
    Loop loop;
    ASSERT_TRUE(loop.on_main([&] { return loop.windows->create_main().has_value(); }));
    // Eight more than the queue holds. Actions 0 to 31 are kept and 32 to 39 are dropped, so the
    // oldest win.
    for (int i = 0; i < 40; ++i) loop.windows->emit_to_main("menu-action", json{{"action", i}}.dump());
    // emit_all does not wait for the main page, so this event arrives before the queued ones
    // although it was sent after them.
    loop.windows->emit_all("toast", "{}");
    EXPECT_TRUE(loop.recorder->wait_for([&] { return !loop.recorder->events().empty(); }));
    loop.on_main([&] {
        loop.windows->on_page_ready("main", "{}");
        return 0;
    });
    loop.windows->emit_to_main("menu-action", json{{"action", "late"}}.dump());
    // 34 is one toast, 32 queued actions and the late one. The late action must come after the
    // queue has been emptied, so that the page sees the events in order.
    ASSERT_TRUE(loop.recorder->wait_for([&] { return loop.recorder->events().size() == 34; }));
    auto events = loop.recorder->events();
    EXPECT_EQ(events[0].name, "toast");
    for (int i = 0; i < 32; ++i) EXPECT_EQ(json::parse(events[i + 1].payload)["action"], i);
    EXPECT_EQ(json::parse(events[33].payload)["action"], "late");
}

TEST(Windows, TheMainFrameComesBackAndAMaximizedWindowKeepsItsSize) {
    Loop loop;
    // Stored before create_main, which loads it; whole numbers without a decimal part are read as
    // well.
    loop.kv["main_window_frame"] = R"({"x":100,"y":80,"width":900,"height":600,"maximized":false})";
    ASSERT_TRUE(loop.on_main([&] { return loop.windows->create_main().has_value(); }));
    auto opened = loop.recorder->of("open", "main");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["width"], 900);
    EXPECT_EQ(opened[0]["height"], 600);
    loop.on_main([&] {
        // The new size is never saved before the window is maximized. The save therefore keeps 900
        // by 600 from the stored frame and changes only the flag, since a maximized window's own
        // size is of no use for restoring it.
        loop.platform.set_inner_size("main", {1000, 700});
        loop.platform.toggle_maximize("main");
        loop.windows->save_main_frame();
        return 0;
    });
    EXPECT_EQ(loop.kv["main_window_frame"],
              R"({"x":100.0,"y":80.0,"width":900.0,"height":600.0,"maximized":true})");
    loop.on_main([&] {
        // No longer maximized, the window's current size can be trusted as its normal one, so 1000
        // by 700 is stored now.
        loop.platform.toggle_maximize("main");
        loop.windows->save_main_frame();
        return 0;
    });
    EXPECT_EQ(loop.kv["main_window_frame"],
              R"({"x":100.0,"y":80.0,"width":1000.0,"height":700.0,"maximized":false})");
}

TEST(Windows, SmallWindowsBelongToTheVisibleMainWindowAndOpenOverIt) {
    Loop loop;
    loop.kv["main_window_frame"] = R"({"x":100,"y":80,"width":900,"height":600,"maximized":false})";
    ASSERT_TRUE(loop.on_main([&] { return loop.windows->create_main().has_value(); }));
    // Hidden in the tray: a window of its own, on the middle of the screen.
    ASSERT_TRUE(loop.on_main([&] { return loop.windows->open_now("complete", 1).has_value(); }));
    auto alone = loop.on_main([&] { return loop.platform.outer_position("complete-1"); });
    ASSERT_TRUE(alone);
    // Fits a box of 560 by 160 centred on a screen of 1280 by 800: (1280 - 560) / 2 = 360 and (800
    // - 160) / 2 = 320. The main window at 100, 80 has no influence while it is hidden.
    EXPECT_EQ(std::pair(alone->x, alone->y), std::pair(360.0, 320.0));
    loop.on_main([&] {
        loop.windows->reveal("main");
        return 0;
    });
    ASSERT_TRUE(loop.on_main([&] { return loop.windows->open_now("fileinfo", 2).has_value(); }));
    ASSERT_TRUE(loop.on_main([&] { return loop.windows->open_now("fileinfo", 3).has_value(); }));
    auto first = loop.on_main([&] { return loop.platform.outer_position("fileinfo-2"); });
    auto second = loop.on_main([&] { return loop.platform.outer_position("fileinfo-3"); });
    ASSERT_TRUE(first && second);
    // A box of 560 by 230 centred on the main window: 100 + (900 - 560) / 2 = 270 and 80 + (600 -
    // 230) / 2 = 265. The second one finds that place taken and moves on by 32 each way, to 302,
    // 297.
    EXPECT_EQ(std::pair(first->x, first->y), std::pair(270.0, 265.0));
    EXPECT_EQ(std::pair(second->x, second->y), std::pair(302.0, 297.0));
    EXPECT_EQ(loop.platform.parent_of("fileinfo-2"), std::optional<std::string>("main"));
    // The parent is settled when a window opens: complete-1 came while main was hidden and gets
    // none afterwards, even though main is visible now.
    EXPECT_EQ(loop.platform.parent_of("complete-1"), std::nullopt);
}

TEST(Windows, HidingTheMainWindowKeepsItsFrame) {
    Loop loop;
    ASSERT_TRUE(loop.on_main([&] { return loop.windows->create_main().has_value(); }));
    loop.on_main([&] {
        loop.windows->reveal("main");
        loop.platform.set_inner_size("main", {1000, 700});
        loop.platform.set_position("main", {40, 30});
        // Hiding has to save the frame itself, as no save_main_frame call follows here.
        loop.windows->hide_main();
        return 0;
    });
    EXPECT_EQ(loop.kv["main_window_frame"],
              R"({"x":40.0,"y":30.0,"width":1000.0,"height":700.0,"maximized":false})");
}

// The user moved the window; the tray hides it, shows it and ends the program while it is hidden.
TEST(Windows, TheMainWindowComesBackWhereTheUserLeftItFromTheTray) {
    // Run both with and without a stored frame, because with one there is an older position, 100,
    // 80, that could wrongly win over the user's move.
    for (bool saved_before : {false, true}) {
        SCOPED_TRACE(saved_before ? "a frame saved by an earlier run" : "no frame yet");
        Loop loop;
        if (saved_before)
            loop.kv["main_window_frame"] = R"({"x":100,"y":80,"width":900,"height":600,"maximized":false})";
        ASSERT_TRUE(loop.on_main([&] { return loop.windows->create_main().has_value(); }));
        auto where = loop.on_main([&] {
            loop.windows->reveal("main");
            loop.platform.user_move("main", {321, 207});
            loop.windows->hide_main();
            // Shown again within the same task, so no release or timer comes between; the position
            // read next is what hide and show alone leave behind.
            loop.windows->show_main_now();
            return loop.platform.outer_position("main");
        });
        ASSERT_TRUE(where);
        EXPECT_EQ(std::pair(where->x, where->y), std::pair(321.0, 207.0));
        loop.on_main([&] {
            loop.windows->hide_main();
            // The release only takes effect after a delay, so the window still exists, hidden,
            // when the next line saves. That save must keep the user's position.
            loop.windows->release_main();
            loop.windows->save_main_frame();  // Exit from the tray
            return 0;
        });
        auto frame = read_frame(loop.kv["main_window_frame"]);
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::pair(frame->x, frame->y), std::pair(321.0, 207.0));
    }
}

}  // namespace
}  // namespace jorv::app

namespace jorv::app {
namespace {

TEST(Windows, AHiddenMainWindowIsReleasedUnlessShownAgainMeanwhile) {
    Loop loop;
    // Brings the main window to the state the program normally has: created, with its page
    // reported ready. It is used again at the end, once the first window has been destroyed.
    auto ready_main = [&] {
        loop.on_main([&] {
            EXPECT_TRUE(loop.windows->create_main().has_value());
            loop.windows->on_page_ready("main", "{}");
            return 0;
        });
    };
    ready_main();
    // Visible: a release does nothing.
    loop.on_main([&] {
        loop.windows->release_main();
        return 0;
    });
    // Waits out the full release delay, so a release wrongly scheduled for the visible window
    // would have destroyed it by now.
    EXPECT_TRUE(Loop::reached(loop.mark_after(Windows::kReleaseAfter)));
    EXPECT_TRUE(loop.platform.has_window("main"));

    // Hidden to the tray and shown again before the release lands: the window stays, its page ready.
    loop.on_main([&] {
        loop.windows->hide_main();
        loop.windows->release_main();
        // Asking for the release already counts the page as not ready, before the window is gone.
        // Showing the window again in time must take that back, as checked after the delay.
        EXPECT_FALSE(loop.windows->main_is_ready());
        loop.windows->show_main_now();
        return 0;
    });
    EXPECT_TRUE(Loop::reached(loop.mark_after(Windows::kReleaseAfter)));
    EXPECT_EQ(loop.platform.is_visible("main"), true);
    EXPECT_TRUE(loop.windows->main_is_ready());

    // Hidden and left alone: released, its frame saved, and the program keeps running without it.
    loop.kv.erase("main_window_frame");
    loop.on_main([&] {
        loop.windows->hide_main();
        loop.windows->release_main();
        return 0;
    });
    EXPECT_TRUE(loop.recorder->wait_for([&] { return !loop.platform.has_window("main"); }, 2s));
    // The last window went by the program's own doing, so the flag must ask for the program to go
    // on without one.
    EXPECT_TRUE(loop.recorder->wait_for([&] { return loop.windows->take_keep_running(); }, 1s));
    EXPECT_TRUE(read_frame(loop.kv["main_window_frame"]).has_value());
    // Events for the main page wait for a new one.
    loop.windows->emit_to_main("menu-action", "{}");
    // The event above was sent with no main window at all. It must survive until this new window's
    // page is ready and then be delivered to it.
    ready_main();
    EXPECT_TRUE(loop.recorder->wait_for([&] {
        auto e = loop.recorder->events();
        return !e.empty() && e.back().name == "menu-action";
    }));
}

}  // namespace
}  // namespace jorv::app
