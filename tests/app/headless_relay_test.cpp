// The relay server of the real program, `jorv --headless --http-bridge 127.0.0.1:0` on a temporary home: a
// browser's relay reads ipc.json, authenticates and says hello; a captured download of an nginx file is
// accepted and becomes the offer the windows read with get_pending through the bridge; a captured address
// that answers with a web page is left to the browser, with the reason in the verdict and a toast on the
// main window's event stream.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store/store.hpp"
#include "tests/core/relay/relay_client.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/wait.hpp"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using jorv::testing::RelayClient;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kBin = fs::path(JORV_BINARY_DIR) / "bin";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

json wait_json(const fs::path& file, std::chrono::milliseconds max = 30s) {
    auto end = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < end) {
        auto v = json::parse(read_text(file), nullptr, false);
        if (v.is_object() && v.contains("port")) return v;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("no " + file.string());
}

class HeadlessRelay : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto& root = dir.path();
        home = root / "home";
        config = root / "config";
        for (auto [name, sub] : {std::pair{"HOME", "home"},
                                 {"XDG_DATA_HOME", "data"},
                                 {"XDG_CONFIG_HOME", "config"},
                                 {"XDG_CACHE_HOME", "cache"},
                                 {"XDG_STATE_HOME", "state"},
                                 {"XDG_RUNTIME_DIR", "run"}}) {
            fs::create_directories(root / sub);
            ::setenv(name, (root / sub).c_str(), 1);
        }
        ::chmod((root / "run").c_str(), 0700);
        data = root / "data" / "com.jorv.app";

        testservers::write_file(root / "site/report.zip", std::string(64 * 1024, 'z'));
        testservers::write_file(root / "site/files/annual.zip", std::string(1024, 'a'));
        // Behind /private/ every name is a sign-in page, as a site sends once the session has expired.
        testservers::write_file(root / "site/private/report.zip", "<html><body>Please sign in</body></html>");
        web.emplace(testservers::Nginx::Options{
            .root = root / "site",
            .server_extra = "location /private/ { types { } default_type text/html; }"});

        auto argv = launcher();
        for (std::string a : {(kBin / "jorv").string(), std::string("--headless"),
                              std::string("--http-bridge"), std::string("127.0.0.1:0")})
            argv.push_back(a);
        program.emplace(argv, root / "jorv.out");
        auto bridge = wait_json(data / "bridge.json");
        port = bridge["port"].get<std::uint16_t>();
        token = bridge["token"].get<std::string>();
    }

    // What the program is started through (a wrapper that sets its limits).
    virtual std::vector<std::string> launcher() const { return {}; }

    std::string request_head(std::string_view method, std::string_view path) const {
        return std::string(method) + " " + std::string(path) +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Jorv-Token: " + token + "\r\n";
    }

    // A POST as the main window's page makes it; the answer's body.
    json post(const std::string& path, const json& body) {
        RelayClient c(port);
        auto text = body.dump();
        c.send(request_head("POST", path) +
               "X-Jorv-Label: main\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
        auto status = c.line();
        if (!status || !status->starts_with("HTTP/1.1 200"))
            throw std::runtime_error(path + ": " + status.value_or("no answer"));
        std::size_t length = 0;
        for (auto h = c.line(); h && *h != "\r"; h = c.line()) {
            if (h->starts_with("Content-Length: ")) length = std::stoul(h->substr(16));
        }
        return json::parse(c.take(length).value_or(""));
    }
    // A command as the main window sends it through the bridge; its JSON answer.
    json call(const std::string& name, const json& args = json::object()) {
        return post("/ipc/" + name, args);
    }
    // A server-sent event stream of the bridge (the main window's page events, or the control stream).
    std::unique_ptr<RelayClient> follow(const std::string& path) {
        auto c = std::make_unique<RelayClient>(port);
        c->send(request_head("GET", path) + "\r\n");
        // Once its head is back the stream is registered: nothing sent from then on is missed.
        auto status = c->line();
        if (!status || !status->starts_with("HTTP/1.1 200")) throw std::runtime_error(path + ": no stream");
        return c;
    }
    // The next message of a stream for which `pred` holds.
    static std::optional<json> next_data(RelayClient& stream, const std::function<bool(const json&)>& pred,
                                         std::chrono::milliseconds max = 15s) {
        auto end = std::chrono::steady_clock::now() + max;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto l = stream.line(left);
            if (!l) return std::nullopt;
            if (!l->starts_with("data: ")) continue;
            auto v = json::parse(l->substr(6), nullptr, false);
            if (!v.is_discarded() && pred(v)) return v;
        }
    }

    jorv::tests::Sandbox dir;
    fs::path home, config, data;
    std::optional<testservers::Nginx> web;
    std::optional<testservers::Process> program;
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(HeadlessRelay, CapturedDownloadsBecomeOffersOrAreLeftToTheBrowserWithAToast) {
    auto events = follow("/events?label=main");
    auto control = follow("/control");

    // A relay as jorv-host makes one: ipc.json, the token, then hello.
    auto ipc = wait_json(data / "ipc.json");
    struct stat st {};
    ASSERT_EQ(::stat((data / "ipc.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(ipc["pid"], program->pid());
    EXPECT_TRUE(fs::equivalent(ipc["exe"].get<std::string>(), kBin / "jorv"));
    RelayClient relay(ipc["port"].get<std::uint16_t>());
    ASSERT_TRUE(relay.authenticate(ipc["token"].get<std::string>()));
    relay.send_line(
        {{"type", "hello"}, {"browser", "chromium"}, {"browserVersion", "120"}, {"extVersion", "1.0"}});
    auto hello = relay.reply();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_EQ((*hello)["appVersion"], ipc["version"]);
    EXPECT_EQ((*hello)["config"]["captureEnabled"], true);

    // Once its page is ready the main window shows, and the hello reaches it; the start-up registered
    // the jorv-host beside the program with the browsers.
    post("/event/jorv-ready", "main");
    ASSERT_TRUE(
        next_data(*control, [](const json& c) { return c["type"] == "show" && c["label"] == "main"; }));
    relay.send_line(
        {{"type", "hello"}, {"browser", "chromium"}, {"browserVersion", "120"}, {"extVersion", "1.0"}});
    auto again = relay.reply();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["type"], "hello");
    auto changed = next_data(*events, [](const json& e) { return e["name"] == "integration-changed"; });
    ASSERT_TRUE(changed);
    ASSERT_EQ((*changed)["payload"]["connected"].size(), 1u);
    EXPECT_EQ((*changed)["payload"]["connected"][0]["browser"], "chromium");
    // The browsers are registered one after another, so each manifest is waited for on its own.
    const auto manifest = config / "google-chrome/NativeMessagingHosts/com.jorv.host.json";
    const auto firefox = home / ".mozilla/native-messaging-hosts/com.jorv.host.json";
    jorv::tests::eventually([&] { return fs::exists(manifest) && fs::exists(firefox); }, 10s, 50ms);
    EXPECT_TRUE(
        fs::equivalent(json::parse(read_text(manifest))["path"].get<std::string>(), kBin / "jorv-host"));
    EXPECT_TRUE(fs::exists(firefox));
    auto status = call("integration_status");
    EXPECT_TRUE(fs::equivalent(status["hostPath"].get<std::string>(), kBin / "jorv-host"));
    EXPECT_EQ(status["hostExists"], true);

    // A captured nginx file: accepted, and offered in File Info, whose offer get_pending reads.
    const auto file = web->url("/report.zip");
    relay.send_line({{"type", "download"},
                     {"id", "c1"},
                     {"url", file},
                     {"referrer", web->url("/page")},
                     {"pageTitle", "Quarterly report"},
                     {"mime", "application/zip"}});
    auto accepted = relay.reply(15s);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, (json{{"type", "verdict"}, {"id", "c1"}, {"accepted", true}}));
    auto opened = next_data(*control, [](const json& c) {
        return c["type"] == "open" && c["label"].get<std::string>().starts_with("fileinfo-");
    });
    ASSERT_TRUE(opened);
    auto id = std::stoull((*opened)["label"].get<std::string>().substr(9));
    auto offer = call("get_pending", {{"id", id}});
    EXPECT_EQ(offer["url"], file);
    EXPECT_EQ(offer["source"], "browser");
    EXPECT_EQ(offer["referer"], web->url("/page"));
    EXPECT_EQ(offer["pageTitle"], "Quarterly report");

    // A name of blanks from the page is no name: File Info's probe of the offer shows the server's.
    relay.send_line({{"type", "download"},
                     {"id", "c2"},
                     {"url", web->url("/files/annual.zip")},
                     {"fileName", " \t "},
                     {"source", "menu"}});
    auto taken = relay.reply(15s);
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)["accepted"], true);
    auto blank = next_data(*control, [&](const json& c) {
        return c["type"] == "open" && c["label"].get<std::string>().starts_with("fileinfo-") &&
               c["label"] != (*opened)["label"];
    });
    ASSERT_TRUE(blank);
    auto blank_id = std::stoull((*blank)["label"].get<std::string>().substr(9));
    EXPECT_EQ(call("get_pending", {{"id", blank_id}})["fileName"], nullptr);
    EXPECT_EQ(call("probe_pending", {{"id", blank_id}})["fileName"], "annual.zip");

    // A sign-in page in place of the file: refused with the reason, and the user is told in a toast.
    relay.send_line({{"type", "download"}, {"id", 7}, {"url", web->url("/private/report.zip")}});
    auto refused = relay.reply(15s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (json{{"type", "verdict"},
                              {"id", 7},
                              {"accepted", false},
                              {"reason", "the server sent Jorv a web page instead of the file"}}));
    auto toast = next_data(*events, [](const json& e) { return e["name"] == "toast"; });
    ASSERT_TRUE(toast);
    EXPECT_EQ((*toast)["payload"],
              (json{{"level", "info"},
                    {"message",
                     "Jorv could not download \"report.zip\" (the server sent Jorv a web page instead of the "
                     "file); your browser is downloading it"}}));
    EXPECT_EQ(call("list_downloads").size(), 0u);
}

