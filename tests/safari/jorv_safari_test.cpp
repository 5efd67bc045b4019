// jorv-safari, the Safari extension's stand-in: its replies and error words, the waits, starting the
// program and connecting again after it went away.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/relay/relay_client.hpp"
#include "tests/host/child.hpp"
#include "tests/host/port_squatter.hpp"
#include "tests/servers/launchers.hpp"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using namespace std::chrono_literals;

const std::string kSafari = std::string(JORV_BINARY_DIR) + "/bin/jorv-safari";
const std::string kHarness = std::string(JORV_BINARY_DIR) + "/bin/tests/jorv-relay-harness";
const std::string kProfile = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";
const std::string kProfileKey = "6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B";

const json kHello = {{"type", "hello"}, {"browser", "safari"}, {"launch", false}};

class Safari : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir.path() / "share").c_str(), 1);
        ::setenv("HOME", (dir.path() / "home").c_str(), 1);
        // No "jorv" on the way unless a test puts one there.
        ::setenv("PATH", (dir.path() / "nothing").c_str(), 1);
        data = dir.path() / "share" / "com.jorv.app";
    }
    void TearDown() override {
        // A program the test's launcher started lives in its own session: end it by the pid it published.
        if (!harness) jorv::testing::end_published_program(data / "ipc.json", stale_pid);
    }
    void run_program() {
        fs::remove(data / "ipc.json");
        harness.emplace(std::vector<std::string>{kHarness});
        jorv::testing::wait_ipc_json(data / "ipc.json");
    }
    // jorv-safari ships beside a "jorv" that is the test's program.
    fs::path install_app() {
        auto app = dir.path() / "app";
        fs::create_directories(app);
        fs::copy_file(kSafari, app / "jorv-safari");
        testservers::write_file(app / "jorv", "#!/bin/sh\nexec " + kHarness + " \"$@\"\n");
        fs::permissions(app / "jorv", fs::perms::owner_all);
        return app;
    }
    // A hello that may launch, with a ping: the program is started once and answers.
    void expect_started_by_a_launching_hello(Child& safari) {
        auto hello = kHello;
        hello["launch"] = true;
        auto r = ask(safari, {{"hello", hello}, {"msg", {{"type", "ping"}, {"id", "1"}}}});
        ASSERT_EQ(r["reply"]["ok"], true) << r.dump();
        ASSERT_EQ(r["reply"]["messages"].size(), 2u) << r.dump();
        EXPECT_EQ(r["reply"]["messages"][0]["type"], "hello");
        EXPECT_EQ(r["reply"]["messages"][1]["type"], "pong");
        std::ifstream in(dir.path() / "share" / "starts.log");
        std::string starts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(starts, "--background\n");
    }
    // Sends one request and waits for the reply of that profile.
    json ask(Child& safari, const json& message, const std::string& profile = kProfile,
             std::chrono::milliseconds max = 30s) {
        safari.write(json{{"profile", profile}, {"message", message}}.dump() + "\n");
        auto line = safari.line(max);
        if (!line) throw std::runtime_error("no reply");
        auto v = json::parse(*line);
        return v;
    }

    jorv::tests::Sandbox dir;
    fs::path data;
    std::optional<testservers::Process> harness;
    pid_t stale_pid = 0;
};

