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

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace jorv;

class DesktopStart : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/jorv-start-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (const char* dir : {"home", "data", "config", "cache"}) fs::create_directories(root_ / dir);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        data_ = root_ / "data" / "com.jorv.app";
    }
    void TearDown() override { fs::remove_all(root_); }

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

    fs::path root_, data_;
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
    EXPECT_EQ(got.error(), "Jorv is not running");
}

}  // namespace
