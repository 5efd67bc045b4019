// Fetching proxy scripts: the plain HTTP client against the fault server (redirects, statuses,
// chunked bodies, the size limit, the cache), https against nginx with a CA made for the test, local
// files and their addresses, and decoding the bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <future>
#include <map>

#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "core/net/pac.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/servers/raw_server.hpp"
#include "tests/servers/test_hooks.hpp"

using namespace jorv;
using namespace jorv::core;
using namespace jorv::testservers;
using jorv::tests::Sandbox;

namespace {

// Ends in a two-byte UTF-8 letter on purpose: a loader that took these bytes for windows-1252
// would turn C3 A9 into two characters, and every comparison with kScript would fail.
const std::string kScript = "function FindProxyForURL(u, h) { return \"DIRECT\"; } // caf\xC3\xA9\n";

// Flattens success and failure into one string, so a single table column can hold either a script
// or "error: " plus the exact message.
std::string result(const std::expected<std::string, std::string>& r) {
    return r ? *r : "error: " + r.error();
}

// The text in UTF-16LE with its byte order mark.
std::string utf16le(std::string_view utf8) {
    // FF FE is U+FEFF with its low byte first, which is how a decoder tells this order from FE FF.
    std::string out = "\xFF\xFE";
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        // next() moves pos past the character it returns; the loop ends only because of that.
        char32_t c = common::utf8::next(utf8, pos);
        // One 16-bit unit per character, low byte first: U+00E9 becomes E9 00. No surrogate pairs
        // are made, so the input must stay at or below U+FFFF, as kScript does.
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
    }
    return out;
}

}  // namespace

TEST(PacDechunk, Table) {
    // The size line takes an extension after ";" and trailing blanks, but no sign, even though
    // common number parsers accept one. Sixteen hex f's still fit in 64 bits, so that row is a
    // truncated body, and adding the size to a position must not wrap; the 17-digit size is 2^64,
    // does not fit and is malformed. "a" announces 10 bytes where 3 follow.
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"3;name=value\r\nabc\r\n2 \r\nde\r\n0\r\nTrailer: x\r\n\r\n", "abcde"},
        {"3\nabc\n0\n", "abc"},  // bare line feeds; the connection may close after the last chunk
        {"3\r\nabcXY1\r\nd\r\n0\r\n", "error: malformed chunk end"},  // a chunk ends with a line end
        {"+2\r\nde\r\n0\r\n\r\n", "error: malformed chunk size"},
        {"5\r\nhello\r\n", "error: truncated chunked body"},
        {"", "error: truncated chunked body"},
        {"zz\r\nab\r\n0\r\n\r\n", "error: malformed chunk size"},
        {"-1\r\nab\r\n", "error: malformed chunk size"},
        {"+\r\nab\r\n", "error: malformed chunk size"},
        {"\r\n", "error: malformed chunk size"},
        {"10000000000000000\r\nab\r\n", "error: malformed chunk size"},
        {"ffffffffffffffff\r\nab\r\n", "error: truncated chunked body"},
        {"a\r\nabc", "error: truncated chunked body"},
        {"800001\r\n" + std::string(pac::max_script_size + 1, ' ') + "\r\n0\r\n\r\n",
         "error: PAC file is too large"},
    };
    // Only the first 40 bytes label a failure, because the last row's body is longer than the
    // script size limit.
    for (const auto& c : cases) EXPECT_EQ(result(pac::dechunk(c.body)), c.expected) << c.body.substr(0, 40);
}