TEST_F(Safari, RepliesWithoutAProgram) {
    Child safari({kSafari});
    auto r = ask(safari, json::object(), "not-a-uuid");
    EXPECT_EQ(r, (json{{"profile", "default"},
                       {"reply", {{"ok", false}, {"error", "disconnected"}, {"messages", json::array()}}}}));
    r = ask(safari, {{"op", "close"}});
    EXPECT_EQ(r, (json{{"profile", kProfileKey}, {"reply", {{"ok", true}, {"messages", json::array()}}}}));
    auto started = std::chrono::steady_clock::now();
    r = ask(safari, {{"hello", kHello}, {"msg", {{"type", "ping"}, {"id", "1"}}}});
    EXPECT_EQ(r["reply"],
              (json{{"ok", false},
                    {"error", "app-unavailable"},
                    {"messages", json::array({{{"type", "error"}, {"error", "app-unavailable"}}})}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(Safari, SendsPollsAndWaits) {
    run_program();
    Child safari({kSafari});
    // A hello message with a hello present opens one connection and says hello once.
    auto r = ask(safari, {{"hello", kHello}, {"msg", kHello}});
    ASSERT_EQ(r["reply"]["ok"], true) << r.dump();
    ASSERT_EQ(r["reply"]["messages"].size(), 1u) << r.dump();
    EXPECT_EQ(r["reply"]["messages"][0]["type"], "hello");

    r = ask(safari, {{"msg", {{"type", "ping"}, {"id", "p"}}}});
    ASSERT_EQ(r["reply"]["messages"].size(), 1u) << r.dump();
    EXPECT_EQ(r["reply"]["messages"][0]["id"], "p");

    auto started = std::chrono::steady_clock::now();
    r = ask(safari, {{"op", "poll"}});
    EXPECT_EQ(r["reply"], (json{{"ok", true}, {"messages", json::array()}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // A text id that no reply carries holds the call for the whole 15 seconds.
    started = std::chrono::steady_clock::now();
    r = ask(safari, {{"msg", {{"type", "show"}, {"id", "s"}}}}, kProfile, 40s);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r["reply"], (json{{"ok", true}, {"messages", json::array()}}));
    EXPECT_GE(waited, 14500ms);
    EXPECT_LT(waited, 25s);

    // Another profile has its own connection: without a hello it has none.
    r = ask(safari, {{"msg", {{"type", "ping"}, {"id", "q"}}}}, "default");
    EXPECT_EQ(r["reply"]["error"], "disconnected");
}

TEST_F(Safari, StartsTheProgramAndConnectsAgainAfterItWentAway) {
    auto app = install_app();
    Child safari({(app / "jorv-safari").string()});

    ASSERT_NO_FATAL_FAILURE(expect_started_by_a_launching_hello(safari));
    json r;

    // The program ends; the broken connection is reported, and the next hello finds the new one.
    auto info = jorv::testing::read_ipc_json(data / "ipc.json");
    ASSERT_TRUE(info);
    const int pid = info->at("pid").get<int>();
    ::kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_NE(::kill(pid, 0), 0);
    r = ask(safari, {{"msg", {{"type", "ping"}, {"id", "2"}}}});
    EXPECT_EQ(r["reply"]["error"], "disconnected") << r.dump();
    run_program();
    r = ask(safari, {{"hello", kHello}, {"op", "poll"}});
    ASSERT_EQ(r["reply"]["ok"], true) << r.dump();
    ASSERT_EQ(r["reply"]["messages"].size(), 1u) << r.dump();
    EXPECT_EQ(r["reply"]["messages"][0]["type"], "hello");
}

// ipc.json outlived the program, and another user now listens on its port: the relay starts the program
// instead of handing that listener the token, or any byte at all.
TEST_F(Safari, AnotherUsersListenerOnAStalePortGetsNothing) {
    auto app = install_app();
    testing::PortSquatter squatter(testing::Squatter::Foreign, dir.path());
    std::cerr << "the stranger on the stale port: " << squatter.variant() << "\n";
    stale_pid = ::getpid();  // alive, as a reused pid would be
    testing::write_stale_ipc(data / "ipc.json", squatter.port(), stale_pid, app / "jorv");
    Child safari({(app / "jorv-safari").string()});

    ASSERT_NO_FATAL_FAILURE(expect_started_by_a_launching_hello(safari));
    EXPECT_EQ(squatter.finish(), std::vector<std::string>{});
}

}  // namespace
}  // namespace jorv
