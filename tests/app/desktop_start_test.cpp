// The program's start on the headless platform with a real engine and store: the engine's list loads while
// the windows start, and a page's command that arrives before the engine is ready waits for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/desktop.hpp"
#include "app/shell/headless.hpp"
#include "core/store/store.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace jorv;

class DesktopStart : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* dir : {"home", "data", "config", "cache"}) fs::create_directories(root_ / dir);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        data_ = root_ / "data" / "com.jorv.app";
    }

    void seed(std::string url) {
        auto store = core::Store::open(data_ / "jorv.db");
        ASSERT_TRUE(store.has_value()) << store.error();
        core::DownloadRecord rec;
        rec.id = 7;
        rec.url = std::move(url);
        rec.file_name = "a.zip";
        rec.save_dir = (root_ / "home" / "Downloads").string();
        (*store)->save_download(rec);
    }

    jorv::tests::Sandbox box_;
    fs::path root_ = box_.path(), data_;
};

TEST_F(DesktopStart, APagesFirstCommandWaitsForTheEngineAndIsAnsweredOnceItIsReady) {
    seed("https://example.test/a.zip");
    app::shell::HeadlessPlatform platform;
    app::Desktop::Options options;
    options.transport = "http";
    // The hook runs once the engine holds the data folder and before its list loads: held here, the
    // engine cannot become ready.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    options.after_engine = [&, released](const fs::path&) -> std::expected<void, std::string> {
        holding.set_value();
        released.wait();
        return {};
    };
    app::Desktop desktop(platform, std::move(options));
    std::thread loop([&] { platform.run(desktop); });
    holding.get_future().wait();

    std::promise<app::shell::CallAnswer> answer;
    auto answered = answer.get_future();
    desktop.call("main", "list_downloads", "{}",
                 [&](app::shell::CallAnswer a) { answer.set_value(std::move(a)); });
    EXPECT_EQ(answered.wait_for(300ms), std::future_status::timeout)
        << "answered before the engine was ready";

    release.set_value();
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
    auto got = answered.get();
    ASSERT_TRUE(got.has_value()) << got.error();
    auto list = nlohmann::json::parse(*got);
    ASSERT_EQ(list.size(), 1u) << *got;
    EXPECT_EQ(list[0]["id"], 7);
    EXPECT_EQ(list[0]["url"], "https://example.test/a.zip");
    EXPECT_TRUE(platform.has_window("main"));

    // Once the engine is ready a command is answered at once, with no wait of its own.
    std::promise<app::shell::CallAnswer> second;
    desktop.call("main", "list_queues", "{}",
                 [&](app::shell::CallAnswer a) { second.set_value(std::move(a)); });
    auto queues = second.get_future().get();
    ASSERT_TRUE(queues.has_value()) << queues.error();
    EXPECT_TRUE(nlohmann::json::parse(*queues).is_array());

    platform.request_exit();
    loop.join();
    desktop.teardown();
}

// The list loads while the main loop goes on (the window's web processes need it): whatever needs the whole
// engine and arrives meanwhile, from a page or from a second launch, is handled once the engine is ready.
class DesktopLoading : public DesktopStart {
  protected:
    void start() {
        options_.transport = "http";
        options_.before_load = [this, released = release_.get_future().share()] {
            holding_.set_value();
            released.wait();
        };
        desktop_ = std::make_unique<app::Desktop>(platform_, std::move(options_));
        loop_ = std::async(std::launch::async, [this] { platform_.run(*desktop_); });
        holding_.get_future().wait();
    }
    void TearDown() override {
        if (!released_) release();
        if (loop_.valid() && loop_.wait_for(0s) != std::future_status::ready) platform_.request_exit();
        if (loop_.valid()) loop_.get();
        if (desktop_) desktop_->teardown();
        desktop_.reset();
        DesktopStart::TearDown();
    }
    void release() {
        released_ = true;
        release_.set_value();
    }
    // Whether the loop runs a task posted now.
    bool loop_runs(std::chrono::seconds within) {
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        platform_.post([ran] { ran->set_value(); });
        return done.wait_for(within) == std::future_status::ready;
    }
    std::future<app::shell::CallAnswer> call(std::string name) {
        auto answer = std::make_shared<std::promise<app::shell::CallAnswer>>();
        auto answered = answer->get_future();
        desktop_->call("main", std::move(name), "{}",
                       [answer](app::shell::CallAnswer a) { answer->set_value(std::move(a)); });
        return answered;
    }

