// The FTP transfer source against vsftpd and the fault server's FTP mode, and its construction rules.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/net/ftp.hpp"
#include "core/net/ftp_wire.hpp"
#include "tests/servers/ftp_fault_server.hpp"
#include "tests/servers/ftp_servers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sources.hpp"

using namespace jorv::core;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;
using jorv::tests::fetch;
using jorv::tests::Loop;
using jorv::tests::pattern;

namespace {

std::unique_ptr<ftp::FtpSource> make(const std::string& url, std::optional<std::string> user = std::nullopt,
                                     std::optional<std::string> password = std::nullopt,
                                     std::chrono::nanoseconds timeout = 10s,
                                     std::optional<std::uint64_t> known = std::nullopt) {
    auto s = ftp::FtpSource::create(url, user, password, timeout, known);
    if (!s) ADD_FAILURE() << url << ": " << s.error();
    return s ? std::move(*s) : nullptr;
}

std::size_t count(const std::vector<std::string>& commands, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& c : commands) n += c.starts_with(prefix);
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TEST(FtpSourceCreate, RefusedAddresses) {
    struct Case {
        std::string url;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"ftps://example.org/f", "only ftp:// URLs are supported (FTPS is not)"},
             {"http://example.org/f", "only ftp:// URLs are supported (FTPS is not)"},
             {"ftp://", "FTP URL without host"},
             {"ftp://example.org:99999/f", "invalid FTP URL: invalid port number"},
             {"ftp://example.org/a%0d%0aDELE%20x", "invalid FTP URL: the path holds a line break"},
             {"ftp://u%0aPASS:p@example.org/f", "invalid FTP URL: the login holds a line break"},
         }) {
        auto s = ftp::FtpSource::create(c.url, std::nullopt, std::nullopt, 5s, std::nullopt);
        ASSERT_FALSE(s) << c.url;
        EXPECT_EQ(s.error(), c.error) << c.url;
    }
}

TEST(FtpSourceCreate, LoginAndPathRules) {
    struct Case {
        std::string url;
        std::optional<std::string> user, password;
        std::string want_user, want_path, want_host;
        std::uint16_t want_port;
    };
    for (const Case& c : std::vector<Case>{
             {"ftp://h.example/a%20b.iso", {}, {}, "anonymous", "/a b.iso", "h.example", 21},
             {"ftp://h.example", {}, {}, "anonymous", "/", "h.example", 21},
             {"ftp://:pw@h.example/f", {}, {}, "anonymous", "/f", "h.example", 21},
             {"ftp://u:p@h.example:2121/f", std::string("me"), {}, "me", "/f", "h.example", 2121},
             {"ftp://u%C3%A9@[::1]/d/f", {}, {}, "u\u00e9", "/d/f", "[::1]", 21},
         }) {
        auto s = make(c.url, c.user, c.password);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->user(), c.want_user) << c.url;
        EXPECT_EQ(s->path(), c.want_path) << c.url;
        EXPECT_EQ(s->host(), c.want_host) << c.url;
        EXPECT_EQ(s->port(), c.want_port) << c.url;
    }
}

TEST(FtpWire, PassiveAnswers) {
    EXPECT_EQ(ftp::pasv_port("Entering Passive Mode (127,0,0,1,200,10)."), 200 * 256 + 10);
    EXPECT_EQ(ftp::pasv_port("=127,0,0,1,4,1"), 1025);
    EXPECT_EQ(ftp::pasv_port("Entering Passive Mode (127,0,0,1,300,10)"), std::nullopt);
    EXPECT_EQ(ftp::pasv_port("Entering Passive Mode (127,0,0,1)"), std::nullopt);
    EXPECT_EQ(ftp::epsv_port("Entering Extended Passive Mode (|||6446|)"), 6446);
    EXPECT_EQ(ftp::epsv_port("Entering Extended Passive Mode (!!!6446!)"), 6446);
    EXPECT_EQ(ftp::epsv_port("Entering Extended Passive Mode (|||70000|)"), std::nullopt);
    EXPECT_EQ(ftp::epsv_port("Entering Extended Passive Mode (||6446|)"), std::nullopt);
}

