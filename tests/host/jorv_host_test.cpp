// jorv-host as a browser starts it: the extension's origin in argv, framed JSON on stdin and stdout,
// relayed to a running program, which it starts itself when none answers.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/relay/relay_client.hpp"
#include "tests/host/child.hpp"
#include "tests/host/native_messaging.hpp"
#include "tests/host/port_squatter.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using testing::native_frame;
using testing::native_frame_text;
using testing::read_native_frame;
using namespace std::chrono_literals;

const std::string kHost = std::string(JORV_BINARY_DIR) + "/bin/jorv-host";
const std::string kHarness = std::string(JORV_BINARY_DIR) + "/bin/tests/jorv-relay-harness";
constexpr const char* kOrigin = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";

class Host : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir.path() / "share").c_str(), 1);
        ::setenv("HOME", (dir.path() / "home").c_str(), 1);
        data = dir.path() / "share" / "com.jorv.app";
    }
    void TearDown() override {
        // A program the test's launcher started lives in its own session: end it by the pid it published.
        if (!harness) jorv::testing::end_published_program(data / "ipc.json", stale_pid);
    }
    void run_program() {
        harness.emplace(std::vector<std::string>{kHarness});
        jorv::testing::wait_ipc_json(data / "ipc.json");
    }
    // The host ships beside a "jorv" that is the test's program.
    fs::path install_app() {
        auto app = dir.path() / "app";
        fs::create_directories(app);
        fs::copy_file(kHost, app / "jorv-host");
        testservers::write_file(app / "jorv", "#!/bin/sh\nexec " + kHarness + " \"$@\"\n");
        fs::permissions(app / "jorv", fs::perms::owner_all);
        return app;
    }
    void write_stale_ipc(const fs::path& app, std::uint16_t port, pid_t pid) {
        stale_pid = pid;
        testing::write_stale_ipc(data / "ipc.json", port, pid, app / "jorv");
    }
    // A host with a stale ipc.json: it talks to nobody but the program it starts.
    void expect_start_past_the_squatter(testing::PortSquatter& squatter, const fs::path& app) {
        std::cerr << "the stranger on the stale port: " << squatter.variant() << "\n";
        Child host({(app / "jorv-host").string(), kOrigin});
        host.write(native_frame({{"type", "ping"}, {"id", "past-the-squatter"}}));
        auto pong = read_native_frame(host, 20s);
        ASSERT_TRUE(pong);
        EXPECT_EQ((*pong)["id"], "past-the-squatter");
        EXPECT_EQ(starts(), "--background\n");
        auto now = jorv::testing::read_ipc_json(data / "ipc.json");
        ASSERT_TRUE(now);
        EXPECT_NE((*now)["port"], squatter.port());
        EXPECT_EQ(squatter.finish(), std::vector<std::string>{});
    }
    std::string starts() {
        std::ifstream in(dir.path() / "share" / "starts.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    jorv::tests::Sandbox dir;
    fs::path data;
    std::optional<testservers::Process> harness;
    pid_t stale_pid = 0;
};

TEST_F(Host, RelaysFramesBothWaysAndEndsWithStdin) {
    run_program();
    testservers::FaultServer web;
    web.route("/file.zip", {.content = "<html></html>", .content_type = "text/html"});
    Child host({kHost, kOrigin});

    host.write(native_frame({{"type", "ping"}, {"id", "p1"}}));
    auto pong = read_native_frame(host);
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (json{{"type", "pong"}, {"id", "p1"}, {"appVersion", "9.9.9"}}));

    host.write(native_frame({{"type", "hello"}, {"browser", "chromium"}, {"extVersion", "1.2"}}));
    auto hello = read_native_frame(host);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_TRUE((*hello)["config"]["captureEnabled"].get<bool>());

    // A frame that is not JSON is dropped; the next one goes through.
    std::string junk = "\x03\x00\x00\x00{{{";
    host.write(std::string_view(junk.data(), 7));
    host.write(native_frame({{"type", "download"}, {"id", "d1"}, {"url", web.url("/file.zip")}}));
    auto verdict = read_native_frame(host);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, (json{{"type", "verdict"},
                              {"id", "d1"},
                              {"accepted", false},
                              {"reason", "the server sent Jorv a web page instead of the file"}}));

    // A frame nested far deeper than any message is dropped; the host goes on.
    host.write(native_frame_text(R"({"type":"ping","id":)" + std::string(70000, '[') +
                                 std::string(70000, ']') + "}"));
    host.write(native_frame({{"type", "ping"}, {"id", "after-deep"}}));
    auto after_deep = read_native_frame(host);
    ASSERT_TRUE(after_deep);
    EXPECT_EQ((*after_deep)["id"], "after-deep");

    // An answer longer than a browser takes becomes an error the extension can read.
    host.write(native_frame({{"type", "ping"}, {"id", std::string(1100 * 1024, 'i')}}));
    auto too_long = read_native_frame(host);
    ASSERT_TRUE(too_long);
    EXPECT_EQ(*too_long, (json{{"type", "error"}, {"error", "message-too-large"}, {"for", "pong"}}));
    host.write(native_frame({{"type", "ping"}, {"id", "p2"}}));
    auto after = read_native_frame(host);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["id"], "p2");

    host.close_stdin();
    EXPECT_EQ(host.wait(5s), 0);
    EXPECT_EQ(starts(), "\n");  // the test's own start, with no arguments
}

