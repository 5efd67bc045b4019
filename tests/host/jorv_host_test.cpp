// jorv-host as a browser starts it: the extension's origin in argv, framed JSON on stdin and stdout,
// relayed to a running program, which it starts itself when none answers.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/relay/relay_client.hpp"
#include "tests/host/child.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using namespace std::chrono_literals;

const std::string kHost = std::string(JORV_BINARY_DIR) + "/bin/jorv-host";
const std::string kHarness = std::string(JORV_BINARY_DIR) + "/bin/tests/jorv-relay-harness";
constexpr const char* kOrigin = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";

std::string frame(const json& v) {
    auto body = v.dump();
    auto n = static_cast<std::uint32_t>(body.size());
    std::string f{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    return f + body;
}

std::optional<json> read_frame(Child& c, std::chrono::milliseconds max = 20s) {
    auto head = c.read(4, max);
    if (!head) return std::nullopt;
    auto* h = reinterpret_cast<const unsigned char*>(head->data());
    std::size_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::size_t>(h[3]) << 24);
    auto body = c.read(n, max);
    if (!body) return std::nullopt;
    return json::parse(*body);
}

class Host : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir.path() / "share").c_str(), 1);
        ::setenv("HOME", (dir.path() / "home").c_str(), 1);
        data = dir.path() / "share" / "com.jorv.app";
    }
    void TearDown() override {
        // A program the hosts started lives in its own session: end it by the pid it published.
        if (auto info = jorv::testing::read_ipc_json(data / "ipc.json"); info && !harness) {
            ::kill(info->at("pid").get<int>(), SIGTERM);
        }
    }
    void run_program() {
        harness.emplace(std::vector<std::string>{kHarness});
        jorv::testing::wait_ipc_json(data / "ipc.json");
    }
    std::string starts() {
        std::ifstream in(dir.path() / "share" / "starts.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    testservers::TempDir dir;
    fs::path data;
    std::optional<testservers::Process> harness;
};

TEST_F(Host, RelaysFramesBothWaysAndEndsWithStdin) {
    run_program();
    testservers::FaultServer web;
    web.route("/file.zip", {.content = "<html></html>", .content_type = "text/html"});
    Child host({kHost, kOrigin});

    host.write(frame({{"type", "ping"}, {"id", "p1"}}));
    auto pong = read_frame(host);
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (json{{"type", "pong"}, {"id", "p1"}, {"appVersion", "9.9.9"}}));

    host.write(frame({{"type", "hello"}, {"browser", "chromium"}, {"extVersion", "1.2"}}));
    auto hello = read_frame(host);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_TRUE((*hello)["config"]["captureEnabled"].get<bool>());

    // A frame that is not JSON is dropped; the next one goes through.
    std::string junk = "\x03\x00\x00\x00{{{";
    host.write(std::string_view(junk.data(), 7));
    host.write(frame({{"type", "download"}, {"id", "d1"}, {"url", web.url("/file.zip")}}));
    auto verdict = read_frame(host);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, (json{{"type", "verdict"},
                              {"id", "d1"},
                              {"accepted", false},
                              {"reason", "the server sent Jorv a web page instead of the file"}}));

    host.close_stdin();
    EXPECT_EQ(host.wait(5s), 0);
    EXPECT_EQ(starts(), "\n");  // the test's own start, with no arguments
}

TEST_F(Host, TwoHostsWithNoProgramStartItOnce) {
    // The hosts ship beside a "jorv" that is the test's program; a launch lock from long ago is stale.
    auto app = dir.path() / "app";
    fs::create_directories(app);
    fs::copy_file(kHost, app / "jorv-host");
    testservers::write_file(app / "jorv", "#!/bin/sh\nexec " + kHarness + " \"$@\"\n");
    fs::permissions(app / "jorv", fs::perms::owner_all);
    testservers::write_file(data / "launch.lock", "123");
    utimbuf old{std::time(nullptr) - 60, std::time(nullptr) - 60};
    ASSERT_EQ(::utime((data / "launch.lock").c_str(), &old), 0);

    auto started = std::chrono::steady_clock::now();
    Child a({(app / "jorv-host").string(), kOrigin});
    Child b({(app / "jorv-host").string(), kOrigin});
    a.write(frame({{"type", "ping"}, {"id", "a"}}));
    b.write(frame({{"type", "ping"}, {"id", "b"}}));
    auto pa = read_frame(a, 20s);
    auto pb = read_frame(b, 20s);
    ASSERT_TRUE(pa);
    ASSERT_TRUE(pb);
    EXPECT_EQ((*pa)["id"], "a");
    EXPECT_EQ((*pb)["id"], "b");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(starts(), "--background\n");
    EXPECT_FALSE(fs::exists(data / "launch.lock"));
}

}  // namespace
}  // namespace jorv
