// The relay server against real sockets: ipc.json, the authentication exchange and its limits, the line
// framing, the messages that need no adding, configuration pushes and the integration events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/filename.hpp"
#include "core/relay/hub.hpp"
#include "core/relay/integration.hpp"
#include "core/relay/ipc.hpp"
#include "core/views.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/core/relay/relay_client.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/support/other_user.hpp"

namespace jorv::core {
namespace {

using jorv::testing::RelayClient;
using testing::EventLog;
using testing::ManagerEnv;
using namespace std::chrono_literals;

// Each test gets its own sandbox, hub and running program. SetUp returns once the relay has
// published its file, so a test can connect with port and token straight away. The fixture also
// holds the hub and the inner program, which lets a test compare what went over the socket with
// the state behind it.
class Relay : public ::testing::Test {
  protected:
    // Settings and before_start() come before Manager::create, so the program finds both in the
    // sandbox as it starts. When an assertion here fails, gtest skips the test body but still runs
    // TearDown.
    void SetUp() override {
        env.seed_settings(env.settings());  // downloads go to the sandbox, never the real home
        before_start();
        // Planted so that a test can see that it is gone by the time ipc.json is published.
        testservers::write_file(env.data / "launch.lock", "");
        auto o = env.options();
        // The hub is shared with the program, so hub->connected() in a test shows the same
        // connections the server registers.
        o.relay = hub;
        o.exe_path = "/opt/jorv/bin/jorv";
        auto m = Manager::create(o);
        ASSERT_TRUE(m) << m.error().text;
        manager.emplace(std::move(*m));
        events.emplace(manager->take_events());
        // The port is known from this file alone. Text that does not parse yet, or names no port,
        // is read again every 20 ms, and after 20 s the wait throws.
        info = jorv::testing::wait_ipc_json(env.data / "ipc.json");
        port = info["port"].get<std::uint16_t>();
        token = info["token"].get<std::string>();
    }
    void TearDown() override {
        // The manager is empty when SetUp stopped at its assertion, hence the check. The event log
        // is dropped after the program has closed.
        if (manager) manager->close();
        events.reset();
    }
    // Uses EXPECT because ASSERT needs a function returning void. After a refused token the test
    // therefore goes on with the client and fails at its later checks as well.
    std::unique_ptr<RelayClient> authed() {
        auto c = std::make_unique<RelayClient>(port);
        EXPECT_TRUE(c->authenticate(token));
        return c;
    }
    Inner& inner() { return *manager->inner(); }
    // Hook for a derived fixture that has to prepare stored state. It runs with the settings
    // already seeded and the program not yet created.
    virtual void before_start() {}