// A client with the token sends a line nested far deeper than any message: it is refused with the reason,
// whether it is nested just past the limit or tens of thousands deep, the program lives on and the same
// connection is still answered.
TEST_F(HeadlessRelay, ADeeplyNestedLineIsRefusedAndTheConnectionGoesOn) {
    auto ipc = wait_json(data / "ipc.json");
    RelayClient relay(ipc["port"].get<std::uint16_t>());
    ASSERT_TRUE(relay.authenticate(ipc["token"].get<std::string>()));
    const json refusal{{"type", "verdict"},
                       {"id", nullptr},
                       {"accepted", false},
                       {"reason", "the message nests deeper than 64 levels"}};
    for (std::size_t depth : {std::size_t{64}, std::size_t{70000}}) {
        relay.send(R"({"type":"ping","id":)" + std::string(depth, '[') + std::string(depth, ']') + "}\n");
        EXPECT_EQ(relay.reply().value_or(json()), refusal) << depth;
    }
    // One level less is read as any message.
    relay.send(R"({"type":"ping","id":)" + std::string(62, '[') + std::string(62, ']') + "}\n");
    auto deep = relay.reply();
    ASSERT_TRUE(deep);
    EXPECT_EQ((*deep)["type"], "pong");
    relay.send_line({{"type", "ping"}, {"id", "after"}});
    auto pong = relay.reply();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["id"], "after");
    EXPECT_TRUE(program->running());
}

