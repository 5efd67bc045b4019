// The HTTP client against the fault server: redirects and what survives them, pulled bodies with
// back-pressure, cancellation, connection reuse, and the failures on the wire.
#include "core/net/http.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include <curl/curl.h>

#include "common/awaitable_operators.hpp"
#include "core/net/http_reactor.hpp"
#include "tests/core/net/http_test_support.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/servers/raw_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

using namespace jorv;
using namespace jorv::core;
using namespace jorv::core::http;
using jorv::tests::Loop;
using jorv::tests::Task;
using jorv::testservers::FaultServer;
using jorv::testservers::Route;

namespace {

struct Fetched {
    std::expected<int, ClientError> status;  // the final status, or the error
    std::string body;
    std::string url;
};

Task<Fetched> fetch(Client client, Request req) {
    auto r = co_await client.execute(std::move(req));
    if (!r) co_return Fetched{std::unexpected(r.error()), {}, {}};
    Fetched f{r->status(), {}, r->url()};
    f.body = co_await tests::read_response(*r);
    co_return f;
}

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

class ClientTest : public ::testing::Test {
  protected:
    Loop loop;
    FaultServer server;
    Client client = tests::direct_client();

    Fetched run(Request req) { return loop.run(fetch(client, std::move(req))); }
};

}  // namespace

TEST_F(ClientTest, SpeaksHttp11AndReusesItsConnection) {
    server.route("/f", {.content = "hello"});
    auto a = run(get(server.url("/f")));
    auto b = run(get(server.url("/f")));
    ASSERT_TRUE(a.status) << a.status.error().message;
    EXPECT_EQ(*a.status, 200);
    EXPECT_EQ(b.body, "hello");
    auto reqs = server.requests("/f");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

TEST_F(ClientTest, FollowsFifteenRedirectsAndRefusesTheSixteenth) {
    for (int i = 0; i < 16; ++i)
        server.route("/r" + std::to_string(i), {.redirect = {{302, "/r" + std::to_string(i + 1)}}});
    server.route("/r16", {.content = "end"});

    auto ok = run(get(server.url("/r1")));  // 15 redirects
    ASSERT_TRUE(ok.status) << ok.status.error().message;
    EXPECT_EQ(ok.body, "end");
    EXPECT_EQ(ok.url, server.url("/r16"));

    auto refused = run(get(server.url("/r0")));  // 16 redirects
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().kind, ClientError::Kind::Redirect);
    EXPECT_TRUE(server.requests("/r16").size() == 1);

    // A client with the strict rule follows five and refuses the sixth.
    ClientBuilder b;
    b.no_proxy().redirect_rule(strict_redirects);
    client = *b.build();
    auto five = run(get(server.url("/r11")));
    ASSERT_TRUE(five.status) << five.status.error().text();
    EXPECT_EQ(five.url, server.url("/r16"));
    auto strict = run(get(server.url("/r10")));
    ASSERT_FALSE(strict.status);
    ASSERT_EQ(strict.status.error().causes.size(), 1u);
    EXPECT_EQ(strict.status.error().causes[0], "too many redirects");
}

TEST_F(ClientTest, RedirectsChangeTheMethodAsBrowsersDo) {
    server.route("/302", {.redirect = {{302, "/target"}}});
    server.route("/303", {.redirect = {{303, "/target"}}});
    server.route("/307", {.redirect = {{307, "/target"}}});
    server.route("/target", {.content = "t"});
    for (std::string path : {"/302", "/303", "/307"}) {
        Request req = get(server.url(path));
        req.method = "POST";
        req.body = "a=1";
        req.headers.set("Content-Type", "application/x-www-form-urlencoded");
        ASSERT_TRUE(run(req).status);
    }
    auto reqs = server.requests("/target");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_FALSE(reqs[0].header("Content-Type"));
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].body, "a=1");
    EXPECT_EQ(server.requests("/307")[0].header("Expect"), std::nullopt);  // no 100-continue round trip
}

