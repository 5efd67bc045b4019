// The ready-to-play check over a real download: an MP4 whose movie index comes last, served slowly by
// nginx and marked to play while downloading, has its index fetched first and is announced once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/engine/engine.hpp"
#include "core/manager/inner.hpp"
#include "core/play/hub.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

int count_ready(const Inner& inner, std::uint64_t id) {
    auto d = inner.detail(id);
    int n = 0;
    if (!d) return 0;
    for (const auto& line : d->log)
        if (line.find("Ready to play") != std::string::npos) ++n;
    return n;
}

TEST(ReadyCheck, AFileWithItsIndexLastIsAnnouncedOnceItsTailIsIn) {
    ManagerEnv env;
    auto s = env.settings();
    s.ffmpeg_path = "/usr/bin/ffmpeg";
    env.seed_settings(s);
    jorv::tests::Sandbox root;
    // No faststart: the media data first, the movie box at the end. Noise keeps the frames from compressing
    // away (a plain test picture made 4.5 MB, which the connections fetched in about the time the tail's last
    // MiB takes, so a loaded machine's check could come after the last byte): about 15 MB, fetched whole in
    // several times that, at a served rate that stays above the bitrate.
    auto file = root.path() / "late.mp4";
    auto cmd =
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
        "testsrc=size=640x360:rate=24:duration=60 -vf noise=alls=20:allf=t+u "
        "-c:v libx264 -preset ultrafast -b:v 2000k " +
        file.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto size = std::filesystem::file_size(file);
    ASSERT_GT(size, 12'000'000u);
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 300k;", .http_extra = {}});
    auto rec = env.download(3, web.url("/late.mp4"), "late.mp4");
    rec.play_while_downloading = true;
    env.seed(rec);
    env.play = std::make_shared<jorv::core::PlayHub>();
    auto m = env.start();
    auto inner = m.inner();
    auto events = m.take_events();
    inner->start({3});

    std::optional<std::uint64_t> announced;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!announced && std::chrono::steady_clock::now() < until)
        if (auto e = events.recv_for(500ms); e && e->is<CoreEvent::PlayReady>())
            announced = std::get<CoreEvent::PlayReady>(e->kind).id;
    ASSERT_EQ(announced, 3u);
    auto d = inner->detail(3);
    ASSERT_TRUE(d);
    EXPECT_NE(d->info.status, DownloadStatus::Completed);  // before the whole file
    EXPECT_EQ(count_ready(*inner, 3), 1);
    // The file's last byte, where the movie box ends, was on disk before the whole.
    bool tail = false;
    for (const auto& seg : d->segments)
        tail = tail || (seg.end == size - 1 && seg.start + seg.downloaded == size);
    EXPECT_TRUE(tail);

    // Paused and resumed: never announced again.
    inner->pause({3});
    inner->start({3});
    auto again = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < again)
        if (auto e = events.recv_for(200ms)) {
            EXPECT_FALSE(e->is<CoreEvent::PlayReady>());
        }
    EXPECT_LE(count_ready(*inner, 3), 1);
}

}  // namespace