TEST_F(Host, TwoHostsWithNoProgramStartItOnce) {
    // A launch lock from long ago is stale.
    auto app = install_app();
    testservers::write_file(data / "launch.lock", "123");
    utimbuf old{std::time(nullptr) - 60, std::time(nullptr) - 60};
    ASSERT_EQ(::utime((data / "launch.lock").c_str(), &old), 0);

    auto started = std::chrono::steady_clock::now();
    Child a({(app / "jorv-host").string(), kOrigin});
    Child b({(app / "jorv-host").string(), kOrigin});
    a.write(native_frame({{"type", "ping"}, {"id", "a"}}));
    b.write(native_frame({{"type", "ping"}, {"id", "b"}}));
    auto pa = read_native_frame(a, 20s);
    auto pb = read_native_frame(b, 20s);
    ASSERT_TRUE(pa);
    ASSERT_TRUE(pb);
    EXPECT_EQ((*pa)["id"], "a");
    EXPECT_EQ((*pb)["id"], "b");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(starts(), "--background\n");
    EXPECT_FALSE(fs::exists(data / "launch.lock"));
}

// The running program refuses the host's connection while its places for connections that have not
// authenticated yet are full: the host asks again and starts no second program.
TEST_F(Host, ARunningProgramThatRefusesIsAskedAgainNotStartedAgain) {
    run_program();
    auto port = jorv::testing::read_ipc_json(data / "ipc.json")->at("port").get<std::uint16_t>();
    std::vector<std::unique_ptr<jorv::testing::RelayClient>> silent;
    for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<jorv::testing::RelayClient>(port));
    Child host({kHost, kOrigin});
    host.write(native_frame({{"type", "ping"}, {"id", "asked-again"}}));
    // The silent ones are let go after the authentication limit, and the host gets in.
    auto pong = read_native_frame(host, 30s);
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["id"], "asked-again");
    EXPECT_EQ(starts(), "\n");
}

// The stale file names a live process (the test's own, as a reused pid would), and another user listens
// on its port: neither the token nor any byte goes there.
TEST_F(Host, AnotherUsersListenerOnAStalePortGetsNothing) {
    auto app = install_app();
    testing::PortSquatter squatter(testing::Squatter::Foreign, dir.path());
    write_stale_ipc(app, squatter.port(), ::getpid());
    expect_start_past_the_squatter(squatter, app);
}

// The user's own listener on the port is not the program either when the process the file names is gone.
TEST_F(Host, AListenerOnThePortOfAProgramThatIsGoneGetsNothing) {
    auto app = install_app();
    testing::PortSquatter squatter(testing::Squatter::Own, dir.path());
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    write_stale_ipc(app, squatter.port(), gone);
    expect_start_past_the_squatter(squatter, app);
}

}  // namespace
}  // namespace jorv