// The program started with a low soft open-files limit under a higher hard one, as many systems start it.
class HeadlessDoors : public HeadlessRelay {
  protected:
    std::vector<std::string> launcher() const override { return {"prlimit", "--nofile=256:1024", "--"}; }

    // The soft and the hard open-files limit of the running program.
    std::pair<std::string, std::string> open_files_limit() const {
        std::istringstream in(read_text("/proc/" + std::to_string(program->pid()) + "/limits"));
        for (std::string l; std::getline(in, l);) {
            if (!l.starts_with("Max open files")) continue;
            std::istringstream fields(l.substr(14));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
        return {};
    }
};

// Strangers get their refusal before any body is read, idle connections end after the head deadline, and
// hundreds of idle connections leave the token holder's request answered.
TEST_F(HeadlessDoors, TheBridgeJudgesTheHeadFirstAndOutlastsIdleConnections) {
    EXPECT_EQ(open_files_limit(), (std::pair<std::string, std::string>{"1024", "1024"}));

    // Each announces 256 MiB and sends only the head: the refusal comes without waiting for the body.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string body_head = "X-Jorv-Label: main\r\nContent-Length: 268435456\r\n\r\n";
    const std::vector<std::string> strangers{
        "POST /ipc/list_downloads HTTP/1.1\r\n" + host + body_head,
        "POST /ipc/list_downloads HTTP/1.1\r\n" + host + "X-Jorv-Token: " + std::string(token.size(), '0') +
            "\r\n" + body_head,
        "POST /event/jorv-ready HTTP/1.1\r\nHost: jorv.example:" + std::to_string(port) +
            "\r\nX-Jorv-Token: " + token + "\r\n" + body_head,
        request_head("POST", "/control/clipboard") + "Origin: http://evil.example\r\n" + body_head,
    };
    std::vector<std::unique_ptr<RelayClient>> held;
    for (const auto& head : strangers) {
        held.push_back(std::make_unique<RelayClient>(port));
        held.back()->send(head);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        auto status = held[i]->line(3s);
        if (!status) {
            ADD_FAILURE() << "no answer to " << strangers[i];
            continue;
        }
        EXPECT_TRUE(status->starts_with("HTTP/1.1 403")) << *status;
        EXPECT_TRUE(held[i]->closed(3s)) << strangers[i];
    }
    held.clear();

    // More idle connections than the program may open at all: the bridge keeps a few hundred.
    for (int i = 0; i < 1100; ++i) held.push_back(std::make_unique<RelayClient>(port));
    std::this_thread::sleep_for(500ms);
    EXPECT_NO_THROW(EXPECT_TRUE(call("list_downloads").is_array()));
    held.clear();

    // A silent connection and one whose head never ends are both closed after the head deadline.
    RelayClient quiet(port), trickle(port);
    trickle.send("GET / HTTP/1.1\r\n" + host);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(quiet.closed(20s));
    EXPECT_TRUE(trickle.closed(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// Connections past the cap of those still authenticating are closed at once (not after the 5 s limit), and a
// client that sends requests without reading their answers is closed once they pile up; others go on.
// The tests' build takes their own switches, and its program says so when it starts.
TEST_F(HeadlessRelay, ATestBuildSaysSoWhenItStarts) {
    const auto out = dir.path() / "jorv.out";
    auto end = std::chrono::steady_clock::now() + 20s;
    while (read_text(out).find("this is a test build") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(read_text(out).find(
                  "this is a test build: it takes the switches --pages, --locales and --test-services"),
              std::string::npos)
        << read_text(out);
}

// A head with two lengths, equal or not, names no one body: it is refused, and the bytes after it are never
// taken for a request of their own.
TEST_F(HeadlessRelay, TwoContentLengthsAreRefused) {
    const std::string smuggled =
        request_head("POST", "/ipc/list_downloads") + "X-Jorv-Label: main\r\nContent-Length: 2\r\n\r\n{}";
    for (std::string lengths : {"Content-Length: 2\r\nContent-Length: " + std::to_string(2 + smuggled.size()),
                                std::string("Content-Length: 2\r\ncontent-length: 2")}) {
        SCOPED_TRACE(lengths);
        RelayClient c(port);
        c.send(request_head("POST", "/ipc/list_downloads") + "X-Jorv-Label: main\r\n" + lengths +
               "\r\n\r\n{}" + smuggled);
        auto status = c.line();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->starts_with("HTTP/1.1 400")) << *status;
        for (auto h = c.line(); h && *h != "\r"; h = c.line()) {
        }
        EXPECT_TRUE(c.closed());
    }
    EXPECT_EQ(call("list_downloads").size(), 0u);
}

// A space or tab before a header's colon, a header line folded onto the one before, and a bare LF or CR or
// a NUL inside a value are refused with 400, as HTTP/1.1 asks of a server: the peers on the way may each
// read such a head another way. The same head without the fault is answered.
TEST_F(HeadlessRelay, MalformedHeaderLinesAreRefused) {
    const std::string body = "Content-Length: 2\r\n\r\n{}";
    const std::string label = "X-Jorv-Label: main\r\n";
    for (std::string bad :
         {std::string("X-Extra : 1\r\n"), std::string("X-Extra\t: 1\r\n"),
          std::string("X-Extra: 1\r\n 2\r\n"), std::string("X-Extra: 1\r\n\t2\r\n"),
          std::string("X-Extra: 1\nX-Jorv-Label: other\r\n"), std::string("X-Extra: 1\r2\r\n"),
          "X-Extra: 1" + std::string(1, '\0') + "2\r\n"}) {
        SCOPED_TRACE(bad);
        RelayClient c(port);
        c.send(request_head("POST", "/ipc/list_downloads") + label + bad + body);
        auto status = c.line();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->starts_with("HTTP/1.1 400")) << *status;
        for (auto h = c.line(); h && *h != "\r"; h = c.line()) {
        }
        EXPECT_TRUE(c.closed());
    }
    RelayClient c(port);
    c.send(request_head("POST", "/ipc/list_downloads") + label + "X-Extra:\t1 \r\n" + body);
    auto status = c.line();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("HTTP/1.1 200")) << *status;
}

TEST_F(HeadlessDoors, TheRelayClosesStrangersPastItsCapAndAClientThatDoesNotRead) {
    auto ipc = wait_json(data / "ipc.json");
    const auto relay_port = ipc["port"].get<std::uint16_t>();
    const auto relay_token = ipc["token"].get<std::string>();
    std::vector<std::unique_ptr<RelayClient>> waiting;
    for (int i = 0; i < 100; ++i) waiting.push_back(std::make_unique<RelayClient>(relay_port));
    EXPECT_TRUE(waiting.back()->closed(2s));
    waiting.clear();

    auto pinged = [&](const std::string& id) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            RelayClient c(relay_port);
            if (!c.authenticate(relay_token)) {
                std::this_thread::sleep_for(100ms);  // the closed strangers may not all be gone yet
                continue;
            }
            c.send_line({{"type", "ping"}, {"id", id}});
            auto pong = c.reply();
            return pong && (*pong)["id"] == id;
        }
        return false;
    };
    EXPECT_TRUE(pinged("after strangers"));