    // Declared first and so destroyed last: the sandbox outlives the hub, the manager and the
    // event log.
    ManagerEnv env;
    std::shared_ptr<IpcHub> hub = std::make_shared<IpcHub>();
    std::optional<Manager> manager;
    std::optional<EventLog> events;
    nlohmann::json info;
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(Relay, PublishesPortAndTokenPrivatelyAndAnswersTheFirstMessages) {
    struct stat st {};
    ASSERT_EQ(::stat((env.data / "ipc.json").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. What remains must be read and
    // write for the owner and nothing for anyone else, as the file contains the token.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_FALSE(std::filesystem::exists(env.data / "launch.lock"));
    EXPECT_FALSE(std::filesystem::exists(env.data / "ipc.json.tmp"));
    std::ifstream in(env.data / "ipc.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // nlohmann::json keeps object keys sorted and dump() without arguments adds no white space, so
    // equal text proves both the key order and the compact form.
    EXPECT_EQ(text, info.dump());  // compact, keys in order, no final line feed
    EXPECT_EQ(info["exe"], "/opt/jorv/bin/jorv");
    // The program runs inside the test process, so the published pid is the test's own.
    EXPECT_EQ(info["pid"], ::getpid());
    EXPECT_EQ(info["version"], "1.0.0");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

    RelayClient c(port);
    c.send_line({{"type", "auth"}, {"token", token}, {"role", "browser"}});
    EXPECT_EQ(c.line(), R"({"type":"auth","ok":true})");
    c.send_line({{"type", "ping"}, {"id", 7}});
    EXPECT_EQ(c.line(), R"({"appVersion":"1.0.0","id":7,"type":"pong"})");
    // Without an id the pong still has the key, with null in it. The hello reply below differs:
    // there the key is left out.
    c.send_line({{"type", "ping"}});
    EXPECT_EQ(c.line(), R"({"appVersion":"1.0.0","id":null,"type":"pong"})");
    c.send_line({{"type", "hello"}, {"browser", ""}});
    auto hello = c.message();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_FALSE(hello->contains("id"));
    EXPECT_EQ((*hello)["config"], env.settings().extension_config()) << hello->dump();
    auto who = hub->connected();
    ASSERT_EQ(who.size(), 1u);
    EXPECT_EQ(who[0].browser, "browser");
    EXPECT_EQ(who[0].version, "");
    EXPECT_GT(who[0].since, 0);
}

TEST_F(Relay, RefusedAuthenticationsGetTheRefusalAndAreClosed) {
    // Changes the last character alone and keeps the length: a token ending in 0 now ends in 1,
    // any other now ends in 0. A comparison that stopped early would accept it.
    std::string wrong_last = token;
    wrong_last.back() = wrong_last.back() == '0' ? '1' : '0';
    // In order: a wrong last character, a token one character short, the right token under the
    // wrong type, a token that is a number, two JSON values that are not objects, text that is not
    // JSON, and nothing at all.
    const std::string cases[] = {
        nlohmann::json{{"type", "auth"}, {"token", wrong_last}}.dump() + "\n",
        nlohmann::json{{"type", "auth"}, {"token", token.substr(0, 63)}}.dump() + "\n",
        nlohmann::json{{"type", "hello"}, {"token", token}}.dump() + "\n",
        nlohmann::json{{"type", "auth"}, {"token", 5}}.dump() + "\n",
        "[\"auth\"]\n",
        "42\n",
        "not json\n",
        "",  // the stream ends before any line
    };
    for (const auto& first : cases) {
        RelayClient c(port);
        c.send(first);
        // Closes the sending half only. The server sees the end of the stream, and the client can
        // still read the refusal.
        if (first.empty()) c.end_writing();
        EXPECT_EQ(c.line(), R"({"type":"auth","ok":false})") << first;
        EXPECT_TRUE(c.closed()) << first;
    }
}

TEST_F(Relay, OtherUsersIdleConnectionsDoNotShutTheUserOut) {
    if (!jorv::tests::OtherUserConnections::possible()) GTEST_SKIP() << "acting as another user needs root";
    // More than the places for connections that have not authenticated yet, all of them silent.
    jorv::tests::OtherUserConnections theirs(port, 70);
    ASSERT_EQ(theirs.ports().size(), 70u);
    // Each client is destroyed at the end of its round, so the user holds one connection at a time
    // while the 70 others stay open.
    for (int i = 0; i < 5; ++i) {
        RelayClient mine(port);
        EXPECT_TRUE(mine.authenticate(token)) << i;
    }
}

TEST_F(Relay, FirstLineLimitAndSilentClients) {
    auto auth = nlohmann::json{{"type", "auth"}, {"token", token}}.dump();
    {
        RelayClient c(port);
        // Spaces after a JSON value are valid, so the padding changes the length and not the
        // meaning. The line is exactly 4096 bytes without its line feed and is still accepted.
        c.send(auth + std::string(4096 - auth.size(), ' ') + "\n");
        EXPECT_EQ(c.line(), R"({"type":"auth","ok":true})");
    }
    {
        RelayClient c(port);
        c.send(auth + std::string(4097 - auth.size(), ' ') + "\n");
        // One byte more, and the connection ends without even the refusal line. As line() returns
        // none for a passed deadline too, closed() is needed to tell the two apart.
        EXPECT_EQ(c.line(), std::nullopt);
        EXPECT_TRUE(c.closed());
    }
    RelayClient silent(port);
    auto start = std::chrono::steady_clock::now();
    // The 15 s deadline is longer than the 12 s allowed below, so a server that hangs up too late
    // fails the upper bound instead of being hidden by the client giving up.
    EXPECT_EQ(silent.line(15s), std::nullopt);
    EXPECT_TRUE(silent.closed(1s));
    auto waited = std::chrono::steady_clock::now() - start;
    // The clock is started after the connect, so the measured wait can be slightly shorter than
    // the one the server counted.
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 12s);
}

TEST_F(Relay, LaterLinesUpTo16MiBAndNothingElseEndsTheConnection) {
    auto ping = nlohmann::json{{"type", "ping"}, {"id", "big"}}.dump();
    {
        auto c = authed();
        // The limit counts the bytes before the line feed: a line of exactly kLineLimit is
        // answered, and one byte more ends the connection in the next block.
        c->send(ping + std::string(ipc::kLineLimit - ping.size(), ' ') + "\n");
        auto pong = c->message(30s);
        ASSERT_TRUE(pong);
        EXPECT_EQ((*pong)["id"], "big");
    }
    {
        auto c = authed();
        c->send(ping + std::string(ipc::kLineLimit + 1 - ping.size(), ' ') + "\n");
        EXPECT_TRUE(c->closed(30s));
    }
    // Blank, non-JSON, non-object and unknown lines are passed over; the connection stays.
    auto c = authed();
    // Five lines in one write: an empty one, one of spaces and a carriage return, plain text, an
    // array and a string. If any were answered, that answer would be read below in place of the
    // pong.
    c->send("\n   \r\nnot json\n[1,2]\n\"text\"\n");
    c->send_line({{"type", "nothing-like-this"}, {"id", "u"}});
    c->send_line({{"id", "no type"}});
    // A show produces an event and no line, even with an id. The next line the client reads is
    // therefore the pong.
    c->send_line({{"type", "show"}, {"id", "s"}});
    // There is no line feed here. The server must take what is left at the end of the stream as a
    // last line and answer it before closing.
    c->send(R"({"type":"ping","id":"last"})");
    c->end_writing();
    auto pong = c->message();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["id"], "last");
    EXPECT_TRUE(c->closed());
    EXPECT_TRUE(events->wait_count<CoreEvent::ShowMain>(1));
}

TEST_F(Relay, ConfigurationGoesOnlyToConnectionsThatSaidHello) {
    auto greeted = authed();
    auto quiet = authed();
    greeted->send_line({{"type", "hello"}, {"browser", "chromium"}, {"browserVersion", "120"}});
    ASSERT_TRUE(greeted->message());

    // A changed value makes the push recognisable: 77 can have come from this save alone. No
    // language has been set yet, so the key must be missing.
    auto s = env.settings();
    s.capture_min_size_kb = 77;
    inner().save_settings(s);
    auto push = greeted->message();
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["type"], "config");
    EXPECT_EQ((*push)["config"]["captureMinSizeKb"], 77);
    EXPECT_FALSE((*push)["config"].contains("language"));

    inner().set_ui_language("de");
    push = greeted->message();
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["config"]["language"], "de");