TEST_F(ClientTest, CredentialsAndCookiesStayWithTheirHost) {
    server.route("/same", {.redirect = {{302, "/landing"}}});
    server.route("/away", {.redirect = {{302, server.url("/landing", "localhost")}}});
    server.route("/landing", {.content = "x"});
    for (std::string path : {"/same", "/away"}) {
        Request req = get(server.url(path));
        req.headers.set("Authorization", "Bearer secret");
        req.headers.set("Proxy-Authorization", "Basic c2VjcmV0");
        req.headers.set("Cookie", "session=1");
        req.headers.set("X-Other", "kept");
        ASSERT_TRUE(run(req).status);
    }
    auto reqs = server.requests("/landing");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(reqs[0].header("Cookie"), "session=1");
    EXPECT_EQ(reqs[1].header("Host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(reqs[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(reqs[1].header("Proxy-Authorization"), std::nullopt);
    EXPECT_EQ(reqs[1].header("Cookie"), std::nullopt);
    EXPECT_EQ(reqs[1].header("X-Other"), std::nullopt);  // the caller's own header stays with its origin
}

TEST_F(ClientTest, OnlyHttpAndHttpsAndNoUserInfoOnTheWire) {
    server.route("/to-file", {.redirect = {{302, "file:///etc/passwd"}}});
    auto bad_redirect = run(get(server.url("/to-file")));
    ASSERT_FALSE(bad_redirect.status);
    EXPECT_EQ(bad_redirect.status.error().message, "URL scheme is not allowed");
    EXPECT_EQ(bad_redirect.status.error().kind, ClientError::Kind::Scheme);

    for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
        auto r = run(get(url));
        ASSERT_FALSE(r.status) << url;
        EXPECT_EQ(r.status.error().kind, ClientError::Kind::Scheme);
    }
    struct BadAddress {
        std::string url;
        jorv::common::url::ParseError why;
        std::string message;
    } bad_addresses[] = {
        {"http://127.0.0.1:65536/", jorv::common::url::ParseError::InvalidPort,
         "builder error: invalid port number"},
        {"/relative", jorv::common::url::ParseError::RelativeWithoutBase,
         "builder error: relative URL without a base"},
    };
    for (const auto& c : bad_addresses) {
        auto r = run(get(c.url));
        ASSERT_FALSE(r.status) << c.url;
        EXPECT_EQ(r.status.error().kind, ClientError::Kind::Url) << c.url;
        EXPECT_EQ(r.status.error().url_error, c.why) << c.url;
        EXPECT_EQ(r.status.error().message, c.message);
    }

    server.route("/f", {.content = "x"});
    auto r = run(get("http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/f"));
    ASSERT_TRUE(r.status);
    EXPECT_EQ(server.requests("/f")[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(r.url.find("secret"), std::string::npos);
}

TEST_F(ClientTest, BodiesArriveWholeInEveryFraming) {
    const std::string content = tests::pattern(300'000);
    server.route("/length", {.content = content});
    server.route("/chunked", {.content = content, .chunked = true});
    server.route("/close", {.content = content, .send_length = false});
    for (std::string path : {"/length", "/chunked", "/close"}) {
        auto r = run(get(server.url(path)));
        ASSERT_TRUE(r.status) << path;
        EXPECT_TRUE(r.body == content) << path << " got " << r.body.size() << " bytes";
    }
}

namespace {
// Reads slowly so that the transfer must pause; reports the largest piece seen.
Task<std::pair<std::string, std::size_t>> slow_read(Client client, std::string url) {
    auto r = co_await client.execute(get(url));
    if (!r) co_return std::pair{std::string("error"), std::size_t{0}};
    std::string out;
    std::size_t largest = 0;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(common::use_tuple);
        auto piece = co_await r->next();
        if (!piece) co_return std::pair{"error: " + piece.error().message, largest};
        if (!*piece) break;
        largest = std::max(largest, (*piece)->size());
        out += tests::text_of(**piece);
    }
    co_return std::pair{out, largest};
}
}  // namespace

TEST_F(ClientTest, ASlowReaderHoldsTheServerBackWithoutLosingBytes) {
    const std::string content = tests::pattern(24 << 20);
    server.route("/big", {.content = content});
    server.route("/big-chunked", {.content = content, .chunked = true});
    for (std::string path : {"/big", "/big-chunked"}) {
        auto [body, largest] = loop.run(slow_read(client, server.url(path)));
        EXPECT_TRUE(body == content) << path << " got " << body.size();
        // The transfer paused instead of buffering on: no piece outgrew one pooled buffer.
        EXPECT_LE(largest, core::BufferPool::buffer_size) << path;
    }
}

namespace {
// Reads the first piece, then gives up on the stalled rest through per-operation cancellation.
Task<std::string> abandon_stalled(Client client, std::string url) {
    using namespace common::awaitable_operators;
    auto r = co_await client.execute(get(url));
    if (!r) co_return "error";
    auto first = co_await r->next();
    if (!first || !*first) co_return "no first piece";
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(100));
    auto next = r->next();
    auto wait = t.async_wait(common::use_tuple);
    auto outcome = co_await (std::move(next) || std::move(wait));
    co_return outcome.index() == 1 ? "timer won after " + std::to_string((*first)->size()) : "body won";
}

}  // namespace

TEST_F(ClientTest, AbandonedBodyReleasesItsConnection) {
    server.route("/stall", {.content = tests::pattern(100'000), .stall_after = 1000});
    EXPECT_EQ(loop.run(abandon_stalled(client, server.url("/stall"))), "timer won after 1000");
    EXPECT_TRUE(tests::eventually([&] { return server.stalls_abandoned() == 1; }, std::chrono::seconds(10)));
    // The client still works, on a new connection.
    server.route("/f", {.content = "fine"});
    EXPECT_EQ(run(get(server.url("/f"))).body, "fine");
}

TEST_F(ClientTest, WireFailuresAreErrors) {
    server.route("/cut", {.content = tests::pattern(100'000), .close_after = 5000});
    auto cut = run(get(server.url("/cut")));
    ASSERT_TRUE(cut.status);
    EXPECT_TRUE(cut.body.starts_with("error: ")) << cut.body.substr(0, 100);

    auto refused = run(get("http://127.0.0.1:" + std::to_string(testservers::free_port()) + "/"));
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().kind, ClientError::Kind::Transport);
    EXPECT_EQ(refused.status.error().curl_code, CURLE_COULDNT_CONNECT);
}

namespace {
// The whole failure of a request, at its head or in its body; "ok" when there is none.
Task<std::string> failure_of(Client client, std::string url) {
    auto r = co_await client.execute(get(std::move(url)));
    if (!r) co_return r.error().text();
    for (;;) {
        auto piece = co_await r->next();
        if (!piece) co_return piece.error().text();
        if (!*piece) co_return "ok";
    }
}

// What libcurl itself makes of the same answer, in the client's words: its code's words and its detail
// (said once), "the server sent no answer" for a transfer it ends before a head's blank line, "ok" for none.
std::string libcurl_failure_of(const std::string& url) {
    CURL* e = curl_easy_init();
    char detail[CURL_ERROR_SIZE] = {};
    bool head_ended = false;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &head_ended);
    curl_easy_setopt(
        e, CURLOPT_HEADERFUNCTION, +[](char* line, std::size_t size, std::size_t n, void* ended) {
            std::string_view text(line, size * n);
            if (text == "\r\n" || text == "\n") *static_cast<bool*>(ended) = true;
            return size * n;
        });
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    auto code = curl_easy_perform(e);
    curl_easy_cleanup(e);
    if (code == CURLE_OK) return head_ended ? "ok" : "the server sent no answer";
    std::string said = curl_easy_strerror(code);
    std::string_view why = detail;
    if (why.ends_with(": " + said)) why.remove_suffix(said.size() + 2);
    return why.empty() || why == said ? said : said + ": " + std::string(why);
}
}  // namespace

// A malformed answer on the reactor's own connection fails as libcurl fails on the same bytes.
TEST_F(ClientTest, MalformedAnswersFailInLibcurlsWords) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "X-" + std::to_string(i) + ": " + std::string(70, 'a') + "\r\n";
    const std::string cases[] = {
        "",
        "HTTP/1.1 200 OK\r\nContent-Le",
        "hello there\r\n\r\n",
        "HTTP/1.1 2x0 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nBadheader\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: " + std::string(120'000, 'a') + "\r\n\r\n",
        // A head is bounded by its lines.
        "HTTP/1.1 200 OK\r\n" + many + "Content-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
        chunked + "zz\r\n",
        chunked + "fffffffffffffffffff\r\n",
        chunked + "5\r\nabcdeXY",
        chunked + "5\r\nab",
    };
    std::map<std::string, std::string> answers;
    for (std::size_t i = 0; i < std::size(cases); ++i) answers["/" + std::to_string(i)] = cases[i];
    testservers::RawServer raw(answers);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto url = raw.url("/" + std::to_string(i));
        EXPECT_EQ(loop.run(failure_of(client, url)), libcurl_failure_of(url)) << cases[i].substr(0, 60);
    }
}

// Answers libcurl would save (by one of two lengths, still coded, with a CR inside a value) are refused
// by the one answer reader on the reactor's own connection and on libcurl's (through a proxy) alike. A NUL
// libcurl refuses itself, in its own words.
TEST_F(ClientTest, AnswersTheReaderRefusesFailOnBothPaths) {
    const std::string bad_field = "Weird server reply: Header without colon";
    const std::string coding = "Weird server reply: unsupported transfer coding";
    struct Case {
        std::string answer, own, libcurls;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nok",
         "Weird server reply: conflicting Content-Length", "Weird server reply: conflicting Content-Length"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", coding, coding},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nok", coding, coding},
        {"HTTP/1.1 200 OK\r\nX-A: 1\rSet-Cookie: a=b\r\nContent-Length: 2\r\n\r\nok", bad_field, bad_field},
        {"HTTP/1.1 200 OK\r\nX-A: 1" + std::string(1, '\0') + "2\r\nContent-Length: 2\r\n\r\nok", bad_field,
         "Weird server reply: Nul byte in header"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", "ok", "ok"},
    };
    // The raw server picks its answer by the request's target: a path direct, the whole address via a proxy.
    testservers::SilentPort origin;
    std::map<std::string, std::string> by_target;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        by_target["/" + std::to_string(i)] = cases[i].answer;
        by_target[origin.url("/" + std::to_string(i))] = cases[i].answer;
    }
    testservers::RawServer served(by_target);
    ClientBuilder b;
    b.proxy({.url = "http://127.0.0.1:" + std::to_string(served.port())});
    auto proxied = *b.build();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].answer.substr(0, 60));
        EXPECT_EQ(loop.run(failure_of(client, served.url("/" + std::to_string(i)))), cases[i].own);
        EXPECT_EQ(loop.run(failure_of(proxied, origin.url("/" + std::to_string(i)))), cases[i].libcurls);
    }
}

// A kept connection the server closes just as the next request goes out on it (its keep-alive time ran
// out) costs nothing but a new connection: the request goes again there and its answer arrives.
TEST_F(ClientTest, ARequestOnAKeptConnectionTheServerClosedGoesAgainOnANewOne) {
    std::uint16_t port = 0;
    int listener = testservers::listen_loopback(port);
    std::vector<std::string> heads;  // as the server read them, in order
    std::thread serve([&] {
        int first = ::accept(listener, nullptr, nullptr);
        heads.push_back(testservers::read_request_head(first));
        std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
        (void)::send(first, answer.data(), answer.size(), MSG_NOSIGNAL);
        heads.push_back(testservers::read_request_head(first));
        ::close(first);  // without a word
        int second = ::accept(listener, nullptr, nullptr);
        if (second < 0) return;  // the client gave up
        heads.push_back(testservers::read_request_head(second));
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond";
        (void)::send(second, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(second);
    });
    auto url = "http://127.0.0.1:" + std::to_string(port) + "/f";
    auto a = run(get(url));
    auto b = run(get(url));
    ::shutdown(listener, SHUT_RDWR);
    serve.join();
    ::close(listener);
    EXPECT_EQ(a.body, "first");
    ASSERT_TRUE(b.status) << b.status.error().message;
    EXPECT_EQ(b.body, "second");
    ASSERT_EQ(heads.size(), 3u);
    for (const auto& head : heads) EXPECT_TRUE(head.starts_with("GET /f HTTP/1.1\r\n")) << head;
}

namespace {

// Takes the body's bytes on the network thread by a rule, into the same text the reader appends its
// pieces to: the text is the body only if neither ever ran ahead of the other.
class RuleSink : public BodySink {
  public:
    enum class Rule { All, HalfThenStop, Nothing, StopAtTotal, EveryOther };
    RuleSink(Rule rule, std::size_t stop_at = 0, bool pipes = false)
        : rule_(rule), stop_at_(stop_at), pipes_(pipes) {}

    // Once it stops, it tells the body that nothing more of it is wanted.
    void drop_rest() { drop_rest_ = true; }

    Taken take(std::span<const std::byte> data) noexcept override {
        std::lock_guard lock(mutex_);
        auto [n, stop] = decide(data.size());
        text_.append(reinterpret_cast<const char*>(data.data()), n);
        taken_ += n;
        return {n, stop, false, stop && drop_rest_};
    }
    // With pipes, the same rule over the bytes that wait in the pipe.
    Taken take_spliced(int pipe_fd, std::size_t available) noexcept override {
        if (!pipes_) return BodySink::take_spliced(pipe_fd, available);
        std::lock_guard lock(mutex_);
        auto [n, stop] = decide(available);
        std::string got(n, '\0');
        std::size_t read = 0;
        while (read < n) {
            auto r = ::read(pipe_fd, got.data() + read, n - read);
            if (r <= 0) break;
            read += static_cast<std::size_t>(r);
        }
        text_.append(got, 0, read);
        taken_ += read;
        spliced_ += read;
        return {read, stop || read < n, false, stop && drop_rest_};
    }
    std::size_t spliced() {
        std::lock_guard lock(mutex_);
        return spliced_;
    }
    void add(const core::Chunk& piece) {
        std::lock_guard lock(mutex_);
        text_ += tests::text_of(piece);
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::size_t taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    // How much of `n` offered bytes to take, and whether to stop.
    std::pair<std::size_t, bool> decide(std::size_t n) {
        ++calls_;
        bool stop = false;
        switch (rule_) {
            case Rule::All:
                break;
            case Rule::HalfThenStop:
                n /= 2;
                stop = true;
                break;
            case Rule::Nothing:
                n = 0;
                stop = true;
                break;
            case Rule::StopAtTotal:
                n = std::min(n, stop_at_ - taken_);
                stop = taken_ + n == stop_at_;
                break;
            case Rule::EveryOther:
                if (calls_ % 2 == 0) n = 0;
                break;
        }
        return {n, stop};
    }

    Rule rule_;
    std::size_t stop_at_;
    bool pipes_;
    bool drop_rest_ = false;
    std::mutex mutex_;
    std::string text_;
    std::size_t taken_ = 0, calls_ = 0, spliced_ = 0;
};

// A case of a table over sink rules: its name, its rule and where the rule stops.
struct RuleCase {
    const char* name;
    RuleSink::Rule rule;
    std::size_t stop_at = 0;
};

struct SinkRead {
    std::string error;
    int pieces = 0;      // next() answers, the empty ones included
    int past_until = 0;  // pieces handed to the reader once the sink held `until` bytes
};

// Reads a body sent to the sink, sending it on after each piece it was handed; with `until`, only until
// the reader hears that the sink holds that many bytes.
Task<SinkRead> read_through(Client client, std::string url, std::shared_ptr<RuleSink> sink,
                            std::optional<std::size_t> until = std::nullopt) {
    auto r = co_await client.execute(get(url));
    if (!r) co_return SinkRead{"error: " + r.error().message};
    r->send_to(sink);
    SinkRead out;
    for (;;) {
        auto piece = co_await r->next();
        ++out.pieces;
        if (!piece) {
            out.error = piece.error().message;
            co_return out;
        }
        if (!*piece) {
            if (until) out.error = "the body ended";
            co_return out;
        }
        bool reached = until && sink->taken() == *until;
        if ((*piece)->empty()) {
            if (reached) co_return out;
            continue;
        }
        if (reached) ++out.past_until;
        sink->add(**piece);
        r->send_to(sink);
    }
}

}  // namespace

TEST_F(ClientTest, ABodySentToASinkArrivesWholeAndInOrderWhateverTheSinkLeaves) {
    const std::string content = tests::pattern(6 << 20);
    server.route("/length", {.content = content});
    server.route("/chunked", {.content = content, .chunked = true});
    server.route("/close", {.content = content, .send_length = false});
    using Rule = RuleSink::Rule;
    RuleCase cases[] = {{"all", Rule::All},
                        {"half then stop", Rule::HalfThenStop},
                        {"nothing", Rule::Nothing},
                        {"stops inside a piece", Rule::StopAtTotal, 1'000'003},
                        {"every other", Rule::EveryOther}};
    for (std::string path : {"/length", "/chunked", "/close"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(path + " " + c.name);
            auto sink = std::make_shared<RuleSink>(c.rule, c.stop_at);
            auto r = loop.run(read_through(client, server.url(path), sink));
            EXPECT_EQ(r.error, "");
            auto got = sink->text();
            EXPECT_TRUE(got == content) << "got " << got.size() << " bytes";
            if (c.rule == Rule::StopAtTotal) {
                EXPECT_EQ(sink->taken(), c.stop_at);
            }
            if (c.rule == Rule::All) {
                // What came before the sink was given is handed out; the rest goes to the sink.
                EXPECT_GT(sink->taken(), 0u);
                // The reader hears of the sink's bytes in batches, not once per buffer's worth.
                EXPECT_LT(r.pieces, static_cast<int>(content.size() / detail::wake_size));
            }
        }
    }
}

// A plain body with a length goes from the socket through a pipe to a sink that can take a pipe's bytes;
// whatever the sink leaves in the pipe, wherever it stops, reaches the reader after what it took, in order,
// with nothing read twice or lost. Bytes that came before the sink are handed out as before.
TEST_F(ClientTest, APlainBodyGoesThroughThePipeAndWhatTheSinkLeavesFollowsInOrder) {
    const std::string content = tests::random_bytes(6 << 20, 7);
    server.route("/length", {.content = content});
    using Rule = RuleSink::Rule;
    // A sink that never takes a whole piece from libcurl's buffer never gets a pipe; one that declines
    // every other offer may decline each pipe it gets.
    struct Case {
        const char* name;
        Rule rule;
        std::optional<bool> piped;
        std::size_t stop_at = 0;
    } cases[] = {{"all", Rule::All, true},
                 {"half then stop", Rule::HalfThenStop, false},
                 {"nothing", Rule::Nothing, false},
                 {"stops inside the pipe's bytes", Rule::StopAtTotal, true, 3'000'017},
                 {"every other", Rule::EveryOther, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = spliced_bytes();
        auto sink = std::make_shared<RuleSink>(c.rule, c.stop_at, true);
        auto r = loop.run(read_through(client, server.url("/length"), sink));
        EXPECT_EQ(r.error, "");
        auto got = sink->text();
        EXPECT_EQ(got.size(), content.size());
        EXPECT_TRUE(got == content);
        EXPECT_EQ(spliced_bytes() - before, sink->spliced());
        if (c.rule == Rule::StopAtTotal) {
            EXPECT_EQ(sink->taken(), c.stop_at);
        }
        if (c.piped) {
            EXPECT_EQ(sink->spliced() > 0, *c.piped);
        }
        if (c.rule == Rule::All) {
            EXPECT_GT(sink->spliced(), content.size() / 2);
        }
    }
}

TEST_F(ClientTest, ATransferHoldsNoBufferItDoesNotNeed) {
    // After the sink stops, the transfer waits for its reader with at most the rest of one read, not
    // reading on to the high-water mark; the bytes that gathered before the sink came, once the sink has
    // them, leave no buffer behind in the transfer; nor does a response dropped unread.
    const std::string content = tests::pattern(6 << 20);
    server.route("/length", {.content = content});
    server.route("/chunked", {.content = content, .chunked = true});
    constexpr std::size_t stop_at = 2 << 20;  // past what gathers before the sink is given
    auto read_after_stop = [](Client c, std::string url, std::shared_ptr<RuleSink> sink,
                              std::size_t& idle_before, std::size_t& idle_after,
                              std::size_t& held) -> Task<std::string> {
        auto r = co_await c.execute(get(url));
        if (!r) co_return "error: " + r.error().message;
        asio::steady_timer t(co_await asio::this_coro::executor);
        auto pause = [&t](int ms) {
            t.expires_after(std::chrono::milliseconds(ms));
            return t.async_wait(common::use_tuple);
        };
        // The transfer fills its buffer until the reader comes.
        co_await pause(100);
        idle_before = BufferPool::shared().idle();
        r->send_to(sink);
        idle_after = BufferPool::shared().idle();
        while (sink->taken() < stop_at) co_await pause(5);
        co_await pause(200);
        for (;;) {
            auto piece = co_await r->next();
            if (!piece) co_return "error: " + piece.error().message;
            if (!*piece) co_return "";
            if ((*piece)->empty()) continue;
            if (held == 0) held = (*piece)->size();
            sink->add(**piece);
        }
    };
    using Rule = RuleSink::Rule;
    for (std::string path : {"/length", "/chunked"}) {
        for (auto rule : {Rule::All, Rule::StopAtTotal}) {
            SCOPED_TRACE(path + (rule == Rule::All ? " all" : " stops"));
            auto sink = std::make_shared<RuleSink>(rule, stop_at);
            std::size_t idle_before = 0, idle_after = 0, held = 0;
            auto error =
                loop.run(read_after_stop(client, server.url(path), sink, idle_before, idle_after, held));
            EXPECT_EQ(error, "");
            EXPECT_TRUE(sink->text() == content) << "got " << sink->text().size() << " bytes";
            if (rule == Rule::All) {
                // Nothing else takes a buffer meanwhile: the sink takes every byte from here on.
                EXPECT_EQ(idle_after, idle_before + 1) << idle_before;
            } else {
                EXPECT_GT(held, 0u);
                EXPECT_LE(held, static_cast<std::size_t>(detail::curl_buffer_size));
            }
        }
    }

    // A response dropped with bytes unread gives their buffer back as it goes.
    auto drop_unread = [](Client c, std::string url) -> Task<std::pair<std::size_t, std::size_t>> {
        auto r = co_await c.execute(get(url));
        if (!r) co_return std::pair{std::size_t{0}, std::size_t{0}};
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(100));
        co_await t.async_wait(common::use_tuple);
        auto before = BufferPool::shared().idle();
        *r = Response{};
        co_return std::pair{before, BufferPool::shared().idle()};
    };
    auto [before, after] = loop.run(drop_unread(client, server.url("/length")));
    EXPECT_EQ(after, before + 1);
}

namespace {

// Reads a whole body whose reader comes late: told to read ahead `ahead_after` past its head (when given),
// then read `late` after that; the size of its first piece goes to `first`.
Task<std::string> read_late(Client c, std::string url, std::optional<std::chrono::milliseconds> ahead_after,
                            std::chrono::milliseconds late, std::size_t& first) {
    auto r = co_await c.execute(get(url));
    if (!r) co_return "error: " + r.error().message;
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (ahead_after) {
        t.expires_after(*ahead_after);
        co_await t.async_wait(common::use_tuple);
        r->read_ahead();
    }
    t.expires_after(late);
    co_await t.async_wait(common::use_tuple);
    std::string body;
    for (;;) {
        auto piece = co_await r->next();
        if (!piece) co_return "error: " + piece.error().message;
        if (!*piece) co_return body;
        if (body.empty()) first = (*piece)->size();
        body += tests::text_of(**piece);
    }
}

}  // namespace

// A small body's bytes wait in a buffer of their own size: a pooled one, which many small transfers at once
// would each take fresh, is for bodies larger than one read. Both on the reactor's own connection (GET) and
// through libcurl (POST).
TEST_F(ClientTest, ASmallBodyWaitsInABufferOfItsOwnSize) {
    server.route("/small", {.content = tests::pattern(32 << 10)});
    server.route("/large", {.content = tests::pattern(4 << 20)});
    // The first piece's size and the room its buffer holds.
    auto first_piece = [](Client c, Request req) -> Task<std::pair<std::size_t, std::size_t>> {
        auto r = co_await c.execute(std::move(req));
        if (!r) co_return std::pair{std::size_t{0}, std::size_t{0}};
        auto piece = co_await r->next();
        if (!piece || !*piece) co_return std::pair{std::size_t{0}, std::size_t{0}};
        co_return std::pair{(*piece)->size(), (*piece)->capacity()};
    };
    for (std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        auto request = [&](std::string path) {
            auto r = get(server.url(path));
            r.method = method;
            if (method == "POST") r.body = "x";
            return r;
        };
        auto [size, room] = loop.run(first_piece(client, request("/small")));
        EXPECT_GT(size, 0u);
        EXPECT_LE(room, std::size_t{32 << 10});
        auto [large_size, large_room] = loop.run(first_piece(client, request("/large")));
        EXPECT_GT(large_size, 0u);
        EXPECT_EQ(large_room, BufferPool::buffer_size);
    }
}

TEST_F(ClientTest, UntilItsReaderComesATransferHoldsOnePlainRead) {
    // A body nobody asked for yet is not read ahead: the reader (or the sink it brings) finds the first
    // read waiting, one of a plain transfer's size, and everything else follows in order.
    const std::string content = tests::random_bytes(6 << 20, 5);
    server.route("/length", {.content = content});
    server.route("/chunked", {.content = content, .chunked = true});
    for (std::string path : {"/length", "/chunked"}) {
        SCOPED_TRACE(path);
        std::size_t first = 0;
        auto body = loop.run(
            read_late(client, server.url(path), std::nullopt, std::chrono::milliseconds(150), first));
        EXPECT_TRUE(body == content) << body.substr(0, 100);
        EXPECT_GT(first, 0u);
        EXPECT_LE(first, static_cast<std::size_t>(detail::plain_buffer_size));
    }
}

TEST_F(ClientTest, ABodyToldToReadAheadGathersUntilItsReaderComes) {
    // Told before its first bytes came, or once it held its first read: either way the reader, busy
    // meanwhile, finds the buffer filled to the high-water mark, and the rest follows in order.
    const std::string content = tests::random_bytes(6 << 20, 6);
    server.route("/length", {.content = content});
    server.route("/chunked", {.content = content, .chunked = true});
    for (std::string path : {"/length", "/chunked"}) {
        for (int held : {0, 150}) {
            SCOPED_TRACE(path + (held > 0 ? " after its first read" : " at once"));
            std::size_t first = 0;
            auto body = loop.run(read_late(client, server.url(path), std::chrono::milliseconds(held),
                                           std::chrono::milliseconds(300), first));
            EXPECT_TRUE(body == content) << body.substr(0, 100);
            EXPECT_GE(first, detail::high_water);
            EXPECT_LE(first, BufferPool::buffer_size);
        }
    }
}

TEST_F(ClientTest, WhatASinkWantsNoMoreOfIsDroppedNotHandedToTheReader) {
    // Wherever the sink stops, from libcurl's buffer, the pipe or the bytes read out of it, the reader
    // hears once that the sink took bytes and gets none of the rest.
    const std::string content = tests::random_bytes(6 << 20, 9);
    server.route("/length", {.content = content});
    server.route("/chunked", {.content = content, .chunked = true});
    struct Case {
        const char* name;
        const char* path;
        std::size_t stop_at;
        bool pipes;
    } cases[] = {{"in the first read", "/length", 1'001, true},
                 {"inside the pipe's bytes", "/length", 3'000'017, true},
                 {"read out of the pipe", "/length", 3'000'017, false},
                 {"chunked", "/chunked", 1'000'003, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<RuleSink>(RuleSink::Rule::StopAtTotal, c.stop_at, c.pipes);
        sink->drop_rest();
        auto seen = loop.run(read_through(client, server.url(c.path), sink, c.stop_at));
        EXPECT_EQ(seen.error, "");
        EXPECT_EQ(seen.past_until, 0);
        EXPECT_TRUE(sink->text() == content.substr(0, c.stop_at)) << sink->text().size();
    }

    // A body that ends with the sink's last bytes ends as it would have: its connection serves the next.
    const std::string small = content.substr(0, 100'000);
    server.route("/small", {.content = small});
    for (int i = 0; i < 2; ++i) {
        auto sink = std::make_shared<RuleSink>(RuleSink::Rule::StopAtTotal, small.size());
        sink->drop_rest();
        auto seen = loop.run(read_through(client, server.url("/small"), sink, small.size()));
        EXPECT_EQ(seen.error, "");
        EXPECT_TRUE(sink->text() == small);
    }
    auto reqs = server.requests("/small");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

namespace {
// Reads a body sent to the sink until the two hold `at` bytes, then drops the response.
Task<std::size_t> drop_midway(Client c, std::string url, std::shared_ptr<RuleSink> s, std::size_t at) {
    auto r = co_await c.execute(get(url));
    if (!r) co_return 0;
    r->send_to(s);
    while (s->text().size() < at) {
        auto piece = co_await r->next();
        if (!piece || !*piece) co_return 0;
        if ((*piece)->empty()) continue;
        s->add(**piece);
        r->send_to(s);
    }
    co_return s->text().size();
}
}  // namespace

TEST_F(ClientTest, ASinkHearsNothingOnceItsResponseIsDroppedAndSeesTheFailureAfterItsBytes) {
    const std::string content = tests::pattern(2 << 20);
    server.route("/cut", {.content = content, .close_after = 700'000});
    auto sink = std::make_shared<RuleSink>(RuleSink::Rule::All);
    auto cut = loop.run(read_through(client, server.url("/cut"), sink));
    EXPECT_FALSE(cut.error.empty());
    EXPECT_TRUE(sink->text() == content.substr(0, 700'000)) << sink->text().size();

    // Dropped while bytes keep coming: not one more reaches the sink.
    server.route("/stall", {.content = content, .stall_after = 1'500'000});
    auto dropped = std::make_shared<RuleSink>(RuleSink::Rule::All);
    auto at_drop = loop.run(drop_midway(client, server.url("/stall"), dropped, 1'000'000));
    EXPECT_GE(at_drop, 1'000'000u);
    auto calls = dropped->calls();
    auto text = dropped->text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dropped->calls(), calls);
    EXPECT_EQ(dropped->text().size(), text.size());
    EXPECT_TRUE(text == content.substr(0, text.size()));
}

// Plain bodies taken over side by side have their pipes drained on a thread of their own while the
// reactor splices the other sockets: each arrives whole and in order whatever its sink leaves, one cut
// short hands on every byte before its failure, and one dropped while the others run hears nothing more.
TEST_F(ClientTest, PlainBodiesTakenOverSideBySideKeepEveryByteInOrderAndADroppedOneHearsNoMore) {
    const std::string content = tests::random_bytes(8 << 20, 11);
    server.route("/length", {.content = content});
    // However fast this machine moves the bytes.
    detail::drain_apart_always = true;
    struct Reset {
        ~Reset() { detail::drain_apart_always = false; }
    } reset;
    server.route("/cut", {.content = content, .close_after = 5'000'017});
    using Rule = RuleSink::Rule;
    RuleCase cases[] = {{"all", Rule::All},
                        {"all, again", Rule::All},
                        {"stops inside the pipe's bytes", Rule::StopAtTotal, 3'000'017},
                        {"every other", Rule::EveryOther}};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::shared_ptr<RuleSink>> sinks;
        std::vector<std::future<SinkRead>> reads;
        for (const auto& c : cases) {
            sinks.push_back(std::make_shared<RuleSink>(c.rule, c.stop_at, true));
            reads.push_back(std::async(std::launch::async, [this, s = sinks.back()] {
                return loop.run(read_through(client, server.url("/length"), s));
            }));
        }
        // Cut short: every byte before the end reaches the sink, the failure after them.
        auto cut = std::make_shared<RuleSink>(Rule::All, 0, true);
        auto cut_read = std::async(std::launch::async,
                                   [&] { return loop.run(read_through(client, server.url("/cut"), cut)); });
        auto dropped = std::make_shared<RuleSink>(Rule::All, 0, true);
        auto at_drop = std::async(std::launch::async, [&] {
            return loop.run(drop_midway(client, server.url("/length"), dropped, 2'000'000));
        });
        EXPECT_GE(at_drop.get(), 2'000'000u);
        auto calls = dropped->calls();
        auto text = dropped->text();
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(reads[i].get().error, "");
            EXPECT_TRUE(sinks[i]->text() == content) << "got " << sinks[i]->text().size() << " bytes";
            if (cases[i].rule == Rule::All) {
                EXPECT_GT(sinks[i]->spliced(), content.size() / 2);
            }
            if (cases[i].rule == Rule::StopAtTotal) {
                EXPECT_EQ(sinks[i]->taken(), cases[i].stop_at);
            }
        }
        EXPECT_FALSE(cut_read.get().error.empty());
        EXPECT_TRUE(cut->text() == content.substr(0, 5'000'017)) << "got " << cut->text().size() << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(dropped->calls(), calls);
        EXPECT_TRUE(text == content.substr(0, text.size()));
    }
}

// More connections than the reactor takes news of in one go get their answers at the same moment: every
// one still arrives, and the reactor goes on to the next request.
TEST_F(ClientTest, AnswersToManyConnectionsAtOnceAllArrive) {
    constexpr int n = 150;
    std::uint16_t port = 0;
    int listener = testservers::listen_loopback(port);
    ::listen(listener, n);
    std::thread held([&] {
        std::vector<int> sockets;
        for (int i = 0; i < n; ++i) {
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) break;
            testservers::read_request_head(c);
            sockets.push_back(c);
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        for (int c : sockets) (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int c : sockets) ::close(c);
    });
    const auto url = "http://127.0.0.1:" + std::to_string(port) + "/held";
    std::vector<std::future<Fetched>> fetches;
    for (int i = 0; i < n; ++i)
        fetches.push_back(std::async(std::launch::async, [&] { return run(get(url)); }));
    int whole = 0;
    for (auto& f : fetches) {
        auto r = f.get();
        if (r.status && *r.status == 200 && r.body == "hello") ++whole;
    }
    held.join();
    ::close(listener);
    EXPECT_EQ(whole, n);
    server.route("/f", {.content = "fine"});
    EXPECT_EQ(run(get(server.url("/f"))).body, "fine");
}
