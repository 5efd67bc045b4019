// Mode "pac" end to end: a script served by nginx over http and https (a CA made for the test) or
// read from a file sends downloads for one host name through tinyproxy and the others directly; a
// script that cannot be had leaves the system's proxy settings in charge until it can.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/net/http_source.hpp"
#include "core/settings.hpp"
#include "tests/core/net/http_test_support.hpp"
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

const std::string kFile = tests::pattern(30000);

class PacNetworkTest : public ::testing::Test {
  protected:
    EnvGuard env;
    Sandbox dir;
    TestCa ca{dir.path() / "ca"};
    std::optional<Tinyproxy> proxy{std::in_place};
    std::optional<Nginx> web;
    std::optional<Nginx> secure;
    Loop loop;
    http::Clients clients;
    MemorySecrets secrets;

    void SetUp() override {
        write_file(dir.path() / "www" / "f.bin", kFile);
        web.emplace(
            Nginx::Options{.root = dir.path() / "www", .https = false, .ca = nullptr, .server_extra = ""});
        secure.emplace(
            Nginx::Options{.root = dir.path() / "www", .https = true, .ca = &ca, .server_extra = ""});
        http::TestHooks::trust_ca(clients, ca.ca_cert());
        http::TestHooks::trust_ca_for_scripts(ca.ca_cert());
    }
    void TearDown() override { http::TestHooks::trust_ca_for_scripts({}); }

    // Names, not addresses, choose the road: "localhost" through the proxy, anything else directly.
    std::string script() const {
        return "function FindProxyForURL(url, host) {\n"
               "  if (host === 'localhost') return 'PROXY 127.0.0.1:" +
               std::to_string(proxy->port()) +
               "; DIRECT';\n"
               "  return 'DIRECT';\n"
               "}\n";
    }

    std::string fetch(const Settings& settings, const std::string& url) {
        auto client = clients.get(settings, secrets);
        if (!client) return "error: " + client.error();
        HttpSourceArgs a;
        a.url = url;
        a.headers = http::base_headers("jorv-test", std::nullopt, {});
        a.client = *client;
        return loop.run(fetch_first(std::make_shared<HttpSource>(std::move(a))));
    }

    // How many requests for this host and port tinyproxy's log shows (GET or CONNECT).
    std::size_t proxied(const std::string& host, std::uint16_t port) const {
        std::istringstream log(proxy->log());
        auto needle = host + ":" + std::to_string(port);
        std::size_t n = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find("Request (") != std::string::npos && line.find(needle) != std::string::npos) ++n;
        return n;
    }
};

}  // namespace

TEST_F(PacNetworkTest, ScriptSendsOneHostThroughTheProxy) {
    const std::string file = (dir.path() / "www" / "proxy.pac").string();
    const struct {
        const char* name;
        std::string pac_url;
    } sources[] = {
        {"http", web->url("/proxy.pac")},
        {"https", secure->url("/proxy.pac")},
        {"file URL", "file://" + file},
        {"path", "  " + file + "  "},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        // A proxy of its own for each source: the connection pool would otherwise carry the later
        // requests over tunnels the first source opened.
        proxy.emplace();
        write_file(dir.path() / "www" / "proxy.pac", script());
        Settings s;
        s.proxy.mode = "pac";
        s.proxy.pac_url = source.pac_url;
        s.proxy.bypass = "localhost";  // not applied in this mode
        for (auto* server : {&*web, &*secure}) {
            auto before_named = proxied("localhost", server->port());
            auto before_direct = proxied("127.0.0.1", server->port());
            EXPECT_TRUE(fetch(s, server->url("/f.bin", "localhost")) == kFile);
            EXPECT_GT(proxied("localhost", server->port()), before_named) << proxy->log();
            EXPECT_TRUE(fetch(s, server->url("/f.bin")) == kFile);
            EXPECT_EQ(proxied("127.0.0.1", server->port()), before_direct) << proxy->log();
        }
        // The client with its script is kept (for ten minutes) and shared.
        auto a = clients.get(s, secrets), b = clients.get(s, secrets);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(a->same_as(*b));
    }
}

TEST_F(PacNetworkTest, UnusableScriptFallsBackToTheSystemSettingsUntilItLoads) {
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy->port())).c_str(), 1);
    Settings s;
    s.proxy.mode = "pac";
    s.proxy.pac_url = (dir.path() / "later.pac").string();
    auto target = web->url("/f.bin");

    EXPECT_TRUE(fetch(s, target) == kFile);
    EXPECT_EQ(proxied("127.0.0.1", web->port()), 1u) << proxy->log();  // the environment's proxy
    auto a = clients.get(s, secrets), b = clients.get(s, secrets);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->same_as(*b));  // not kept: every build tries the script again

    // Unreachable over the network too: the same fallback.
    Settings remote = s;
    remote.proxy.pac_url = "http://127.0.0.1:1/proxy.pac";
    EXPECT_TRUE(fetch(remote, target) == kFile);
    EXPECT_EQ(proxied("127.0.0.1", web->port()), 2u);

    // Once the script is there, the next build runs it, and its answer (DIRECT) wins over the
    // environment.
    write_file(dir.path() / "later.pac", "function FindProxyForURL() { return 'DIRECT'; }");
    EXPECT_TRUE(fetch(s, target) == kFile);
    EXPECT_EQ(proxied("127.0.0.1", web->port()), 2u) << proxy->log();
}
