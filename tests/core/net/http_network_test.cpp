// Clients built from the settings, against real servers: every proxy mode (tinyproxy with and without
// a login, dante with and without a login, the bypass list, the proxy environment), HTTPS with a CA
// made for the test and with the invalid-certificate switch, and the client cache.
#include "core/net/http_source.hpp"
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/core/net/http_test_support.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/servers/test_hooks.hpp"

using namespace jorv;
using namespace jorv::core;
using namespace jorv::testservers;
using jorv::tests::EnvGuard;
using jorv::tests::fetch_first;
using jorv::tests::Loop;
using jorv::tests::Sandbox;
using jorv::tests::Task;

namespace {

const std::string kFile = tests::pattern(20000);

class NetworkTest : public ::testing::Test {
  protected:
    EnvGuard env;
    Loop loop;
    FaultServer server;
    http::Clients clients;
    MemorySecrets secrets;

    void SetUp() override { server.route("/f", {.content = kFile}); }

    // The body fetched through a client built from these settings, or "error: ...".
    std::string fetch(const Settings& settings, const std::string& url) {
        auto client = clients.get(settings, secrets);
        if (!client) return "error: " + client.error();
        HttpSourceArgs a;
        a.url = url;
        a.headers = http::base_headers("jorv-test", std::nullopt, {});
        a.client = *client;
        return loop.run(fetch_first(std::make_shared<HttpSource>(std::move(a))));
    }
    static Settings manual(std::string bypass = "") {
        Settings s;
        s.proxy.mode = "manual";
        s.proxy.bypass = std::move(bypass);
        return s;
    }
    // Whether the last request for /f came through tinyproxy (it adds a Via header).
    bool via_proxy() {
        auto reqs = server.requests("/f");
        return !reqs.empty() && reqs.back().header("Via").has_value();
    }
};

}  // namespace

TEST_F(NetworkTest, HttpProxyWithAndWithoutLogin) {
    Tinyproxy open_proxy;
    auto s = manual();
    s.proxy.http = ProxyServer{"  127.0.0.1 ", open_proxy.port(), "", ""};
    EXPECT_TRUE(fetch(s, server.url("/f")) == kFile);
    EXPECT_TRUE(via_proxy());

    Tinyproxy guarded({.user = "proxyuser", .password = "proxypass"});
    auto g = manual();
    g.proxy.http = ProxyServer{"127.0.0.1", guarded.port(), "proxyuser", "ignored-field"};
    secrets.set("proxy:http", "proxypass");
    EXPECT_TRUE(fetch(g, server.url("/f")) == kFile);
    EXPECT_TRUE(via_proxy());

    // Without a login the proxy answers 407. (With a wrong one tinyproxy answers 401, which cannot be
    // told apart from the server's own; either way nothing reaches the server and nothing is retried.)
    auto count = server.requests("/f").size();
    g.proxy.http->user = "";
    EXPECT_EQ(fetch(g, server.url("/f")),
              "error: HTTP 407 Proxy Authentication Required: the proxy needs a user name and password");
    g.proxy.http->user = "proxyuser";
    secrets.set("proxy:http", "wrong");
    clients.clear();
    EXPECT_TRUE(fetch(g, server.url("/f")).starts_with("error: HTTP 40"));
    EXPECT_EQ(server.requests("/f").size(), count);
}

TEST_F(NetworkTest, HttpsThroughTheProxyTunnel) {
    Sandbox dir;
    TestCa ca(dir.path() / "ca");
    write_file(dir.path() / "www" / "f.bin", kFile);
    Nginx web({.root = dir.path() / "www", .https = true, .ca = &ca, .server_extra = ""});
    http::TestHooks::trust_ca(clients, ca.ca_cert());

    Tinyproxy guarded({.user = "u", .password = "p"});
    auto s = manual();
    s.proxy.https = ProxyServer{"127.0.0.1", guarded.port(), "u", ""};
    s.proxy.http = ProxyServer{"127.0.0.1", 1, "", ""};  // a dead proxy: only http:// would use it
    secrets.set("proxy:https", "p");
    EXPECT_TRUE(fetch(s, web.url("/f.bin")) == kFile);
    EXPECT_NE(guarded.log().find("CONNECT"), std::string::npos);

    // A refused tunnel fails like a 407 answer, with or without a (wrong) login.
    secrets.set("proxy:https", "nope");
    clients.clear();
    EXPECT_EQ(fetch(s, web.url("/f.bin")),
              "error: HTTP 407 Proxy Authentication Required: the proxy needs a user name and password");
    s.proxy.https->user = "";
    EXPECT_EQ(fetch(s, web.url("/f.bin")),
              "error: HTTP 407 Proxy Authentication Required: the proxy needs a user name and password");
}

