// FTP through an HTTP proxy: the proxy choice, the request, and every answer the sources must read,
// against squid (which speaks ftp:// to vsftpd) and the fault server acting as the proxy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.hpp"
#include "core/net/ftp.hpp"
#include "core/net/ftp_proxy.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/ftp_servers.hpp"
#include "tests/servers/raw_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sources.hpp"

using namespace jorv::core;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;
using ftp::proxy::FtpProxySource;
using jorv::tests::fetch;
using jorv::tests::Loop;
using jorv::tests::pattern;

using jorv::tests::read_file;

namespace {

ProxyServer entry(std::uint16_t port, std::string user = {}) {
    return ProxyServer{"127.0.0.1", port, user, ""};
}

std::unique_ptr<FtpProxySource> make(const std::string& url, const ProxyServer& e,
                                     std::string proxy_password = {},
                                     std::optional<std::uint64_t> known = std::nullopt,
                                     std::optional<std::string> user = std::nullopt,
                                     std::optional<std::string> password = std::nullopt,
                                     std::chrono::nanoseconds timeout = 10s) {
    auto s = FtpProxySource::create(url, user, password, timeout, known, e, proxy_password, "JorvTest/1");
    if (!s) ADD_FAILURE() << url << ": " << s.error();
    return s ? std::move(*s) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Choice of proxy and construction

TEST(FtpProxyChoice, ProxyFor) {
    ProxySettings p;
    p.mode = "manual";
    p.ftp = ProxyServer{"proxy.example", 3128, "", ""};
    p.bypass = "*.lan, 192.168.1.7, intra.example, 10.0.0.0/8, [fd00::]/8";
    struct Case {
        std::string url;
        bool proxied;
    };
    for (const Case& c : std::vector<Case>{
             {"ftp://files.example/f", true},
             {"ftp://box.LAN/f", false},      // wildcard, any case
             {"ftp://192.168.1.7/f", false},  // plain address
             {"ftp://192.168.1.8/f", true},
             {"ftp://intra.example/f", false},    // a name matches itself ...
             {"ftp://a.intra.example/f", false},  // ... and its subdomains
             {"ftp://xintra.example/f", true},
             {"ftp://10.1.2.3/f", false},   // address block
             {"ftp://[fd00::1]/f", false},  // IPv6 host against the plain entries
             {"ftp://[fe80::1]/f", true},
             {"not a url", false},
         }) {
        EXPECT_EQ(ftp::proxy::proxy_for(c.url, p).has_value(), c.proxied) << c.url;
    }
    auto q = p;
    q.bypass = "*";
    EXPECT_FALSE(ftp::proxy::proxy_for("ftp://files.example/f", q));
    q.bypass = "fe80::*";
    EXPECT_FALSE(ftp::proxy::proxy_for("ftp://[fe80::1]/f", q));  // wildcards see the host without brackets
    q = p;
    q.ftp->host = "   ";
    EXPECT_FALSE(ftp::proxy::proxy_for("ftp://files.example/f", q));
    q = p;
    q.mode = "system";
    EXPECT_FALSE(ftp::proxy::proxy_for("ftp://files.example/f", q));
}

TEST(FtpProxyChoice, SourceGoesDirectOrThroughTheProxy) {
    Settings s;
    s.proxy.mode = "manual";
    s.proxy.ftp = ProxyServer{" [::1] ", 3128, "pu", ""};
    s.proxy.bypass = "";
    MemorySecrets secrets{{"proxy:ftp", "pp"}};
    auto via = ftp::source("ftp://h.example/f", std::nullopt, std::nullopt, 5s, std::nullopt, s, secrets);
    ASSERT_TRUE(via) << via.error();
    auto* proxied = dynamic_cast<FtpProxySource*>(via->get());
    ASSERT_TRUE(proxied);
    EXPECT_EQ(proxied->proxy_host(), "::1");
    EXPECT_EQ(proxied->proxy_port(), 3128);

    s.proxy.mode = "none";
    auto direct = ftp::source("ftp://h.example/f", std::nullopt, std::nullopt, 5s, std::nullopt, s, secrets);
    ASSERT_TRUE(direct);
    EXPECT_TRUE(dynamic_cast<ftp::FtpSource*>(direct->get()));
    auto bad = ftp::source("ftps://h.example/f", std::nullopt, std::nullopt, 5s, std::nullopt, s, secrets);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "only ftp:// URLs are supported (FTPS is not)");
}

TEST(FtpProxyCreate, RequestTargets) {
    struct Case {
        std::string url;
        std::optional<std::string> user, password;
        std::string target;
    };
    for (const Case& c : std::vector<Case>{
             {"ftp://h.example/a%20b.iso#frag", {}, {}, "ftp://h.example/a%20b.iso"},
             {"ftp://u:p@h.example:2121/f", {}, {}, "ftp://u:p@h.example:2121/f"},
             {"ftp://u:p@h.example/f", std::string("me"), {}, "ftp://me:p@h.example/f"},
             {"ftp://u:p@h.example/f", std::string("me"), std::string(""), "ftp://me@h.example/f"},
             {"ftp://h.example/f", std::string("a b"), std::string("p@ss"), "ftp://a%20b:p%40ss@h.example/f"},
             {"ftp://:pw@h.example/f", {}, {}, "ftp://h.example/f"},
         }) {
        auto s = make(c.url, entry(3128), {}, std::nullopt, c.user, c.password);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->target(), c.target) << c.url;
    }
    auto ftps = FtpProxySource::create("ftps://h.example/f", {}, {}, 5s, {}, entry(3128), "", "");
    ASSERT_FALSE(ftps);
    EXPECT_EQ(ftps.error(), "only ftp:// URLs are supported (FTPS is not)");
}

