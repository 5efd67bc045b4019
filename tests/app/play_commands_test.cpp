// The player's commands over a real manager: what an outside player is started with, and that the
// server's address it gets keeps answering without a session while a finished file goes as its path.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/commands/bodies.hpp"
#include "app/commands/dispatch.hpp"
#include "core/manager/inner.hpp"
#include "core/play/hub.hpp"
#include "core/play/server.hpp"
#include "tests/core/manager/manager_env.hpp"

namespace jorv::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace core::testing;

TEST(PlayCommands, AnOutsidePlayerGetsAFinishedFilesPathAndAnUnfinishedDownloadsAddress) {
    ManagerEnv env;
    env.seed_settings(env.settings());
    testservers::write_file(env.downloads / "done.mp4", "finished bytes");
    auto done = env.download(6, "http://127.0.0.1:9/done.mp4", "done.mp4");
    done.status = core::DownloadStatus::Completed;
    done.size = done.downloaded = 14;
    env.seed(done);
    env.seed(env.download(5, "http://127.0.0.1:9/coming.mp4", "coming.mp4"));
    env.play = std::make_shared<jorv::core::PlayHub>();
    auto m = env.start();
    auto inner = m.inner();
    Dispatcher d{Env{inner, nullptr, nullptr, env.runtime, nullptr}};
    bind_play_bodies(d);

    // A player that notes the one argument it is started with.
    auto player = env.downloads / "player";
    std::ofstream(player) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.$$.tmp\" && mv \"$0.$$.tmp\" \"$0.out\"\n";
    fs::permissions(player, fs::perms::owner_all);
    auto play_with = [&](std::uint64_t id) {
        fs::remove(player.string() + ".out");
        std::promise<Answer> p;
        auto f = p.get_future();
        d.invoke("play_with", nlohmann::json{{"id", id}, {"appPath", player.string()}}, "main",
                 Resolver([&p](Answer a) { p.set_value(std::move(a)); }));
        EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto answer = f.get();
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return jorv::tests::file_when_there(player.string() + ".out");
    };

    EXPECT_EQ(play_with(6), (env.downloads / "done.mp4").string());
    EXPECT_FALSE(core::play::hub(*inner).serves(6));  // no address went out

    EXPECT_FALSE(core::play::hub(*inner).serves(5));
    auto address = play_with(5);
    auto port = core::play::hub(*inner).server_port();
    ASSERT_TRUE(port);
    EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(*port) + "/" + core::play::hub(*inner).secret(5) +
                           "/5/file/coming%2Emp4");
    EXPECT_TRUE(core::play::hub(*inner).serves(5));
    EXPECT_FALSE(core::play::hub(*inner).is_open(5));
}

}  // namespace
}  // namespace jorv::app::commands