TEST_F(NetworkTest, SocksProxies) {
    Dante plain;
    struct Case {
        std::uint8_t version;
        bool remote_dns;
        std::string host;  // of the address fetched
    } cases[] = {
        {5, false, "127.0.0.1"}, {5, true, "localhost"}, {4, false, "127.0.0.1"}};  // dante has no SOCKS4a
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.remote_dns ? "h" : ""));
        auto s = manual();
        s.proxy.socks = SocksServer{"127.0.0.1", plain.port(), "", "", c.version, c.remote_dns};
        EXPECT_TRUE(fetch(s, server.url("/f", c.host)) == kFile);
    }
    EXPECT_NE(plain.log().find("127.0.0.1." + std::to_string(server.port())), std::string::npos)
        << plain.log();

    Dante guarded({.user = "jorvsocks", .password = "s3cret"});
    auto s = manual();
    s.proxy.socks = SocksServer{"127.0.0.1", guarded.port(), "jorvsocks", "", 5, true};
    secrets.set("proxy:socks", "s3cret");
    EXPECT_TRUE(fetch(s, server.url("/f")) == kFile);

    auto before = server.requests("/f").size();
    secrets.set("proxy:socks", "wrong");
    clients.clear();
    auto refused = fetch(s, server.url("/f"));
    EXPECT_TRUE(refused.starts_with("error: ")) << refused.substr(0, 100);
    EXPECT_EQ(server.requests("/f").size(), before);
}

TEST_F(NetworkTest, BypassAndModesThatGoDirect) {
    Tinyproxy proxy;
    auto bypassed = manual("localhost, 127.0.0.1, ::1");
    bypassed.proxy.http = ProxyServer{"127.0.0.1", 1, "", ""};  // would fail if used
    EXPECT_TRUE(fetch(bypassed, server.url("/f")) == kFile);

    auto not_bypassed = manual("localhost");
    not_bypassed.proxy.http = ProxyServer{"127.0.0.1", proxy.port(), "", ""};
    EXPECT_TRUE(fetch(not_bypassed, server.url("/f")) == kFile);
    EXPECT_TRUE(via_proxy());

    // The proxy environment points at a dead proxy: "none" and a manual setup without any server
    // ignore it, "system" follows it.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    Settings none;
    none.proxy.mode = "none";
    EXPECT_TRUE(fetch(none, server.url("/f")) == kFile);
    auto empty = manual();
    empty.proxy.http = ProxyServer{"   ", 3128, "", ""};
    EXPECT_TRUE(fetch(empty, server.url("/f")) == kFile);
    Settings system;
    EXPECT_TRUE(fetch(system, server.url("/f")).starts_with("error: "));

    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    clients.clear();
    EXPECT_TRUE(fetch(system, server.url("/f")) == kFile);
    EXPECT_TRUE(via_proxy());

    // An unreachable proxy script: the client follows the environment and is not cached.
    Settings pac;
    pac.proxy.mode = "pac";
    pac.proxy.pac_url = "http://127.0.0.1:1/proxy.pac";
    EXPECT_TRUE(fetch(pac, server.url("/f")) == kFile);
    EXPECT_TRUE(via_proxy());
    auto a = clients.get(pac, secrets), b = clients.get(pac, secrets);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->same_as(*b));
}