TEST(FtpProxyErrors, StatusTable) {
    struct Case {
        int status;
        std::string text;
        bool fatal;
    };
    for (const Case& c : std::vector<Case>{
             {401, "FTP proxy: the FTP server refused the login (HTTP 401 Unauthorized)", true},
             {403,
              "FTP proxy: access denied, the FTP login was refused or the file is not readable (HTTP 403 "
              "Forbidden)",
              true},
             {404, "FTP proxy: file not found (HTTP 404 Not Found)", true},
             {410, "FTP proxy: file not found (HTTP 410 Gone)", true},
             {407, "FTP proxy: proxy authentication required", true},
             {408, "FTP proxy: HTTP 408 Request Timeout", false},
             {429, "FTP proxy: HTTP 429 Too Many Requests", false},
             {502, "FTP proxy: HTTP 502 Bad Gateway", false},
             {400, "FTP proxy: HTTP 400 Bad Request", true},
         }) {
        auto e = ftp::proxy::status_error(c.status);
        EXPECT_EQ(e.message(), c.text);
        EXPECT_EQ(e.is<FetchError::Fatal>(), c.fatal) << c.status;
        EXPECT_EQ(e.is<FetchError::Transient>(), !c.fatal) << c.status;
    }
}

// ---------------------------------------------------------------------------------------------
// Through squid to vsftpd

