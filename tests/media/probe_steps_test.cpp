// The probe's media steps against local servers: a stream that needs its cookie, a playlist server that
// never answers, and X posts whose details come from a local endpoint. The site tool is a stand-in that
// fails at once, so nothing leaves 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/services.hpp"
#include "media/media_task.hpp"
#include "media/probe_task.hpp"
#include "tests/core/manager/adds_hooks.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/support/test_media.hpp"

namespace jorv::media {
namespace {

namespace fs = std::filesystem;
using core::testing::ManagerEnv;

// Drives the manager's remote probe from end to end against servers on the loopback address and
// checks the kind, media, photos and warning it returns. The fixture starts a manager whose site
// tool is a script that always fails, and probe() blocks until the result is there. Two tests
// change process-wide state, the probe's time limits and the X endpoint, and put it back before
// their checks on the results. A step that finds nothing still gives a successful probe, with the
// reason in its warning.
tests::TestMedia& media() {
    return tests::TestMedia::shared();
}

// Members are destroyed in reverse order, so the manager goes first and the sandbox holding the
// tool script goes last.
class ProbeSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        auto tool = sandbox_.path() / "yt-dlp";
        testservers::write_file(tool, "#!/bin/sh\nexit 1\n");
        // The script has to be executable to be started as a program.
        fs::permissions(tool, fs::perms(0755));
        auto s = env_.settings();
        s.ytdlp_path = tool.string();
        // The settings and the media part are in place before start(), so the manager begins with
        // the failing tool and with media support.
        env_.seed_settings(s);
        env_.media = std::make_shared<Seam>();
        manager_.emplace(env_.start());
    }
    void TearDown() override { manager_->close(); }

    // Runs the coroutine on the environment's runtime and holds the test thread until it finishes,
    // so tests can be written as plain sequential code.
    std::expected<core::ProbeResult, std::string> probe(core::ProbeRequest req) {
        return core::rt::block_on(*env_.runtime, manager_->inner()->probe_remote(std::move(req)));
    }

    tests::Sandbox sandbox_;
    ManagerEnv env_;
    std::optional<core::Manager> manager_;
};

TEST_F(ProbeSteps, AStreamNeedingItsCookieListsItsQualities) {
    // nginx answers 403 for anything under /hls/ unless the Cookie header contains k=v.
    testservers::Nginx web({.root = media().root(),
                            .server_extra = "location /hls/ { if ($http_cookie !~ \"k=v\") { return 403; } }",
                            .http_extra = {}});
    auto without = probe({.url = web.url("/hls/master.m3u8")});
    // The refusal does not make the probe fail: it returns a result without media, and the warning
    // carries the status.
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->media);
    EXPECT_NE(without->warning.value_or("").find("403"), std::string::npos) << without->warning.value_or("");

    core::ProbeRequest cookied;
    cookied.url = web.url("/hls/master.m3u8");
    cookied.cookies = "k=v";
    auto with = probe(std::move(cookied));
    ASSERT_TRUE(with);
    ASSERT_TRUE(with->media) << with->warning.value_or("");
    EXPECT_EQ(with->kind, core::Kind::Hls);
    // The cookie gets the master through, and its two variants and one audio rendition are listed.
    EXPECT_EQ(with->media->variants.size(), 2u);
    EXPECT_EQ(with->media->audio.size(), 1u);
}

TEST_F(ProbeSteps, APlaylistServerThatNeverAnswersTimesOut) {
    // Connections complete in the backlog and nothing is ever read or written.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // accept() is not called. The kernel completes the handshake by itself, so the client connects
    // and then waits for an answer, which tests the time limit on reading and not a refused
    // connection.
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Shrinks the probe's limits so that the test need not sit through the full wait.
    core::adds::TestHooks::scale_probe_limits(0.02);
    auto r = probe({.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live/index.m3u8"});
    // Restored before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the short limits to later tests.
    core::adds::TestHooks::scale_probe_limits(1);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->warning, "timed out reading the playlist");
}

TEST_F(ProbeSteps, XPostPhotosFromTheLocalEndpoint) {
    tests::Sandbox site;
    // The answer files have no extension, so nginx could not tell their type from the name; the
    // two locations declare them as JSON.
    testservers::Nginx web({.root = site.path(),
                            .server_extra =
                                "location = /one/tweet-result { default_type application/json; }\n"
                                "location = /three/tweet-result { default_type application/json; }",
                            .http_extra = {}});
    for (auto name : {"p1.jpg", "p2.jpg", "p3.jpg"}) testservers::write_file(site.path() / name, name);
    auto details = [&](std::vector<std::string> names) {
        nlohmann::json d = {{"mediaDetails", nlohmann::json::array()}};
        // A video entry comes first in each answer. Its picture must be neither listed as a photo
        // nor counted when the photo number is looked up.
        d["mediaDetails"].push_back({{"type", "video"}, {"media_url_https", web.url("/video.mp4")}});
        for (const auto& n : names)
            d["mediaDetails"].push_back({{"type", "photo"}, {"media_url_https", web.url("/" + n)}});
        return d.dump();
    };
    fs::create_directories(site.path() / "one");
    fs::create_directories(site.path() / "three");
    testservers::write_file(site.path() / "one" / "tweet-result", details({"p1.jpg"}));
    testservers::write_file(site.path() / "three" / "tweet-result", details({"p1.jpg", "p2.jpg", "p3.jpg"}));

    // Writes a services file naming the given base and loads it. The probe adds the rest of the
    // path, so a base ending in /three reaches three/tweet-result.
    auto use_endpoint = [&](const std::string& base) {
        auto file = site.path() / "services.json";
        testservers::write_file(file, nlohmann::json{{"xEndpoint", base}}.dump());
        ASSERT_TRUE(core::services::use_test_file(file));
    };
    use_endpoint(web.url("/three"));
    auto three = probe({.url = "https://x.com/someone/status/12345/photo/2"});
    ASSERT_TRUE(three) << three.error();
    // The number in the address counts from 1 over the photos alone: /photo/2 selects p2.jpg, and
    // the whole set is returned beside it in its original order.
    EXPECT_EQ(three->url, web.url("/p2.jpg"));
    EXPECT_EQ(three->photos,
              (std::vector<std::string>{web.url("/p1.jpg"), web.url("/p2.jpg"), web.url("/p3.jpg")}));

    use_endpoint(web.url("/one"));
    auto one = probe({.url = "https://x.com/someone/status/12345/photo/3"});
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->url, web.url("/p1.jpg")) << "the number is capped at the photos there are";
    // A single photo is given as the address itself, and the list stays empty.
    EXPECT_TRUE(one->photos.empty());

    // No file exists under this path, so nginx answers 404.
    use_endpoint(web.url("/missing"));
    auto none = probe({.url = "https://x.com/someone/status/12345/photo/1"});
    // The endpoint is shared by the whole process, so it is set back before the assertions can end
    // the test early.
    use_endpoint(std::string(probe_task::kXEndpoint));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->kind, core::Kind::Site) << "a 404 gives no photo; the page goes to the site tool";
    // This warning comes from the script written in SetUp, which exits with 1, and so shows that
    // the page did reach the site tool.
    EXPECT_EQ(none->warning, "yt-dlp failed");
}

}  // namespace
}  // namespace jorv::media