TEST_F(NetworkTest, InvalidProxyAddressFailsTheBuild) {
    auto s = manual();
    s.proxy.http = ProxyServer{"bad host name", 8080, "", ""};
    auto client = clients.get(s, secrets);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), curl_url_strerror(CURLUE_BAD_HOSTNAME));
}

TEST_F(NetworkTest, CertificatesAreCheckedUnlessTheSwitchIsOn) {
    Sandbox dir;
    TestCa ca(dir.path() / "ca");
    write_file(dir.path() / "www" / "f.bin", kFile);
    Nginx web({.root = dir.path() / "www", .https = true, .ca = &ca, .server_extra = ""});
    Settings s;
    s.proxy.mode = "none";

    auto unknown_ca = fetch(s, web.url("/f.bin"));
    EXPECT_TRUE(unknown_ca.starts_with("error: TLS certificate problem: ")) << unknown_ca;
    EXPECT_TRUE(
        unknown_ca.ends_with(". (Options → Downloads → \"Ignore certificate errors\" skips this check.)"));
    // The client names the refusal itself: libcurl's code and the TLS kind, not a text to search.
    http::Request req;
    req.url = web.url("/f.bin");
    auto refused = loop.run(tests::direct_client().execute(std::move(req)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::ClientError::Kind::Tls) << refused.error().text();
    EXPECT_EQ(refused.error().curl_code, CURLE_PEER_FAILED_VERIFICATION);

    s.ignore_cert_errors = true;
    EXPECT_TRUE(fetch(s, web.url("/f.bin")) == kFile);

    s.ignore_cert_errors = false;
    http::Clients trusting;
    http::TestHooks::trust_ca(trusting, ca.ca_cert());
    auto client = trusting.get(s, secrets);
    ASSERT_TRUE(client);
    HttpSourceArgs a;
    a.url = web.url("/f.bin", "localhost");
    a.client = *client;
    EXPECT_TRUE(loop.run(fetch_first(std::make_shared<HttpSource>(std::move(a)))) == kFile);
}

TEST_F(NetworkTest, HttpsDownloadNeverSendsBasicInTheClear) {
    Sandbox dir;
    TestCa ca(dir.path() / "ca");
    // The https server sends the download to plain http on the same host, which asks for Basic.
    Nginx web({.root = dir.path(),
               .https = true,
               .ca = &ca,
               .server_extra = "location /dl { return 302 " + server.url("/basic") + "; }"});
    server.route("/basic", {.content = kFile, .login = Login{.user = "u", .password = "p"}});
    http::TestHooks::trust_ca(clients, ca.ca_cert());
    Settings s;
    s.proxy.mode = "none";
    auto client = clients.get(s, secrets);
    ASSERT_TRUE(client);
    HttpSourceArgs a;
    a.url = web.url("/dl");
    a.user = "u";
    a.password = "p";
    a.client = *client;
    EXPECT_EQ(
        loop.run(fetch_first(std::make_shared<HttpSource>(std::move(a)))),
        "error: HTTP 401: this download needs a login (add one in Properties or Options → Site Logins)");
    for (const auto& r : server.requests("/basic")) EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST_F(NetworkTest, AnHttpsPageIsNeverNamedToAPlainAddress) {
    Sandbox dir;
    TestCa ca(dir.path() / "ca");
    Nginx web({.root = dir.path(),
               .https = true,
               .ca = &ca,
               .server_extra = "location /dl { return 302 " + server.url("/plain") + "; }"});
    server.route("/plain", {.content = kFile});
    http::TestHooks::trust_ca(clients, ca.ca_cert());
    Settings s;
    s.proxy.mode = "none";
    auto client = clients.get(s, secrets);
    ASSERT_TRUE(client);
    HttpSourceArgs a;
    a.url = web.url("/dl");
    a.headers = http::base_headers("jorv-test", web.url("/page?token=s3cret"), {{"X-Api-Key", "k"}});
    a.client = *client;
    EXPECT_TRUE(loop.run(fetch_first(std::make_shared<HttpSource>(std::move(a)))) == kFile);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    auto h = seen[0].headers;
    std::erase_if(h, [](const auto& f) { return http::iequals(f.first, "Host"); });
    Headers expected = {{"User-Agent", "jorv-test"},
                        {"Accept", "*/*"},
                        {"Accept-Encoding", "identity"},
                        {"Accept-Language", "en-US,en;q=0.9"},
                        {"Range", "bytes=0-"}};
    EXPECT_EQ(h, expected);
}

namespace {
Task<std::string> fetch_with(http::Client client, http::Request req) {
    auto r = co_await client.execute(std::move(req));
    if (!r) co_return "error: " + r.error().message;
    co_return co_await tests::read_response(*r);
}
}  // namespace

TEST_F(NetworkTest, HttpsToHttpOnTheSameHostAndPortDropsCredentials) {
    Sandbox dir;
    TestCa ca(dir.path() / "ca");
    // nginx answers a plain request on its TLS port through error_page 497, so one host and port serves
    // both schemes; /seen shows what arrived.
    Nginx web({.root = dir.path(),
               .https = true,
               .ca = &ca,
               .server_extra = "location = /hop { return 302 http://$server_addr:$server_port/seen; }\n"
                               "    location = /seen { return 200 \"$scheme cookie=$http_cookie "
                               "auth=$http_authorization\"; }\n    error_page 497 = /seen;"});
    http::TestHooks::trust_ca(clients, ca.ca_cert());
    Settings s;
    s.proxy.mode = "none";
    auto client = clients.get(s, secrets);
    ASSERT_TRUE(client);
    http::Request req;
    req.url = web.url("/hop");
    req.headers.set("Authorization", "Bearer secret");
    req.headers.set("Cookie", "session=1");
    EXPECT_EQ(loop.run(fetch_with(*client, req)), "http cookie= auth=");
    req.url = web.url("/seen");
    EXPECT_EQ(loop.run(fetch_with(*client, req)), "https cookie=session=1 auth=Bearer secret");
}

namespace {
// A secret store that takes its time, so that concurrent builds would overlap; counts its lookups.
class SlowSecrets : public SecretLookup {
  public:
    std::optional<std::string> secret(std::string_view) const override {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return "pw";
    }
    mutable std::atomic<int> calls{0};
};
}  // namespace

TEST_F(NetworkTest, ClientCache) {
    // Many callers at once share one build.
    Settings proxied = manual();
    proxied.proxy.http = ProxyServer{"127.0.0.1", 3128, "user", ""};
    SlowSecrets slow;
    std::vector<http::Client> shared(8);
    std::vector<std::thread> builders;
    for (auto& slot : shared) builders.emplace_back([&] { slot = *clients.get(proxied, slow); });
    for (auto& t : builders) t.join();
    EXPECT_EQ(slow.calls.load(), 1);
    for (const auto& c : shared) EXPECT_TRUE(c.same_as(shared[0]));

    Settings s;
    s.proxy.mode = "none";
    std::vector<http::Client> got{*clients.get(s, secrets)};
    // Settings outside the key reuse it; the key's own fields do not.
    auto other = s;
    other.user_agent = "Other/1";
    EXPECT_TRUE(clients.get(other, secrets)->same_as(got[0]));
    other.timeout_secs = 300;
    EXPECT_FALSE(clients.get(other, secrets)->same_as(got[0]));

    // After clear a new client is built; the old one keeps working.
    clients.clear();
    EXPECT_FALSE(clients.get(s, secrets)->same_as(got[0]));
    HttpSourceArgs a;
    a.url = server.url("/f");
    a.client = got[0];
    EXPECT_TRUE(loop.run(fetch_first(std::make_shared<HttpSource>(std::move(a)))) == kFile);

    // More than eight keys empty the cache before the next one goes in.
    clients.clear();
    auto first = *clients.get(s, secrets);
    for (std::uint32_t t = 100; t < 109; ++t) {
        auto k = s;
        k.timeout_secs = t;
        ASSERT_TRUE(clients.get(k, secrets));
    }
    EXPECT_FALSE(clients.get(s, secrets)->same_as(first));
}