TEST(PacDecode, ByteOrderMarksAndLegacyBytes) {
    // The mark selects the decoder and is itself dropped: both this line and the UTF-8 one below
    // expect kScript without a leading U+FEFF.
    EXPECT_EQ(pac::decode_script(utf16le(kScript)), kScript);
    EXPECT_EQ(pac::decode_script("\xEF\xBB\xBF" + kScript), kScript);
    // The explicit length 4 is needed because the text contains a zero byte, at which a plain C
    // string would end. Big-endian 00 41 is "A".
    EXPECT_EQ(pac::decode_script(std::string("\xFE\xFF\x00\x41", 4)), "A");
    // E9 followed by a space is not valid UTF-8, so the fallback applies. Byte 80 tells
    // windows-1252 from Latin-1: it must become the euro sign, E2 82 AC, not a control character.
    EXPECT_EQ(pac::decode_script("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");  // windows-1252
}

TEST(PacFetch, LocalFilesAndTheirAddresses) {
    Sandbox dir;
    auto path = dir.path() / "p.pac";
    write_file(path, kScript);
    write_file(dir.path() / "utf16.pac", utf16le(kScript));
    write_file(dir.path() / "a b.pac", kScript);
    // This file and the next straddle the limit: exactly max_script_size bytes are accepted, one
    // more is refused.
    write_file(dir.path() / "exact.pac", std::string(pac::max_script_size, ' '));
    write_file(dir.path() / "over.pac", std::string(pac::max_script_size + 1, ' '));
    const std::string d = dir.path().string();
    // A file URL may have an empty host or localhost, and its scheme may be in any case; another
    // host is refused rather than read as a local path. %20 is decoded to find "a b.pac". The
    // blank address trims to nothing and counts as unconfigured.
    const struct {
        std::string address;
        std::string expected;
    } cases[] = {
        {path.string(), kScript},
        {"file://" + path.string(), kScript},
        {"FILE://localhost" + path.string(), kScript},
        {"file://" + d + "/a%20b.pac", kScript},
        {"file://" + d + "/utf16.pac", kScript},
        {"file://other" + path.string(), "error: invalid PAC file URL: file://other" + path.string()},
        {d + "/missing.pac", "error: cannot read PAC file " + d + "/missing.pac: No such file or directory"},
        {d + "/over.pac", "error: PAC file is too large"},
        {"   ", "error: no PAC URL configured"},
        {"http://[::1", "error: invalid PAC URL: invalid IPv6 address"},
    };
    for (const auto& c : cases) EXPECT_EQ(result(pac::load_pac(c.address)), c.expected) << c.address;
    // Checked by size outside the table, so that a failure does not print the whole text. The
    // assertion must come first, since an expected holding an error has no value to read.
    auto exact = pac::load_pac(d + "/exact.pac");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), pac::max_script_size);
}

TEST(PacFetch, PlainHttpAnswers) {
    FaultServer server;
    server.route("/script", {.content = kScript});
    server.route("/chunked", {.content = kScript, .chunked = true});
    server.route("/utf16", {.content = utf16le(kScript)});
    server.route("/empty", {.script = {{.status = 204}}});
    // A 304 is handled as a redirect like other 3xx answers, so without a Location it fails with
    // the redirect message and not with its status.
    server.route("/not-modified", {.script = {{.status = 304}}});
    // Two scripted answers, as the test asks for this path twice: once from the table and once to
    // show that a failure is not kept.
    server.route("/gone", {.script = {{.status = 404, .body = "no"}, {.status = 404, .body = "no"}}});
    server.route("/to-ftp", {.redirect = std::pair{302, std::string("ftp://127.0.0.1/x.pac")}});
    server.route("/exact", {.content = std::string(pac::max_script_size, ' ')});
    server.route("/over", {.content = std::string(pac::max_script_size + 1, ' ')});
    // A chain: /hop1 -> /hop2 -> ... -> /hop5 -> /script is five redirects; /hop0 makes six.
    for (int i = 0; i <= 5; ++i)
        server.route(
            "/hop" + std::to_string(i),
            {.redirect = std::pair{302, i == 5 ? std::string("script") : "hop" + std::to_string(i + 1)}});

    // Redirect targets such as "hop2" are relative and resolve against the current path, giving
    // /hop2. From /hop1 the script is five redirects away, which is still allowed; from /hop0 the
    // sixth goes over the limit.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/script", kScript},
        {"/chunked", kScript},
        {"/utf16", kScript},
        {"/hop1", kScript},
        {"/hop0", "error: too many redirects"},
        {"/empty", "error: PAC server answered HTTP 204"},
        {"/not-modified", "error: redirect without Location"},
        {"/gone", "error: PAC server answered HTTP 404"},
        {"/to-ftp", "error: unsupported PAC URL scheme ftp"},
        {"/over", "error: PAC file is too large"},
    };
    for (const auto& c : cases) EXPECT_EQ(result(pac::load_pac(server.url(c.path))), c.expected) << c.path;
    auto exact = pac::load_pac(server.url("/exact"));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), pac::max_script_size);

    // What the request looked like.
    auto req = server.requests("/script").at(0);
    EXPECT_EQ(req.header("User-Agent"), "Jorv");
    EXPECT_EQ(req.header("Accept-Encoding"), "identity");
    EXPECT_EQ(req.header("Connection"), "close");
    // The port belongs in Host because the server does not listen on the default one.
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));

    // A text is kept for the trimmed address, whatever the scheme's case; failures are not kept.
    auto url = server.url("/script");
    // A baseline instead of a fixed number, since the /hop1 chain also ends at /script.
    auto fetched = server.requests("/script").size();
    // Trimming gives the address already loaded by the table, so this call sends no request.
    EXPECT_EQ(result(pac::load_pac("  " + url + " ")), kScript);
    EXPECT_EQ(result(pac::load_pac("HTTP://" + url.substr(7) + "?q")), kScript);
    EXPECT_EQ(server.requests("/script").size(), fetched + 1);
    EXPECT_EQ(server.requests("/gone").size(), 1u);
    EXPECT_EQ(result(pac::load_pac(server.url("/gone"))), "error: PAC server answered HTTP 404");
    EXPECT_EQ(server.requests("/gone").size(), 2u);

    // Only the start of the message is compared here and below, because the rest is the system's
    // own text. The .invalid domain is reserved and never resolves.
    EXPECT_TRUE(result(pac::load_pac("http://127.0.0.1:1/p.pac"))
                    .starts_with("error: cannot connect to 127.0.0.1:1: "));
    EXPECT_TRUE(result(pac::load_pac("http://no-such-host.invalid/p.pac"))
                    .starts_with("error: cannot resolve no-such-host.invalid: "));
}