    // The quiet connection's first line is the answer to its own ping.
    quiet->send_line({{"type", "ping"}, {"id", 1}});
    auto first = quiet->message();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "pong");

    // Its hello reply now carries the language too, and it gets the pushes from then on.
    quiet->send_line({{"type", "hello"}});
    auto hello = quiet->message();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["config"]["language"], "de");
    // These are the same settings as in the first save. A save pushes to the greeted connections
    // even when no value changed.
    inner().save_settings(s);
    EXPECT_EQ((*quiet->message())["type"], "config");
    EXPECT_EQ((*greeted->message())["type"], "config");
}

TEST_F(Relay, ClosingAConnectionThatSaidHelloChangesTheIntegrationOnce) {
    auto changes = [&] { return events->all<CoreEvent::IntegrationChanged>().size(); };
    {
        // The pong proves that the server was serving this connection before it closed. Having
        // said no hello, it must cause no event on opening or closing.
        auto c = authed();
        c->send_line({{"type", "ping"}});
        ASSERT_TRUE(c->message());
    }
    {
        auto c = authed();
        c->send_line({{"type", "hello"}, {"browser", "firefox"}});
        ASSERT_TRUE(c->message());
        // The hello accounts for the first event and the end of this block, which closes the
        // socket, for the second.
        ASSERT_TRUE(events->wait_count<CoreEvent::IntegrationChanged>(1));
        EXPECT_EQ(integration::integration_status(inner()).connected.size(), 1u);
    }
    ASSERT_TRUE(events->wait_count<CoreEvent::IntegrationChanged>(2));
    ASSERT_TRUE(testing::eventually([&] { return hub->connected().empty(); }));
    // An extra event can only be noticed by giving it time to arrive, so the count is read again
    // after a pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changes(), 2u);
}

