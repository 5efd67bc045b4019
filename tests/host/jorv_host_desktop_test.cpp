// jorv-host with no program running, in a throw-away desktop session (tests/support/desktop-session
// --display: Xvfb, its own session bus, HOME and XDG_* in a temporary folder): the real program beside it
// is started in the background once, even by two hosts at once, and both reach it within the launch window.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/relay_client.hpp"
#include "tests/host/native_messaging.hpp"
#include "tests/support/wait.hpp"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using testing::native_frame;
using testing::read_native_frame;
using namespace std::chrono_literals;

const fs::path kBin = fs::path(JORV_BINARY_DIR) / "bin";
constexpr const char* kOrigin = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Ended: no such process, or one that only waits to be reaped by whoever inherited it.
bool gone(pid_t pid) {
    auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto state = stat.rfind(") ");
    return stat.empty() || (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0);
}

TEST(HostDesktop, TwoHostsStartTheRealProgramOnceAndBothReachIt) {
    ASSERT_NE(std::getenv("JORV_SESSION_ROOT"), nullptr) << "run inside tests/support/desktop-session";
    ASSERT_NE(std::getenv("XDG_CONFIG_HOME"), nullptr);
    const auto data = host::app_data_dir();
    ASSERT_FALSE(fs::exists(data / "ipc.json"));

    const auto started = std::chrono::steady_clock::now();
    Child a({(kBin / "jorv-host").string(), kOrigin});
    Child b({(kBin / "jorv-host").string(), kOrigin});
    a.write(native_frame({{"type", "ping"}, {"id", "a"}}));
    b.write(native_frame({{"type", "ping"}, {"id", "b"}}));
    auto pa = read_native_frame(a, 20s);
    auto pb = read_native_frame(b, 20s);
    const auto waited = std::chrono::steady_clock::now() - started;

    // Whatever happens below, the program the hosts started is ended before the session goes.
    auto info = jorv::host::read_ipc_info(data / "ipc.json");
    auto ipc = json::parse(read_text(data / "ipc.json"), nullptr, false);
    ASSERT_TRUE(ipc.is_object() && ipc.contains("pid"));
    struct Stop {
        pid_t pid;
        bool operator()() {
            ::kill(pid, SIGTERM);
            if (jorv::tests::eventually([&] { return gone(pid); }, 15s, 50ms)) return true;
            ::kill(pid, SIGKILL);
            return false;
        }
        ~Stop() {
            if (!gone(pid)) (*this)();
        }
    } stop{ipc["pid"].get<int>()};

    ASSERT_TRUE(pa);
    ASSERT_TRUE(pb);
    EXPECT_EQ((*pa)["type"], "pong");
    EXPECT_EQ((*pa)["id"], "a");
    EXPECT_EQ((*pb)["id"], "b");
    EXPECT_EQ((*pa)["appVersion"], ipc["version"]);
    EXPECT_LT(waited, 15s);
    EXPECT_TRUE(info && info->exe);
    EXPECT_TRUE(fs::equivalent(ipc["exe"].get<std::string>(), kBin / "jorv")) << ipc.dump();

    // One program, started hidden, from the folder of the hosts.
    auto cmdline = read_text("/proc/" + std::to_string(stop.pid) + "/cmdline");
    EXPECT_NE(cmdline.find(std::string("--background") + '\0'), std::string::npos) << cmdline;
    EXPECT_FALSE(fs::exists(data / "launch.lock"));

    // A browser's hello through one host; the other host is still served.
    a.write(native_frame({{"type", "hello"}, {"browser", "chromium"}}));
    auto hello = read_native_frame(a);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_TRUE((*hello)["config"].is_object());
    b.write(native_frame({{"type", "ping"}, {"id", "b2"}}));
    auto again = read_native_frame(b);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["id"], "b2");

    // The program's start-up registered these hosts with the browsers: Google Chrome's manifest is
    // written always, into this session's configuration folder.
    const auto manifest =
        fs::path(std::getenv("XDG_CONFIG_HOME")) / "google-chrome/NativeMessagingHosts/com.jorv.host.json";
    ASSERT_TRUE(jorv::tests::eventually([&] { return fs::exists(manifest); }, 10s, 50ms));
    auto m = json::parse(read_text(manifest), nullptr, false);
    ASSERT_TRUE(m.is_object()) << read_text(manifest);
    EXPECT_EQ(m["name"], "com.jorv.host");
    EXPECT_TRUE(fs::equivalent(m["path"].get<std::string>(), kBin / "jorv-host")) << m.dump();

    a.close_stdin();
    b.close_stdin();
    EXPECT_EQ(a.wait(5s), 0);
    EXPECT_EQ(b.wait(5s), 0);

    // Its log, complete once it ended: one start, and no second program that found it running.
    ASSERT_TRUE(stop());
    auto log = read_text(data / "logs" / "jorv.log");
    EXPECT_EQ(count(log, " starting, data in "), 1u) << log;
    EXPECT_EQ(count(log, "another Jorv instance"), 0u) << log;
}

}  // namespace
}  // namespace jorv