// Answers written byte by byte: the plain fetch reads them by the same HTTP/1.1 rules as the FTP proxy
// client (core/net/http1) and libcurl.
TEST(PacFetch, PlainHttpReadsAnswersByTheHttp11Rules) {
    // Plain ASCII, 51 bytes long, so that decoding plays no part in these rows.
    const std::string script = "function FindProxyForURL(u, h) { return \"DIRECT\"; }";
    // Finishes the head and sends the first chunk: size "10" is hexadecimal for the script's first
    // 16 bytes. Rows put a status line before it and choose how the body goes on.
    const std::string chunked =
        "Transfer-Encoding: chunked\r\n\r\n" + std::string("10\r\n") + script.substr(0, 16) + "\r\n";
    const std::string rest = script.substr(16);
    auto hex = [](std::size_t n) {
        char b[20];
        // to_chars writes no terminating zero, so the string is built from the start and end
        // pointers.
        return std::string(b, std::to_chars(b, b + sizeof b, n, 16).ptr);
    };
    // The other 35 bytes as a second chunk, with size line "23". The closing zero-size chunk is
    // left to each row.
    const std::string tail = hex(rest.size()) + "\r\n" + rest + "\r\n";
    // Without a length or chunking the body runs until the connection closes, as in /http10.
    // /interim must skip the 100 answer, and /folded must join the continuation line to find its
    // Location. /chunk-end swaps the first chunk's final CR LF for "XY". /short promises 500 bytes
    // and sends 51.
    const struct {
        std::string path;
        std::string answer;
        std::string expected;
    } cases[] = {
        {"/plain",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(script.size()) + "\r\n\r\n" + script, script},
        {"/http10", "HTTP/1.0 200 OK\r\n\r\n" + script, script},
        {"/lf", "HTTP/1.1 200 OK\nContent-Type: text/plain\n\n" + script, script},
        {"/no-reason", "HTTP/1.1 200\r\n\r\n" + script, script},
        {"/interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n" + script, script},
        {"/folded", "HTTP/1.1 302 Found\r\nLocation:\r\n /plain\r\n\r\n", script},
        {"/chunked-trailer", "HTTP/1.1 200 OK\r\n" + chunked + tail + "0\r\nX-Sum: 1\r\n\r\n", script},
        // The zero-size chunk completes the body even when the connection closes before the trailer ends.
        {"/chunked-closed", "HTTP/1.1 200 OK\r\n" + chunked + tail + "0\r\n", script},
        {"/chunked-cut", "HTTP/1.1 200 OK\r\n" + chunked, "error: truncated chunked body"},
        {"/chunk-end",
         "HTTP/1.1 200 OK\r\n" + chunked.substr(0, chunked.size() - 2) + "XY" + tail + "0\r\n\r\n",
         "error: malformed chunk end"},
        {"/short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + script,
         "error: PAC download failed: the answer ended early"},
        {"/two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
         "error: malformed HTTP response: conflicting Content-Length"},
        {"/no-colon", "HTTP/1.1 200 OK\r\nX-Junk\r\n\r\n" + script,
         "error: malformed HTTP response: malformed header field"},
        {"/bad-name", "HTTP/1.1 200 OK\r\nContent Type: text/plain\r\n\r\n" + script,
         "error: malformed HTTP response: malformed header field"},
        {"/two-spaces", "HTTP/1.1  200 OK\r\n\r\n" + script,
         "error: malformed HTTP response: malformed status line"},
        {"/long-code", "HTTP/1.1 2000 OK\r\n\r\n" + script,
         "error: malformed HTTP response: malformed status line"},
        {"/not-http", "ICY 200 OK\r\n\r\n" + script, "error: malformed HTTP response: malformed status line"},
        {"/no-head-end", "HTTP/1.1 200 OK\r\nContent-Length: 3", "error: malformed HTTP response"},
    };
    // The map is complete before the server starts, because the /folded row is redirected to the
    // answer of /plain.
    std::map<std::string, std::string> answers;
    for (const auto& c : cases) answers[c.path] = c.answer;
    jorv::testservers::RawServer server(answers);
    for (const auto& c : cases) EXPECT_EQ(result(pac::load_pac(server.url(c.path))), c.expected) << c.path;
}