TEST_F(Relay, DownloadsThatCannotBeTakenAreAnsweredAtOnce) {
    auto c = authed();
    c->send_line({{"type", "download"}, {"id", "a"}});
    EXPECT_EQ((*c->message())["reason"], "no URL");
    c->send_line({{"type", "media"}, {"id", "m"}, {"url", 5}});
    EXPECT_EQ((*c->message())["reason"], "no URL");
    // Neither entry counts as a link: 5 is not an object, and the other has no url. With nothing
    // left the whole message is refused.
    c->send_line({{"type", "links"}, {"id", "l"}, {"links", {5, {{"text", "only text"}}}}});
    EXPECT_EQ(c->line(), R"({"accepted":false,"id":"l","reason":"no links","type":"verdict"})");

    auto s = env.settings();
    s.capture_enabled = false;
    inner().save_settings(s);
    // This message has no URL either, yet the reason names the setting: the capture switch is
    // looked at before the address.
    c->send_line({{"type", "download"}, {"id", "b"}});
    EXPECT_EQ((*c->message())["reason"], "capture is turned off in Jorv");
}

TEST_F(Relay, ACapturedWebPageIsLeftToTheBrowserWithAToast) {
    testservers::FaultServer web;
    // The browser's message below says application/zip while the server sends HTML, so the refusal
    // has to come from asking the server.
    web.route("/report.zip", {.content = "<html>log in</html>", .content_type = "text/html; charset=utf-8"});
    auto c = authed();
    c->send_line(
        {{"type", "download"}, {"id", 17}, {"url", web.url("/report.zip")}, {"mime", "application/zip"}});
    auto v = c->message(10s);
    ASSERT_TRUE(v);
    // Comparing the whole line also shows that the id comes back as the number 17 and not as text.
    EXPECT_EQ(
        v->dump(),
        R"({"accepted":false,"id":17,"reason":"the server sent Jorv a web page instead of the file","type":"verdict"})");
    ASSERT_TRUE(events->wait_count<CoreEvent::Toast>(1));
    auto toast = events->all<CoreEvent::Toast>().at(0);
    EXPECT_EQ(toast.level, "info");
    EXPECT_EQ(
        toast.message,
        "Jorv could not download \"report.zip\" (the server sent Jorv a web page instead of the file); your "
        "browser is downloading it");

    // A failing server and an address that is not one are refused with their own texts.
    web.route("/gone.bin", {.script = {{.status = 404}}});
    c->send_line({{"type", "download"}, {"id", "g"}, {"url", web.url("/gone.bin")}, {"fileName", "a/b.bin"}});
    auto gone = c->message(10s);
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["accepted"], false);
    EXPECT_NE((*gone)["reason"].get<std::string>().find("404"), std::string::npos) << gone->dump();
    ASSERT_TRUE(events->wait_count<CoreEvent::Toast>(2));
    // The name from the message is cleaned before it is shown: the slash in a/b.bin becomes an
    // underscore.
    EXPECT_NE(events->all<CoreEvent::Toast>().at(1).message.find("\"a_b.bin\""), std::string::npos);

    c->send_line({{"type", "download"}, {"id", "x"}, {"url", "javascript:alert(1)"}, {"source", "transfer"}});
    auto bad = c->message(10s);
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["accepted"], false);
    EXPECT_EQ((*bad)["id"], "x");
}