class FtpSquid : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new jorv::tests::Sandbox();
        ts::write_file(dir_->path() / "pub" / "file.bin", pattern(200'000));
        ts::write_file(dir_->path() / "home" / "mine.bin", pattern(50'000));
        ts::make_readable(dir_->path());
        ftp_ = new ts::Vsftpd({.anon_root = dir_->path() / "pub",
                               .user = "jorvtest",
                               .password = "ftp-secret",
                               .user_root = dir_->path() / "home"});
        squid_ = new ts::Squid({.user = "pu", .password = "pp"});
    }
    static void TearDownTestSuite() {
        delete squid_;
        delete ftp_;
        delete dir_;
    }
    static inline jorv::tests::Sandbox* dir_ = nullptr;  // NOLINT(readability-identifier-naming)
    static inline ts::Vsftpd* ftp_ = nullptr;            // NOLINT(readability-identifier-naming)
    static inline ts::Squid* squid_ = nullptr;           // NOLINT(readability-identifier-naming)
    Loop loop_;
};

TEST_F(FtpSquid, WholeFileWithAProxyLoginAndNoResume) {
    jorv::tests::Sandbox logs;
    auto log_file = logs.path() / "jorv.log";
    jorv::common::log::init("info,ftp=debug", log_file.string());
    struct Case {
        std::string url;
        std::optional<std::string> user, password;
        std::string content;
    };
    for (const Case& c : std::vector<Case>{
             {ftp_->url("/file.bin"), {}, {}, pattern(200'000)},
             {ftp_->url("/mine.bin"), std::string("jorvtest"), std::string("ftp-secret"), pattern(50'000)},
         }) {
        auto s = make(c.url, entry(squid_->port(), "pu"), "pp", std::nullopt, c.user, c.password);
        auto f = loop_.run(fetch(*s));
        ASSERT_FALSE(f.error) << c.url << ": " << f.error->message();
        EXPECT_EQ(f.body.size(), c.content.size());
        EXPECT_TRUE(f.body == c.content) << c.url;
        EXPECT_EQ(f.first->final_url, c.url);
        EXPECT_FALSE(f.first->etag);
        EXPECT_FALSE(f.first->file_name);
        EXPECT_EQ(f.first->total_size, c.content.size());

        // squid's 206 for ftp:// carries the bytes from twice the asked offset: never resumed through it.
        s->set_known(c.content.size(), *f.first);
        auto g = loop_.run(fetch(*s, 1000));
        ASSERT_TRUE(g.error);
        EXPECT_TRUE(g.error->is<FetchError::NoResume>()) << g.error->message();
    }
    jorv::common::log::get("ftp").flush();
    auto log = read_file(log_file);
    jorv::common::log::init("warn");
    EXPECT_NE(log.find("GET ftp://127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find("ftp-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("jorvtest"), std::string::npos) << log;
    EXPECT_NE(squid_->access_log().find("ftp://"), std::string::npos);
}

TEST_F(FtpSquid, WrongProxyPasswordIsFatal) {
    auto s = make(ftp_->url("/file.bin"), entry(squid_->port(), "pu"), "wrong");
    auto f = loop_.run(fetch(*s));
    ASSERT_TRUE(f.error);
    EXPECT_TRUE(f.error->is<FetchError::Fatal>());
    EXPECT_EQ(f.error->message(), "FTP proxy: proxy authentication required");
}

TEST_F(FtpSquid, FtpLoginAndMissingFileThroughTheProxy) {
    auto bad_login = make(ftp_->url("/mine.bin", "jorvtest:nope"), entry(squid_->port(), "pu"), "pp");
    auto f = loop_.run(fetch(*bad_login));
    ASSERT_TRUE(f.error);
    EXPECT_TRUE(f.error->is<FetchError::Fatal>()) << f.error->message();
    auto missing = make(ftp_->url("/none.bin"), entry(squid_->port(), "pu"), "pp");
    auto g = loop_.run(fetch(*missing));
    ASSERT_TRUE(g.error);
    EXPECT_TRUE(g.error->is<FetchError::Fatal>()) << g.error->message();
    EXPECT_TRUE(g.error->message().starts_with("FTP proxy: ")) << g.error->message();
}

// ---------------------------------------------------------------------------------------------
// The fault server standing in for the proxy

TEST(FtpProxyAnswers, RangedAnswersAndFailures) {
    const std::string target = "ftp://127.0.0.1/f.bin";
    const std::string content = pattern(1000);
    ts::FaultServer proxy;
    Loop loop;
    auto src = [&](std::optional<std::uint64_t> known) {
        return make(target, entry(proxy.port()), {}, known);
    };

    // 502 is retried.
    proxy.route(target, {.content = content, .script = {{.status = 502}}});
    auto r502 = loop.run(fetch(*src(1000)));
    ASSERT_TRUE(r502.error);
    EXPECT_TRUE(r502.error->is<FetchError::Transient>());
    EXPECT_EQ(r502.error->message(), "FTP proxy: HTTP 502 Bad Gateway");

    // A proper ranged answer, with the request as specified.
    proxy.route(target, {.content = content});
    auto ok = loop.run(fetch(*src(1000), 400));
    ASSERT_FALSE(ok.error) << ok.error->message();
    EXPECT_EQ(ok.body, content.substr(400));
    auto reqs = proxy.requests();
    reqs.erase(reqs.begin(), reqs.end() - 1);
    EXPECT_EQ(reqs[0].target, target);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=400-");
    EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1");
    EXPECT_EQ(reqs[0].header("User-Agent"), "JorvTest/1");
    EXPECT_EQ(reqs[0].header("Proxy-Authorization"), std::nullopt);

    // 206 from another offset.
    proxy.route(target, {.content = content, .range_shift = 10});
    auto shifted = loop.run(fetch(*src(1000), 400));
    ASSERT_TRUE(shifted.error);
    EXPECT_TRUE(shifted.error->is<FetchError::Transient>());
    EXPECT_EQ(shifted.error->message(), "FTP proxy sent bytes from 410 instead of 400");

    // 206 for a file of another size.
    proxy.route(target, {.content = pattern(900)});
    auto changed = loop.run(fetch(*src(1000), 400));
    ASSERT_TRUE(changed.error);
    EXPECT_TRUE(changed.error->is<FetchError::Changed>());
    EXPECT_EQ(changed.error->message(), "the file size changed on the server (1000 \u2192 900 bytes)");

    // 416 below the known end (or with no known size) never marks bytes as done.
    proxy.route(target, {.content = content, .script = {{.status = 416}, {.status = 416}}});
    for (auto known : {std::optional<std::uint64_t>(1000), std::optional<std::uint64_t>()}) {
        auto r = loop.run(fetch(*src(known), 400));
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error->is<FetchError::Changed>());
        EXPECT_EQ(r.error->message(),
                  "the server says the requested range does not exist (file got smaller?)");
    }

    // At the known end: done without a request.
    auto before = proxy.requests().size();
    auto done = loop.run(fetch(*src(1000), 1000));
    ASSERT_TRUE(done.error);
    EXPECT_TRUE(done.error->is<FetchError::RangeComplete>());
    EXPECT_EQ(proxy.requests().size(), before);

    // A whole answer to a ranged request: no resuming. From 0, a whole answer of another size: changed.
    proxy.route(target, {.content = content, .ranges = false});
    auto whole = loop.run(fetch(*src(1000), 400));
    ASSERT_TRUE(whole.error);
    EXPECT_TRUE(whole.error->is<FetchError::NoResume>());
    auto from0 = loop.run(fetch(*src(1200), 0));
    ASSERT_TRUE(from0.error);
    EXPECT_TRUE(from0.error->is<FetchError::Changed>());
    EXPECT_EQ(proxy.requests(target).back().header("Range"), std::nullopt);

    // The first answer: size from Content-Length, a chunked body read to its end.
    proxy.route(target,
                {.content = content, .content_type = "Application/Octet-Stream; x=1", .chunked = true});
    auto first = loop.run(fetch(*src(std::nullopt)));
    ASSERT_FALSE(first.error) << first.error->message();
    EXPECT_EQ(first.body, content);
    EXPECT_EQ(first.first->mime_type, "application/octet-stream");
    EXPECT_TRUE(first.first->resumable);  // Accept-Ranges: bytes
}

TEST(FtpProxyAnswers, ChunkedBodyEndsAtTheZeroChunk) {
    // Closed after the last chunk (no trailer end): the whole body arrived. Closed inside a chunk: not.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    ts::RawServer proxy({{"ftp://127.0.0.1/whole.bin", head + "5\r\nhello\r\n0\r\n"},
                         {"ftp://127.0.0.1/cut.bin", head + "5\r\nhello\r\n3\r\nab"}});
    Loop loop;
    auto whole = loop.run(fetch(*make("ftp://127.0.0.1/whole.bin", entry(proxy.port()))));
    ASSERT_FALSE(whole.error) << whole.error->message();
    EXPECT_EQ(whole.body, "hello");
    auto cut = loop.run(fetch(*make("ftp://127.0.0.1/cut.bin", entry(proxy.port()))));
    EXPECT_EQ(cut.body, "helloab");
    ASSERT_TRUE(cut.error);
    EXPECT_TRUE(cut.error->message().starts_with("FTP proxy")) << cut.error->message();
}

TEST(FtpProxyAnswers, NoHeadInTimeAndNoProxy) {
    // A listening socket nobody serves: the connection is made, no answer ever comes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    Loop loop;
    auto s = make("ftp://127.0.0.1/f", entry(ntohs(addr.sin_port)), {}, std::nullopt, {}, {}, 1s);
    auto f = loop.run(fetch(*s));
    close(fd);
    ASSERT_TRUE(f.error);
    EXPECT_TRUE(f.error->is<FetchError::Transient>());
    EXPECT_EQ(f.error->message(), "FTP proxy: connection timed out");

    auto gone = make("ftp://127.0.0.1/f", entry(ntohs(addr.sin_port)));
    auto g = loop.run(fetch(*gone));
    ASSERT_TRUE(g.error);
    EXPECT_TRUE(g.error->is<FetchError::Transient>());
    EXPECT_TRUE(g.error->message().starts_with("FTP proxy: cannot connect to 127.0.0.1:"))
        << g.error->message();
}
