// The test bridge's end with a call still waiting for the program's answer, as on the way into a restart
// for an update: the real bridge on a loopback port, the headless platform's loop, and plain sockets.
#include "app/shell/http_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jorv::app::shell {
namespace {

// Holds every call's reply, unanswered, until the test does something with it.
struct HoldingShell : Shell {
    std::mutex mutex;
    std::condition_variable held_cv;
    std::vector<Reply> held;

    void on_startup() override {}
    void on_second_instance(std::vector<std::string>, std::string) override {}
    bool on_close_requested(std::string_view) override { return true; }
    void on_destroyed(std::string_view) override {}
    bool on_exit_requested() override { return true; }
    void on_reopen() override {}
    Response page(std::string_view, std::string_view) override { return {404, "text/plain", {}, "none"}; }
    void call(std::string_view, std::string, std::string, Reply reply) override {
        std::lock_guard lock(mutex);
        held.push_back(std::move(reply));
        held_cv.notify_all();
    }
    void on_page_event(std::string_view, std::string_view, std::string) override {}
    void on_external_link(std::string_view, std::string) override {}

    void wait_for_calls(std::size_t n) {
        std::unique_lock lock(mutex);
        held_cv.wait(lock, [&] { return held.size() >= n; });
    }
    std::vector<Reply> take() {
        std::lock_guard lock(mutex);
        return std::exchange(held, {});
    }
};

// A connection to the bridge that sends one request head and reads whatever comes back until the bridge
// closes it.
struct Client {
    int fd = -1;
    Client(std::uint16_t port, const std::string& request) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Nothing may hang the test: a bridge that never ends the connection fails it.
        timeval patience{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        if (!request.empty()) {
            EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        }
    }
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Up to the end of the connection, or up to and with `marker`.
    std::string read(std::string_view marker = {}) {
        char buf[4096];
        for (;;) {
            if (!marker.empty() && received.find(marker) != std::string::npos) return received;
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return received + "<still open>";
            if (n <= 0) return received;
            received.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string received;
};

struct BridgeEnd : ::testing::Test {
    std::filesystem::path dir;
    HeadlessPlatform platform;
    HoldingShell shell;
    Pages pages = Pages::from_files({});
    std::thread loop;
    std::shared_ptr<HttpBridge> bridge;
    std::string token;

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("jorv-bridge-end-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        WindowSpec main;
        main.label = "main";
        main.page = "index.html#/";
        ASSERT_TRUE(platform.create_window(main));
        loop = std::thread([this] { platform.run(shell); });
        auto started = HttpBridge::start({"127.0.0.1:0", dir}, platform, shell, pages);
        ASSERT_TRUE(started) << started.error();
        bridge = *started;
        std::ifstream in(dir / "bridge.json");
        token = nlohmann::json::parse(in).at("token").get<std::string>();
    }
    void TearDown() override {
        platform.quit(0);
        if (loop.joinable()) loop.join();
        std::filesystem::remove_all(dir);
    }

    std::string call(const std::string& path) const {
        std::string host = "127.0.0.1:" + std::to_string(bridge->port());
        return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Jorv-Token: " + token +
               "\r\nX-Jorv-Label: main\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
    }
};

// What becomes of the call's reply while the program ends: the loop drops it with its queue before the
// bridge stops, or it is kept and used after the bridge is gone (an answer that arrives late).
enum class Late { DroppedBeforeTheStop, AnsweredAfterTheBridgeIsGone };

class PendingCallAtTheEnd : public BridgeEnd, public ::testing::WithParamInterface<Late> {};

TEST_P(PendingCallAtTheEnd, EndsUnansweredWithItsConnectionAndLeavesNothingToTheContextsEnd) {
    Client pending(bridge->port(), call("/ipc/install_update"));
    Client events(bridge->port(), "GET /events?label=main&token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(bridge->port()) + "\r\n\r\n");
    ASSERT_TRUE(events.read(": connected\n\n").starts_with("HTTP/1.1 200 OK\r\n"));
    Client idle(bridge->port(), "");
    shell.wait_for_calls(1);
    platform.quit(0);
    loop.join();
    auto replies = shell.take();
    if (GetParam() == Late::DroppedBeforeTheStop) replies.clear();

    bridge->stop();
    EXPECT_FALSE(std::filesystem::exists(dir / "bridge.json"));
    bridge.reset();
    for (auto& reply : replies) reply(std::string("null"));
    replies.clear();
    EXPECT_EQ(pending.read(), "") << "a call pending at the stop ends without an answer";
    EXPECT_EQ(idle.read(), "");
    EXPECT_FALSE(events.read().ends_with("<still open>"));
}

INSTANTIATE_TEST_SUITE_P(BridgeEnd, PendingCallAtTheEnd,
                         ::testing::Values(Late::DroppedBeforeTheStop, Late::AnsweredAfterTheBridgeIsGone),
                         [](const auto& info) {
                             return info.param == Late::DroppedBeforeTheStop ? "DroppedBeforeTheStop"
                                                                             : "AnsweredAfterTheBridgeIsGone";
                         });

// A reply the program drops while the bridge still serves closes its call: the caller is not left waiting
// for the stop, and gets no made-up answer.
TEST_F(BridgeEnd, ACallTheProgramDropsEndsItsConnectionAtOnce) {
    Client dropped(bridge->port(), call("/ipc/install_update"));
    shell.wait_for_calls(1);
    shell.take().clear();
    EXPECT_EQ(dropped.read(), "");
    Client answered(bridge->port(), call("/ipc/app_info"));
    shell.wait_for_calls(1);
    shell.take().front()(std::string("{\"version\":\"1\"}"));
    auto text = answered.read();
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
    EXPECT_TRUE(text.ends_with("{\"version\":\"1\"}")) << text;
    bridge->stop();
}

}  // namespace
}  // namespace jorv::app::shell