    app::shell::HeadlessPlatform platform_;
    app::Desktop::Options options_;
    std::unique_ptr<app::Desktop> desktop_;
    std::promise<void> holding_, release_;
    bool released_ = false;
    std::future<void> loop_;
};

TEST_F(DesktopLoading, TheLoopRunsWhileTheListLoadsAndNothingIsAnsweredFromAHalfLoadedEngine) {
    seed("https://example.test/a.zip");
    start();
    // The load's thread can reach its hold before the loop has made the window: the loop's first task
    // comes after the start's first steps.
    EXPECT_TRUE(loop_runs(30s)) << "the main loop stopped for the list's load";
    EXPECT_TRUE(platform_.has_window("main"));

    auto listed = call("list_downloads");
    // A second launch that hands over an address: taken once the engine has its list.
    platform_.post([this] {
        desktop_->on_second_instance({"--add", "http://127.0.0.1:9/b.zip", "--queue"}, "/");
    });
    EXPECT_TRUE(loop_runs(30s));
    EXPECT_EQ(listed.wait_for(300ms), std::future_status::timeout) << "answered before the engine was ready";

    release();
    ASSERT_EQ(listed.wait_for(60s), std::future_status::ready);
    auto got = listed.get();
    ASSERT_TRUE(got.has_value()) << got.error();
    auto list = nlohmann::json::parse(*got);
    ASSERT_EQ(list.size(), 1u) << *got;
    EXPECT_EQ(list[0]["id"], 7);

    // The start's last steps, and what they held, run on the loop before anything posted after them.
    ASSERT_TRUE(loop_runs(60s));
    auto again = call("list_downloads");
    ASSERT_EQ(again.wait_for(60s), std::future_status::ready);
    auto now = again.get();
    ASSERT_TRUE(now.has_value()) << now.error();
    list = nlohmann::json::parse(*now);
    ASSERT_EQ(list.size(), 2u) << "the second launch's address was lost: " << *now;
    EXPECT_EQ(list[1]["url"], "http://127.0.0.1:9/b.zip");
}

// A session that ends the program while its list loads: the end waits for the engine, which then ends as
// in any quit.
TEST_F(DesktopLoading, ARequestToEndDuringTheLoadIsTakenOnceTheEngineIsReady) {
    seed("https://example.test/a.zip");
    start();
    platform_.request_exit();
    EXPECT_TRUE(loop_runs(30s)) << "the program ended before its engine was ready";
    EXPECT_NE(loop_.wait_for(300ms), std::future_status::ready);
    auto listed = call("list_downloads");
    release();
    ASSERT_EQ(loop_.wait_for(60s), std::future_status::ready) << "the held request to end was lost";
    loop_.get();
    // Held until the engine was ready, the page's command was answered or refused, never left hanging.
    desktop_->teardown();
    ASSERT_EQ(listed.wait_for(10s), std::future_status::ready);
}

// A start that ends before the engine is ready still answers what waited: with the program's refusal.
TEST_F(DesktopStart, CommandsThatWaitedAreRefusedWhenTheProgramEndsFirst) {
    app::shell::HeadlessPlatform platform;
    app::Desktop::Options options;
    options.transport = "http";
    app::Desktop desktop(platform, std::move(options));
    std::promise<app::shell::CallAnswer> answer;
    auto answered = answer.get_future();
    desktop.call("main", "list_downloads", "{}",
                 [&](app::shell::CallAnswer a) { answer.set_value(std::move(a)); });
    desktop.teardown();
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    auto got = answered.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "Jorv is not running");
}

}  // namespace