TEST_F(Relay, AcceptedCapturesBecomeOffersAndLinksALinkList) {
    testservers::write_file(env.dir.path() / "www/file.zip", std::string(4096, 'z'));
    testservers::Nginx web({.root = env.dir.path() / "www"});
    auto c = authed();
    c->send_line({{"type", "download"},
                  {"id", "c1"},
                  {"url", web.url("/file.zip")},
                  {"pageTitle", "Downloads: page"},
                  {"referrer", "http://127.0.0.1/page"}});
    auto v = c->message(10s);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"accepted":true,"id":"c1","type":"verdict"})");
    ASSERT_TRUE(events->wait_count<CoreEvent::ShowFileInfo>(1));
    // The event carries just an id; the offer itself is fetched from the pending store with it.
    auto offer = inner().pending().get_pending(events->all<CoreEvent::ShowFileInfo>().at(0).id);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->url, web.url("/file.zip"));
    EXPECT_EQ(offer->source, PendingSource::Browser);
    EXPECT_EQ(offer->referer, "http://127.0.0.1/page");
    // The page title is cleaned as well, which turns its colon into an underscore.
    EXPECT_EQ(offer->page_title, "Downloads_ page");

    // A server that says nothing for 3.5 s does not keep the download from the program.
    int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(quiet, 8), 0);
    // The port was left at 0, so bind picked a free one. It has to be read back before the address
    // can be written.
    socklen_t len = sizeof a;
    ::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
    const auto slow = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow.iso";
    auto started = std::chrono::steady_clock::now();
    c->send_line({{"type", "download"}, {"id", "c2"}, {"url", slow}});
    // A later message is answered while the check runs.
    c->send_line({{"type", "ping"}, {"id", "meanwhile"}});
    // The ping was sent after c2 and is answered before it, so a running check does not hold up
    // the connection's later messages.
    EXPECT_EQ((*c->message(10s))["id"], "meanwhile");
    auto late = c->message(10s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->dump(), R"({"accepted":true,"id":"c2","type":"verdict"})");
    // Allows 100 ms below the 3.5 s, so that small timing differences do not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3400ms);
    ::close(quiet);
    ASSERT_TRUE(events->wait_count<CoreEvent::ShowFileInfo>(2));
    EXPECT_EQ(inner().pending().get_pending(events->all<CoreEvent::ShowFileInfo>().at(1).id)->url, slow);

    // Another source goes to the adds at once; silent ones are added without a window.
    c->send_line({{"type", "download"},
                  {"id", "c3"},
                  {"url", web.url("/file.zip")},
                  {"source", "menu"},
                  {"silent", true}});
    EXPECT_EQ((*c->message(10s))["accepted"], true);
    auto list = inner().list();
    // The list holds c3 alone: c1 and c2 are offers that still wait for an answer and have not
    // become downloads.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].url, web.url("/file.zip"));

    c->send_line({{"type", "links"},
                  {"id", "l1"},
                  {"pageUrl", "http://127.0.0.1/list"},
                  {"links", {3, {{"text", "no url"}}, {{"url", web.url("/a.bin")}, {"text", "  first  "}}}}});
    EXPECT_EQ((*c->message(10s))["accepted"], true);
    ASSERT_TRUE(events->wait_count<CoreEvent::ShowLinks>(1));
    auto links = inner().pending().get_pending_links(events->all<CoreEvent::ShowLinks>().at(0).id);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->referer, "http://127.0.0.1/list");
    // Of three entries one remains: the number and the object without a url are dropped, and the
    // rest of the list is still taken.
    ASSERT_EQ(links->links.size(), 1u);
    EXPECT_EQ(links->links[0].url, web.url("/a.bin"));
    EXPECT_EQ(links->links[0].text, "first");
}