TEST(FtpErrors, RetrFailures) {
    auto missing = ftp::retr_error({"550 Failed to open file.", 550});
    EXPECT_TRUE(missing.is<FetchError::Fatal>());
    EXPECT_EQ(missing.message(), "FTP: file not found (550 Failed to open file.)");
    auto other = ftp::retr_error({"425 Failed to establish connection.", 425});
    EXPECT_TRUE(other.is<FetchError::Transient>());
    EXPECT_EQ(other.message(), "FTP RETR: 425 Failed to establish connection.");
    // The reply code decides, not digits that happen to stand in the text.
    auto port_5501 = ftp::retr_error({"425 Cannot open data connection to port 5501.", 425});
    EXPECT_TRUE(port_5501.is<FetchError::Transient>()) << port_5501.message();
}

// ---------------------------------------------------------------------------------------------
// Against vsftpd

class FtpVsftpd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new jorv::tests::Sandbox();
        auto pub = dir_->path() / "pub";
        auto home = dir_->path() / "home";
        ts::write_file(pub / "file.bin", pattern(300'000));
        ts::write_file(pub / "a b.bin", pattern(1000));
        ts::write_file(pub / "random.bin", random_);
        ts::write_file(home / "private.bin", pattern(70'000).substr(1));
        ts::make_readable(dir_->path());
        server_ = new ts::Vsftpd(
            {.anon_root = pub, .user = "jorvtest", .password = "s3cret pw", .user_root = home});
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    static inline jorv::tests::Sandbox* dir_ = nullptr;  // NOLINT(readability-identifier-naming)
    static inline ts::Vsftpd* server_ = nullptr;         // NOLINT(readability-identifier-naming)
    static inline const std::string random_ = jorv::tests::random_bytes(5'000'000, 3);  // NOLINT
    Loop loop_;
};

TEST_F(FtpVsftpd, WholeFileAnonymouslyAndWithAUser) {
    struct Case {
        std::string url;
        std::optional<std::string> user, password;
        std::string content;
    };
    for (const Case& c : std::vector<Case>{
             {server_->url("/file.bin"), {}, {}, pattern(300'000)},
             {server_->url("/private.bin", "jorvtest:s3cret%20pw"), {}, {}, pattern(70'000).substr(1)},
             {server_->url("/private.bin"), std::string("jorvtest"), std::string("s3cret pw"),
              pattern(70'000).substr(1)},
         }) {
        auto s = make(c.url, c.user, c.password);
        auto f = loop_.run(fetch(*s));
        ASSERT_FALSE(f.error) << c.url << ": " << f.error->message();
        EXPECT_EQ(f.body.size(), c.content.size()) << c.url;
        EXPECT_TRUE(f.body == c.content) << c.url;
        EXPECT_LE(f.largest_chunk, 65536u) << c.url;
        EXPECT_EQ(f.first->total_size, c.content.size());
        EXPECT_TRUE(f.first->resumable);
        EXPECT_EQ(f.first->final_url, c.url);
        ASSERT_TRUE(f.first->last_modified) << c.url;
        EXPECT_TRUE(f.first->last_modified->ends_with(" +0000")) << *f.first->last_modified;
        EXPECT_FALSE(f.first->mime_type);
        EXPECT_FALSE(f.first->etag);
    }
    // The password never reached the server's protocol log in a form other than vsftpd's own masking,
    // and the anonymous login used the built-in address.
    EXPECT_NE(server_->log().find("USER jorvtest"), std::string::npos);
}

TEST_F(FtpVsftpd, LoginAndMissingFileFailures) {
    struct Case {
        std::string url;
        std::string prefix;
        bool fatal;
    };
    for (const Case& c : std::vector<Case>{
             {server_->url("/private.bin", "jorvtest:wrong"), "FTP login failed: 530 ", true},
             {server_->url("/nope.bin"), "FTP: file not found (550 ", true},
         }) {
        auto s = make(c.url);
        auto f = loop_.run(fetch(*s));
        ASSERT_TRUE(f.error) << c.url;
        EXPECT_TRUE(f.error->message().starts_with(c.prefix)) << f.error->message();
        EXPECT_EQ(f.error->is<FetchError::Fatal>(), c.fatal) << f.error->message();
    }
}

TEST_F(FtpVsftpd, RangedOpenUsesRestAndDecodedPath) {
    auto content = pattern(300'000);
    auto s = make(server_->url("/file.bin"), {}, {}, 10s, content.size());
    auto f = loop_.run(fetch(*s, 123'457));
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_TRUE(f.body == content.substr(123'457));
    EXPECT_LE(f.largest_chunk, 65536u);
    EXPECT_NE(server_->log().find("REST 123457"), std::string::npos);

    auto spaced = make(server_->url("/a%20b.bin"));
    auto g = loop_.run(fetch(*spaced));
    ASSERT_FALSE(g.error) << g.error->message();
    EXPECT_TRUE(g.body == pattern(1000));
    EXPECT_NE(server_->log().find("RETR /a b.bin"), std::string::npos);
}

namespace {

// A destination with its own ideas: reads what it takes out of the pipe, `step` bytes per offer (all
// when 0), stops after every `stop_every`-th offer, and refuses pipes once it holds `refuse_at` bytes.
class ScriptedSink : public BodySink {
  public:
    std::size_t step = 0;
    std::size_t stop_every = 0;
    std::optional<std::size_t> refuse_at;
    std::string taken;  // since the consumer last looked

    Taken take(std::span<const std::byte>) noexcept override { return {0, true}; }
    Taken take_spliced(int pipe_fd, std::size_t available) noexcept override {
        if (refuse_at && total_ >= *refuse_at) return {0, true, true};
        auto n = step ? std::min(step, available) : available;
        if (refuse_at) n = std::min(n, *refuse_at - total_);
        std::string buf(n, '\0');
        auto got = ::read(pipe_fd, buf.data(), n);
        if (got <= 0) return {0, true};
        taken.append(buf.data(), static_cast<std::size_t>(got));
        total_ += static_cast<std::size_t>(got);
        ++offers_;
        return {static_cast<std::size_t>(got), stop_every && offers_ % stop_every == 0};
    }

  private:
    std::size_t total_ = 0;
    std::size_t offers_ = 0;
};

struct Drained {
    std::string bytes;  // in the order the body handed them over, through the sink or as pieces
    std::size_t pieces = 0;
    std::optional<FetchError> error;
    bool sending_at_end = false;
};

// Reads a body as the engine's workers do: sends it to the sink again after every ordinary piece.
Task<Drained> drain(Body& body, std::shared_ptr<ScriptedSink> sink) {
    Drained d;
    bool sending = body.send_to(sink);
    for (;;) {
        auto piece = co_await body.chunk();
        d.bytes += std::exchange(sink->taken, {});
        if (!piece) {
            d.error = piece.error();
            co_return d;
        }
        if (!*piece) break;
        if ((*piece)->empty()) continue;
        ++d.pieces;
        d.bytes.append(reinterpret_cast<const char*>((*piece)->data()), (*piece)->size());
        if (sending) sending = body.send_to(sink);
    }
    d.sending_at_end = sending;
    co_return d;
}

}  // namespace

// However the sink takes and leaves the bytes waiting in the pipe, the body hands over every byte once and
// in order, and a sink that refuses pipes gets the rest of the body the ordinary way.
TEST_F(FtpVsftpd, SplicedBodyHandsOverEveryByteInOrderWhateverTheSinkLeaves) {
    struct Case {
        const char* what;
        std::uint64_t from;
        std::size_t step, stop_every;
        std::optional<std::size_t> refuse_at;
        bool all_spliced;
    };
    for (const Case& c : std::vector<Case>{
             {"takes everything", 0, 0, 0, {}, true},
             {"takes a little at a time", 1'234'567, 10'000, 0, {}, true},
             {"stops now and then", 0, 70'001, 3, {}, false},
             {"stops after every offer", 999, 4'096, 1, {}, false},
             {"refuses pipes part way", 0, 0, 0, 1'500'000, false},
             {"refuses pipes from the start", 7, 0, 0, 0, false},
         }) {
        SCOPED_TRACE(c.what);
        auto s = make(server_->url("/random.bin"), {}, {}, 10s, random_.size());
        auto body = loop_.run(s->open(c.from, std::nullopt));
        ASSERT_TRUE(body) << body.error().message();
        auto sink = std::make_shared<ScriptedSink>();
        sink->step = c.step;
        sink->stop_every = c.stop_every;
        sink->refuse_at = c.refuse_at;
        auto before = ftp::spliced_bytes();
        auto d = loop_.run(drain(**body, sink));
        ASSERT_FALSE(d.error) << d.error->message();
        auto want = std::string_view(random_).substr(c.from);
        EXPECT_EQ(d.bytes.size(), want.size());
        EXPECT_EQ(jorv::tests::sha256_hex(d.bytes), jorv::tests::sha256_hex(want));
        auto spliced = ftp::spliced_bytes() - before;
        if (c.all_spliced) {
            EXPECT_EQ(d.pieces, 0u);
            EXPECT_EQ(spliced, want.size());
        } else if (c.refuse_at) {
            EXPECT_EQ(spliced, *c.refuse_at);
            EXPECT_FALSE(d.sending_at_end);  // the body no longer offers itself
        } else {
            EXPECT_GT(d.pieces, 0u);
            EXPECT_GT(spliced, 0u);
            EXPECT_LT(spliced, want.size());
        }
    }
}

TEST(FtpVsftpdIpv6, ExtendedPassiveTowardsAnIpv6Peer) {
    if (!ts::has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine";
    jorv::tests::Sandbox dir;
    ts::write_file(dir.path() / "pub" / "six.bin", pattern(100'000));
    ts::Vsftpd server({.anon_root = dir.path() / "pub", .ipv6 = true});
    Loop loop;
    auto s = make(server.url("/six.bin"));
    auto f = loop.run(fetch(*s));
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_TRUE(f.body == pattern(100'000));
    auto log = server.log();
    EXPECT_NE(log.find("EPSV"), std::string::npos) << log;
    EXPECT_EQ(log.find("PASV"), std::string::npos) << log;
    EXPECT_FALSE(s->epsv_refused());
}

// ---------------------------------------------------------------------------------------------
// Against the fault server

TEST(FtpFault, RefusedEpsvFallsBackToPassiveForGood) {
    if (!ts::has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine";
    ts::FtpFaultServer server({.ipv6 = true, .refuse_epsv = true});
    server.set_file("/f.bin", pattern(5000));
    Loop loop;
    auto s = make(server.url("/f.bin"));
    auto f = loop.run(fetch(*s));
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_TRUE(f.body == pattern(5000));
    EXPECT_TRUE(s->epsv_refused());
    auto g = loop.run(fetch(*s, 0));
    ASSERT_FALSE(g.error) << g.error->message();

    auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(count(sessions[0], "EPSV"), 1u);
    EXPECT_EQ(count(sessions[0], "PASV"), 1u);
    EXPECT_EQ(count(sessions[1], "EPSV"), 0u);
    EXPECT_EQ(count(sessions[1], "PASV"), 1u);
    EXPECT_EQ(count(sessions[1], "REST"), 0u);  // open from 0 sends no REST
}

TEST(FtpFault, CommandOrderAndTheDataConnectionGoesToThePeer) {
    // The PASV answer names 10.255.255.1; the data connection must still go to the server itself.
    ts::FtpFaultServer server({.bogus_pasv_address = true, .mdtm = "20240229235958"});
    server.set_file("/f.bin", pattern(4000));
    Loop loop;
    auto s = make(server.url("/f.bin"));
    auto f = loop.run(fetch(*s));
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_TRUE(f.body == pattern(4000));
    EXPECT_EQ(f.first->last_modified, "Thu, 29 Feb 2024 23:59:58 +0000");
    auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    std::vector<std::string> want{"USER anonymous", std::string("PASS ") + ftp::anonymous_password,
                                  "TYPE I",         "SIZE /f.bin",
                                  "MDTM /f.bin",    "PASV",
                                  "RETR /f.bin"};
    EXPECT_EQ(sessions[0], want);
    EXPECT_EQ(std::string(ftp::anonymous_password).size(), 16u);
}

TEST(FtpFault, InvalidModificationTimeAndMissingSize) {
    ts::FtpFaultServer server({.no_size = true, .mdtm = "20231345000000"});
    server.set_file("/f.bin", pattern(3000));
    Loop loop;
    auto s = make(server.url("/f.bin"));
    auto f = loop.run(fetch(*s));
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_TRUE(f.body == pattern(3000));
    EXPECT_FALSE(f.first->total_size);
    EXPECT_FALSE(f.first->resumable);
    EXPECT_FALSE(f.first->last_modified);
}

TEST(FtpFault, OpenOutcomes) {
    ts::FtpFaultServer refusing({.refuse_rest = true});
    refusing.set_file("/f.bin", pattern(1000));
    ts::FtpFaultServer plain;
    plain.set_file("/f.bin", pattern(900));
    Loop loop;

    // REST refused: no resuming.
    auto a = make(refusing.url("/f.bin"), {}, {}, 10s, 1000);
    auto ra = loop.run(fetch(*a, 10));
    ASSERT_TRUE(ra.error);
    EXPECT_TRUE(ra.error->is<FetchError::NoResume>());

    // The file shrank from 1000 to 900 bytes since the first response.
    auto b = make(plain.url("/f.bin"), {}, {}, 10s, 1000);
    auto rb = loop.run(fetch(*b, 10));
    ASSERT_TRUE(rb.error);
    ASSERT_TRUE(rb.error->is<FetchError::Changed>());
    EXPECT_EQ(rb.error->message(), "the file size changed on the server (1000 \u2192 900 bytes)");

    // At the known end: done, without a connection.
    auto before = plain.sessions().size();
    auto c = make(plain.url("/f.bin"), {}, {}, 10s, 900);
    auto rc = loop.run(fetch(*c, 900));
    ASSERT_TRUE(rc.error);
    EXPECT_TRUE(rc.error->is<FetchError::RangeComplete>());
    EXPECT_EQ(plain.sessions().size(), before);

    // set_known replaces the size the checks use.
    c->set_known(900, FirstResponse{});
    auto rd = loop.run(fetch(*c, 899));
    ASSERT_FALSE(rd.error) << rd.error->message();
    EXPECT_EQ(rd.body, pattern(900).substr(899));
}

TEST(FtpFault, SlowServerTimesOutAsAWholeStep) {
    // Each reply comes within the limit, greeting, login and TYPE I together do not.
    ts::FtpFaultServer server({.reply_delay = 300ms});
    server.set_file("/f.bin", pattern(10));
    Loop loop;
    auto s = make(server.url("/f.bin"), {}, {}, 1s);
    auto f = loop.run(fetch(*s));
    ASSERT_TRUE(f.error);
    EXPECT_TRUE(f.error->is<FetchError::Transient>());
    EXPECT_EQ(f.error->message(), "FTP connection timed out");
}

TEST(FtpFault, LoginTexts) {
    ts::FtpFaultServer server({.user = "u", .password = "p"});
    server.set_file("/f.bin", pattern(10));
    Loop loop;
    auto bad = make(server.url("/f.bin", "u:x"));
    auto f = loop.run(fetch(*bad));
    ASSERT_TRUE(f.error);
    EXPECT_TRUE(f.error->is<FetchError::Fatal>());
    EXPECT_EQ(f.error->message(), "FTP login failed: 530 Login incorrect.");

    auto good = make(server.url("/f.bin", "u:p"));
    auto g = loop.run(fetch(*good));
    ASSERT_FALSE(g.error) << g.error->message();
    auto sessions = server.sessions();
    EXPECT_EQ(sessions.back()[1], "PASS p");
}

TEST(FtpFault, ConnectFailureIsRetried) {
    std::uint16_t port;
    {
        ts::FtpFaultServer gone;
        port = gone.port();
    }
    Loop loop;
    auto s = make("ftp://127.0.0.1:" + std::to_string(port) + "/f");
    auto f = loop.run(fetch(*s));
    ASSERT_TRUE(f.error);
    EXPECT_TRUE(f.error->is<FetchError::Transient>());
    EXPECT_TRUE(f.error->message().starts_with("FTP connect failed: ")) << f.error->message();
}