    RelayClient greedy(relay_port);
    ASSERT_TRUE(greedy.authenticate(relay_token));
    const std::string ping = R"({"type":"ping","id":")" + std::string(1 << 20, 'x') + "\"}\n";
    bool cut = false;
    for (int i = 0; i < 256 && !cut; ++i) {
        try {
            greedy.send(ping);
        } catch (const std::runtime_error&) {
            cut = true;
        }
    }
    EXPECT_TRUE(cut);
    EXPECT_TRUE(pinged("after the greedy one"));
    EXPECT_TRUE(program->running());
}

// The program with its data folder on a disk of its own, which the test fills.
class FullDataDisk : public HeadlessRelay {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        disk.emplace(dir.path() / "data", 16 << 20);
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        HeadlessRelay::SetUp();
    }
    void TearDown() override {
        program.reset();
        disk.reset();
    }

    std::optional<jorv::tests::SmallDisk> disk;
};

TEST_F(FullDataDisk, TheUserIsToldWhenSavingFailsAndWhenItWorksAgainAndNothingIsLost) {
    auto events = follow("/events?label=main");
    auto control = follow("/control");
    auto told = [&](const std::string& level, const std::string& text) {
        auto toast = next_data(*events, [&](const json& e) {
            return e["name"] == "toast" && e["payload"]["message"] == text && e["payload"]["level"] == level;
        });
        auto note = next_data(
            *control, [&](const json& c) { return c["type"] == "notification" && c["body"] == text; });
        return toast && note;
    };
    std::vector<std::uint64_t> added;
    {
        jorv::tests::DiskFiller fill(data.parent_path() / "filler");
        ASSERT_TRUE(fill.filled());
        for (int i = 0; i < 40; ++i)
            added.push_back(call("add_download", {{"req", {{"url", web->url("/files/annual.zip")}}}})
                                .get<std::uint64_t>());
        EXPECT_TRUE(told("error", "Cannot save the download list: the disk is full"));
        call("patch_settings", {{"patch", {{"maxRetries", 7}}}});
        EXPECT_EQ(call("list_downloads").size(), added.size());
    }
    EXPECT_TRUE(told("info", "The download list is saved again"));
    program.reset();

    auto store = core::Store::open(data / "jorv.db");
    ASSERT_TRUE(store) << store.error();
    std::vector<std::uint64_t> stored;
    for (const auto& r : (*store)->load_downloads()) stored.push_back(r.id);
    EXPECT_EQ(stored, added);
    auto settings = json::parse((*store)->get_kv("settings").value_or("{}"));
    EXPECT_EQ(settings["maxRetries"], 7);
}

}  // namespace
}  // namespace jorv