TEST_F(Relay, ALinkListPastItsLimitsIsRefusedWhole) {
    auto c = authed();
    // Builds n distinct addresses that share one text, so the number of links and their size can
    // be pushed past a limit separately.
    auto list_of = [](std::size_t n, const std::string& text) {
        auto links = nlohmann::json::array();
        for (std::size_t i = 0; i < n; ++i)
            links.push_back({{"url", "http://127.0.0.1/f/" + std::to_string(i)}, {"text", text}});
        return links;
    };
    struct Case {
        const char* name;
        nlohmann::json links;
        std::string reason;
    };
    // Each case breaks one limit and keeps the other. 20001 links without text come to about 45
    // bytes each, under 1 MiB in all; five links with 1 MiB of text each pass 4 MiB with a tiny
    // count. Both messages still fit in a 16 MiB line.
    const Case refused[] = {
        {"count", list_of(ipc::kLinkLimit + 1, ""), "more than 20000 links"},
        {"bytes", list_of(5, std::string(1024 * 1024, 'x')), "the links are longer than 4 MiB"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        c->send_line({{"type", "links"}, {"id", r.name}, {"links", r.links}});
        auto verdict = c->message(30s);
        ASSERT_TRUE(verdict);
        EXPECT_EQ((*verdict)["accepted"], false);
        EXPECT_EQ((*verdict)["reason"], r.reason);
    }
    // A list at the limit is taken whole; the refused ones left no list behind.
    c->send_line({{"type", "links"}, {"id", "full"}, {"links", list_of(ipc::kLinkLimit, "t")}});
    EXPECT_EQ((*c->message(30s))["accepted"], true);
    ASSERT_TRUE(events->wait_count<CoreEvent::ShowLinks>(1));
    auto shown = events->all<CoreEvent::ShowLinks>();
    ASSERT_EQ(shown.size(), 1u);
    auto held = inner().pending().get_pending_links(shown[0].id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->links.size(), ipc::kLinkLimit);
    // Looks up every lower id, where a list kept from one of the refused messages would show.
    for (std::uint64_t other = 0; other < shown[0].id; ++other)
        EXPECT_FALSE(inner().pending().get_pending_links(other));
}

// The last run saw the maintenance notice: the program starts with its work locked.
class PausedRelay : public Relay {
  protected:
    // Stores the notice under the key the program reads at its start, with the current time in
    // milliseconds as the moment it was fetched.
    void before_start() override {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        nlohmann::json persisted = {{"doc", {{"status", "maintenance"}}}, {"fetchedAt", now}};
        env.with_store([&](Store& s) { s.set_kv("remote_status", persisted.dump()); });
    }
};

TEST_F(PausedRelay, WorkIsRefusedWhilePingHelloAndShowAreServed) {
    // Everything below depends on the lock, so the test stops here if the stored notice did not
    // take effect.
    ASSERT_TRUE(inner().service_locked());
    testservers::FaultServer web;
    // The file is really there to be had, so a refusal cannot come from a failed check. The empty
    // request list at the end shows that the server was not even asked.
    web.route("/file.zip", {.content = std::string(4096, 'z'), .content_type = "application/zip"});
    auto c = authed();

    c->send_line({{"type", "hello"}, {"browser", "chromium"}});
    auto hello = c->message();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_EQ((*hello)["config"]["captureEnabled"], false);
    EXPECT_EQ((*hello)["config"]["servicePaused"], true);
    c->send_line({{"type", "ping"}, {"id", "p"}});
    EXPECT_EQ((*c->message())["type"], "pong");
    c->send_line({{"type", "show"}});
    EXPECT_TRUE(events->wait_count<CoreEvent::ShowMain>(1));

    // The lock is looked at before anything else of the message: even one without an address.
    const nlohmann::json refused[] = {
        {{"type", "download"}, {"id", "captured"}, {"url", web.url("/file.zip")}},
        {{"type", "download"}, {"id", "transfer"}, {"url", web.url("/file.zip")}, {"source", "transfer"}},
        {{"type", "download"},
         {"id", "silent"},
         {"url", web.url("/file.zip")},
         {"source", "menu"},
         {"silent", true}},
        {{"type", "download"}, {"id", "no url"}},
        {{"type", "media"}, {"id", "media"}, {"url", web.url("/v.m3u8")}, {"kind", "hls"}},
        {{"type", "links"}, {"id", "links"}, {"links", {{{"url", web.url("/file.zip")}}}}},
    };
    for (const auto& m : refused) {
        c->send_line(m);
        auto v = c->message();
        ASSERT_TRUE(v) << m.dump();
        // The whole object is compared, so the verdict must carry the id of its own message and no
        // further keys.
        EXPECT_EQ(*v, (nlohmann::json{{"type", "verdict"},
                                      {"id", m["id"]},
                                      {"accepted", false},
                                      {"reason", "Jorv is paused: work is in progress"}}));
    }
    EXPECT_TRUE(inner().list().empty());
    EXPECT_TRUE(events->all<CoreEvent::ShowFileInfo>().empty());
    EXPECT_TRUE(events->all<CoreEvent::ShowLinks>().empty());
    EXPECT_TRUE(events->all<CoreEvent::Toast>().empty());
    EXPECT_EQ(web.requests().size(), 0u);
}

TEST(RelayHub, PausedConfigurationAndLanguage) {
    IpcHub hub;
    Settings s;
    EXPECT_FALSE(hub.extension_config(s).contains("language"));
    EXPECT_TRUE(hub.set_ui_language("fr"));
    // The result tells whether the language changed, so setting the same one again gives false.
    EXPECT_FALSE(hub.set_ui_language("fr"));
    EXPECT_EQ(hub.extension_config(s)["language"], "fr");
    hub.paused = true;
    auto paused = hub.extension_config(s);
    EXPECT_EQ(paused["captureEnabled"], false);
    EXPECT_EQ(paused["servicePaused"], true);
    // The pause covers the capture setting without altering it: the same Settings give true again
    // afterwards, and servicePaused disappears instead of turning false.
    hub.paused = false;
    auto again = hub.extension_config(s);
    EXPECT_EQ(again["captureEnabled"], true);
    EXPECT_FALSE(again.contains("servicePaused"));

    auto a = std::make_shared<LineQueue>();
    auto b = std::make_shared<LineQueue>();
    auto ida = hub.register_conn(a);
    auto idb = hub.register_conn(b);
    EXPECT_GT(idb, ida);
    hub.set_hello(ida, ConnInfo{"chrome", "1", "2", 3});
    hub.set_hello(idb, ConnInfo{"chrome", "1", "2", 4});
    EXPECT_EQ(hub.connected().size(), 2u);
    hub.remove_conn(idb);
    // The same queue registered again gets a higher id than the one just removed. Reusing idb
    // would let a late call for the old connection reach the new one.
    EXPECT_GT(hub.register_conn(b), idb);
}

TEST(RelayMessages, DownloadRequestFields) {
    struct Case {
        const char* message;
        AddRequest expected;
    };
    // Starts from the fields common to the cases, the address and start_now, and lets each case
    // set just what its message adds.
    auto req = [](auto f) {
        AddRequest r;
        r.url = "http://h/f";
        r.start_now = true;
        f(r);
        return r;
    };
    // A POST without data gives an empty body, not an absent one, and a GET drops its postData.
    // The method's case does not matter. A fileSize of 0 still wins over size, so no hint is set;
    // size counts when fileSize is missing; a size given as text is ignored.
    const Case cases[] = {
        {R"({"url":"http://h/f","method":"post"})", req([](AddRequest& r) { r.post_data = ""; })},
        {R"({"url":"http://h/f","method":"GET","postData":"a=1"})", req([](AddRequest&) {})},
        {R"({"url":"http://h/f","method":"Post","postData":"a=1"})",
         req([](AddRequest& r) { r.post_data = "a=1"; })},
        {R"({"url":"http://h/f","fileSize":0,"size":1000})", req([](AddRequest&) {})},
        {R"({"url":"http://h/f","size":1000})", req([](AddRequest& r) { r.size_hint = 1000; })},
        {R"({"url":"http://h/f","fileSize":"12"})", req([](AddRequest&) {})},
        {R"({"url":"http://h/f","headers":{"X-A":"1","X-B":2,"X C":"3","X-D":"a\r\nInjected: 1"}})",
         req([](AddRequest& r) {
             // One header of four is kept. X-B has a number as its value, X C has a space in its
             // name, and the line break in X-D would start a second header in the request.
             r.headers = HeaderMap{{"X-A", "1"}};
         })},
        {R"({"url":"http://h/f","referer":"http://r/","pageUrl":"http://p/","fileName":"../x.zip"})",
         req([](AddRequest& r) {
             r.referer = "http://r/";
             r.page_url = "http://p/";
             r.file_name = "_x.zip";
         })},
        // A name blank after trimming is no name (cleaned it would be "download"); others are cleaned.
        {R"({"url":"http://h/f","fileName":" \t\u00a0 "})", req([](AddRequest&) {})},
        {R"({"url":"http://h/f","fileName":" a:b.zip"})",
         req([](AddRequest& r) { r.file_name = util::sanitize_file_name(" a:b.zip"); })},
        {R"({"url":"http://h/f","referrer":"","referer":"http://r/","cookies":"","mime":"a/b"})",
         req([](AddRequest& r) {
             // An empty referrer counts as missing, so referer is used instead, and empty cookies
             // leave that field unset.
             r.referer = "http://r/";
             r.mime = "a/b";
         })},
    };
    for (const auto& c : cases) {
        // Compares complete requests, so a field that should have stayed at its default is checked
        // too.
        EXPECT_EQ(ipc::read_download_request(nlohmann::json::parse(c.message)), c.expected) << c.message;
    }
    // An empty url still makes an entry, with its text trimmed; a missing url or a value that is
    // not an object makes none.
    EXPECT_EQ(ipc::link_entry(nlohmann::json::parse(R"({"url":"","text":"  hi  "})")),
              std::pair(std::string(), std::string("hi")));
    EXPECT_EQ(ipc::link_entry(nlohmann::json::parse(R"({"text":"x"})")), std::nullopt);
    EXPECT_EQ(ipc::link_entry(nlohmann::json(3)), std::nullopt);
}

// Covers a difference in the last byte, a token that is a mere prefix of the expected one, and an
// empty token.
TEST(RelayToken, ComparesEveryByte) {
    EXPECT_TRUE(ipc::token_matches("abc", "abc"));
    EXPECT_FALSE(ipc::token_matches("abd", "abc"));
    EXPECT_FALSE(ipc::token_matches("ab", "abc"));
    EXPECT_FALSE(ipc::token_matches("", "abc"));
}

}  // namespace
}  // namespace jorv::core