namespace {

// Answers every request with a long body sent one byte at a time, until the client goes away.
class TrickleServer {
  public:
    TrickleServer() {
        // Listening starts before the thread does, so fd_ is ready for accept and port_ for url()
        // once the constructor returns.
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                // The destructor's shutdown makes accept fail, and this is the thread's only way
                // out.
                if (c < 0) return;
                char buf[4096];
                [[maybe_unused]] auto got = ::recv(c, buf, sizeof buf, 0);
                // At one byte every 100 ms, 100000 bytes would take nearly three hours, so the
                // body cannot complete within this test's limits.
                std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
                // MSG_NOSIGNAL turns a write to a closed connection into a failed send; otherwise
                // SIGPIPE would end the test process.
                bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
                while (open && !stop_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    open = ::send(c, "x", 1, MSG_NOSIGNAL) > 0;
                }
                ::close(c);
            }
        });
    }
    ~TrickleServer() {
        // Set before the socket is shut down, so a thread busy sending leaves its loop within
        // about 100 ms and then meets the failing accept. The join comes last, as the thread uses
        // the members until it returns.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p.pac"; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor writes it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// A server that sends a byte now and then never trips the per-read limit: the whole fetch has one,
// and a quit ends the fetch at once.
TEST(PacFetch, TricklingServerMeetsTheWholeFetchLimitAndTheQuit) {
    TrickleServer server;
    // Bytes arrive every 100 ms, so about eight of them pass before the 800 ms for the whole fetch
    // are used up.
    http::TestHooks::script_fetch_limit(std::chrono::milliseconds(800));
    auto timed_out = pac::load_pac(server.url());
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "PAC download failed: " + common::fs::error_text(ETIMEDOUT));

    // Long enough that only the abort can end the second fetch. The first one failed and was not
    // kept, so the same address goes to the server again.
    http::TestHooks::script_fetch_limit(std::chrono::minutes(10));
    // load_pac blocks, so it runs on its own thread while this one calls abort_fetches.
    auto fetch = std::async(std::launch::async, [&] { return pac::load_pac(server.url()); });
    // Aborting before the fetch registered would leave it running: keep asking until it ends.
    while (fetch.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) pac::abort_fetches();
    EXPECT_EQ(result(fetch.get()), "error: PAC download failed: cancelled");
    // The limit outlives this test, so later ones in the process must not inherit the ten minutes.
    http::TestHooks::script_fetch_limit(std::chrono::seconds(30));
}

TEST(PacFetch, HttpsChecksTheCertificate) {
    Sandbox dir;
    TestCa ca(dir.path() / "ca");
    write_file(dir.path() / "www" / "p.pac", kScript);
    write_file(dir.path() / "www" / "over.pac", std::string(pac::max_script_size + 1, ' '));
    Nginx web({.root = dir.path() / "www", .https = true, .ca = &ca, .server_extra = ""});

    // The system trust store does not know the test CA.
    auto untrusted = pac::load_pac(web.url("/p.pac", "localhost"));
    // Reading error() is only valid without a value, hence the assertion first. The message is
    // compared by its prefix, since its tail describes the TLS failure in words not fixed here.
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().starts_with("PAC download failed: ")) << untrusted.error();

    // Comes after the refusal above, which needs the CA to be still unknown. From here on the same
    // server must be accepted, so the remaining rows test statuses and sizes over https.
    http::TestHooks::trust_ca_for_scripts(ca.ca_cert());
    EXPECT_EQ(result(pac::load_pac(web.url("/p.pac"))), kScript);
    EXPECT_EQ(result(pac::load_pac(web.url("/missing.pac"))), "error: PAC server answered HTTP 404");
    EXPECT_EQ(result(pac::load_pac(web.url("/over.pac"))), "error: PAC file is too large");
    // Trust is process-wide state too: it is cleared so that later tests do not keep using a CA
    // from this test's sandbox.
    http::TestHooks::trust_ca_for_scripts({});
}
