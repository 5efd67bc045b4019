// The HTTP transfer source against the fault server: every answer to the first request and to ranged
// requests, the address fallback, the login exchange and where credentials and cookies may go.
#include "core/net/http_source.hpp"

#include <gtest/gtest.h>

#include "core/request_context.hpp"
#include "tests/core/net/http_test_support.hpp"
#include "tests/servers/fault_server.hpp"

using namespace jorv;
using namespace jorv::core;
using jorv::tests::Loop;
using jorv::tests::Task;
using jorv::testservers::FaultServer;
using jorv::testservers::FileVersion;
using jorv::testservers::Login;
using jorv::testservers::Reply;
using jorv::testservers::Route;

namespace {

const std::string kFile = tests::pattern(5000);
const std::string kDate = "Wed, 21 Oct 2015 07:28:00 GMT";
const std::string kLaterDate = "Thu, 22 Oct 2015 07:28:00 GMT";

struct First {
    std::expected<FirstResponse, FetchError> response =
        std::unexpected(FetchError::fatal(Failure::words("not run")));
    std::string body;
};

Task<First> do_first(std::shared_ptr<HttpSource> s) {
    auto r = co_await s->first();
    if (!r) co_return First{std::unexpected(r.error()), {}};
    First f{r->first, {}};
    f.body = co_await tests::read_body(*r->second);
    co_return f;
}

// The body, or "error: " and the message of the failure.
Task<std::string> do_open(std::shared_ptr<HttpSource> s, std::uint64_t from,
                          std::optional<std::uint64_t> to) {
    auto r = co_await s->open(from, to);
    if (!r) co_return "error: " + r.error().message();
    co_return co_await tests::read_body(**r);
}

// The kind of the failure; none when the range opened.
Task<std::optional<FetchError::Kind>> open_kind(std::shared_ptr<HttpSource> s, std::uint64_t from,
                                                std::optional<std::uint64_t> to) {
    auto r = co_await s->open(from, to);
    if (r) co_return std::nullopt;
    co_return r.error().kind();
}

class SourceTest : public ::testing::Test {
  protected:
    Loop loop;
    FaultServer server;

    HttpSourceArgs args(std::string path) {
        HttpSourceArgs a;
        a.url = server.url(path);
        a.headers = http::base_headers("jorv-test", std::nullopt, {});
        a.client = tests::direct_client();
        return a;
    }
    std::shared_ptr<HttpSource> source(HttpSourceArgs a) {
        return std::make_shared<HttpSource>(std::move(a));
    }
    std::shared_ptr<HttpSource> source(std::string path) { return source(args(std::move(path))); }

    First first(const std::shared_ptr<HttpSource>& s) { return loop.run(do_first(s)); }
    std::string open(const std::shared_ptr<HttpSource>& s, std::uint64_t from,
                     std::optional<std::uint64_t> to) {
        return loop.run(do_open(s, from, to));
    }
    std::optional<FetchError::Kind> kind(const std::shared_ptr<HttpSource>& s, std::uint64_t from,
                                         std::optional<std::uint64_t> to) {
        return loop.run(open_kind(s, from, to));
    }
    // A source that knows the file from a first response with these validators.
    std::shared_ptr<HttpSource> known(std::string path, std::optional<std::uint64_t> size,
                                      std::optional<std::string> etag,
                                      std::optional<std::string> last_modified) {
        auto s = source(path);
        FirstResponse fr;
        fr.etag = std::move(etag);
        fr.last_modified = std::move(last_modified);
        s->set_known(size, fr);
        return s;
    }
};

}  // namespace

TEST_F(SourceTest, FirstResponseOfARangeServer) {
    server.route("/f", {.content = kFile,
                        .etag = "\"v1\"",
                        .last_modified = kDate,
                        .content_type = "Text/Plain; charset=x",
                        .extra_headers = {{"Content-Disposition", "attachment; filename=\"f.txt\""}}});
    server.route("/go", {.redirect = {{302, "/f"}}});
    auto f = first(source("/go"));
    ASSERT_TRUE(f.response) << f.response.error().message();
    EXPECT_EQ(f.response->total_size, 5000u);
    EXPECT_TRUE(f.response->resumable);
    EXPECT_EQ(f.response->final_url, server.url("/f"));
    EXPECT_EQ(f.response->file_name, "attachment; filename=\"f.txt\"");
    EXPECT_EQ(f.response->mime_type, "text/plain");
    EXPECT_EQ(f.response->etag, "\"v1\"");
    EXPECT_EQ(f.response->last_modified, kDate);
    EXPECT_TRUE(f.body == kFile);
    auto req = server.requests("/go")[0];
    EXPECT_EQ(req.header("Range"), "bytes=0-");
    EXPECT_EQ(req.header("If-Range"), std::nullopt);
    EXPECT_EQ(req.header("Accept-Encoding"), "identity");
}

TEST_F(SourceTest, FirstResponseShapes) {
    server.route("/plain", {.content = kFile, .ranges = false});
    server.route("/nolength", {.content = kFile, .ranges = false, .send_length = false});
    server.route("/star", {.script = {Reply{206, {{"Content-Range", "bytes 0-4/*"}}, "hello"}}});
    server.route("/shifted", {.content = kFile, .range_shift = 10});
    server.route("/nocr", {.content = kFile, .script = {Reply{206, {}, "abc"}}});
    server.route("/empty", {.ranges = false, .script = {Reply{416, {{"Content-Range", "bytes */0"}}, ""}}});
    server.route("/busy", {.script = {Reply{503, {{"Retry-After", "7"}}, ""}}});
    server.route("/gone", {.script = {Reply{410, {}, ""}}});

    struct Case {
        std::string path;
        std::optional<std::uint64_t> total;
        bool resumable;
        std::string error;  // empty: success
    } cases[] = {
        {"/plain", 5000, false, ""},
        {"/nolength", std::nullopt, false, ""},
        {"/star", std::nullopt, true, ""},
        {"/nocr", 5000, false, ""},
        {"/empty", 0, false, ""},
        {"/shifted", {}, false, "server answered with a range starting at 10"},
        {"/busy", {}, false, "HTTP 503 Service Unavailable (retry after 7 s)"},
        {"/gone", {}, false, "HTTP 410 Gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto f = first(source(c.path));
        if (!c.error.empty()) {
            ASSERT_FALSE(f.response);
            EXPECT_EQ(f.response.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(f.response) << f.response.error().message();
        EXPECT_EQ(f.response->total_size, c.total);
        EXPECT_EQ(f.response->resumable, c.resumable);
    }
    // The 416 for bytes=0- was followed by one request without Range.
    auto empty = server.requests("/empty");
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[1].header("Range"), std::nullopt);
    EXPECT_TRUE(first(source("/nolength")).body == kFile);
}

// A first partial answer whose body is not the file as it is (nothing says where its bytes belong, or
// a multipart body frames them) is never taken: the file is asked for whole, and the source asks for
// no range of that server again.
TEST_F(SourceTest, AFirstPartialAnswerThatIsNotTheFileIsAskedForWhole) {
    using Form = Route::RangeForm;
    server.route("/unlabelled", {.content = kFile, .range_form = Form::Unlabelled});
    server.route("/multipart", {.content = kFile, .range_form = Form::Multipart});
    server.route("/scripted", {.content = kFile, .script = {Reply{206, {}, "not the file"}}});
    server.route("/always", {.script = {Reply{206, {}, "abc"}, Reply{206, {}, "abc"}}});
    for (std::string path : {"/unlabelled", "/multipart", "/scripted"}) {
        SCOPED_TRACE(path);
        auto s = source(path);
        auto f = first(s);
        ASSERT_TRUE(f.response) << f.response.error().message();
        EXPECT_TRUE(f.body == kFile);
        EXPECT_EQ(f.response->total_size, 5000u);
        EXPECT_FALSE(f.response->resumable);
        auto reqs = server.requests(path);
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].header("Range"), "bytes=0-");
        EXPECT_EQ(reqs[1].header("Range"), std::nullopt);
        s->set_known(5000, *f.response);
        EXPECT_EQ(open(s, 1000, std::nullopt), "error: the server does not support resuming");
        EXPECT_EQ(server.requests(path).size(), 2u) << "no ranged request is sent to that server again";
    }
    auto f = first(source("/always"));
    ASSERT_FALSE(f.response);
    EXPECT_EQ(f.response.error().kind(), FetchError::Kind::Fatal);
    EXPECT_EQ(f.response.error().message(),
              "server answered a request for the whole file with only a part of it");
}

// One ranged answer that is not the range asked for is retried; a second one from the same server means
// its ranges cannot be trusted, and the source goes on as with a server that refuses ranges.
TEST_F(SourceTest, ASecondWrongRangeMeansTheServersRangesAreNotTrusted) {
    using Form = Route::RangeForm;
    server.route("/early", {.content = kFile, .etag = "\"v1\"", .range_shift = -1000});
    server.route("/unlabelled", {.content = kFile, .etag = "\"v1\"", .range_form = Form::Unlabelled});
    server.route("/multipart", {.content = kFile, .etag = "\"v1\"", .range_form = Form::Multipart});
    struct Case {
        std::string path;
        std::string first_error;
    } cases[] = {
        {"/early", "server sent bytes from 1000 instead of 2000"},
        {"/unlabelled", "206 response without Content-Range"},
        {"/multipart", "server sent several ranges (multipart/byteranges) instead of one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = known(c.path, 5000, "\"v1\"", std::nullopt);
        EXPECT_EQ(kind(s, 2000, 2999), FetchError::Kind::Transient);
        EXPECT_EQ(open(s, 2000, 2999), "error: the server does not support resuming");
        EXPECT_EQ(kind(s, 3000, std::nullopt), FetchError::Kind::NoResume);
        EXPECT_EQ(server.requests(c.path).size(), 2u) << "no ranged request is sent to that server again";
        // The next run's first request asks for the whole file, which it takes as not resumable.
        auto f = first(s);
        ASSERT_TRUE(f.response) << f.response.error().message();
        EXPECT_TRUE(f.body == kFile);
        EXPECT_FALSE(f.response->resumable);
        EXPECT_EQ(server.requests(c.path).back().header("Range"), std::nullopt);
    }
    // The first error's text names what was wrong.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(open(known(c.path, 5000, "\"v1\"", std::nullopt), 2000, 2999), "error: " + c.first_error);
    }
    // An answer to the first request that starts elsewhere is retried once, then the file is asked whole.
    server.route("/late", {.content = kFile, .range_shift = 10});
    auto s = source("/late");
    EXPECT_EQ(first(s).response.error().message(), "server answered with a range starting at 10");
    auto f = first(s);
    ASSERT_TRUE(f.response) << f.response.error().message();
    EXPECT_TRUE(f.body == kFile);
    EXPECT_FALSE(f.response->resumable);
}

TEST_F(SourceTest, RangedAnswersThatAreAccepted) {
    server.route("/f", {.content = kFile, .etag = "\"v1\"", .last_modified = kDate});
    auto s = known("/f", 5000, "\"v1\"", kDate);
    EXPECT_TRUE(open(s, 1000, 1999) == kFile.substr(1000, 1000));
    EXPECT_TRUE(open(s, 4000, std::nullopt) == kFile.substr(4000));
    auto req = server.requests("/f")[0];
    EXPECT_EQ(req.header("Range"), "bytes=1000-1999");
    EXPECT_EQ(req.header("If-Range"), "\"v1\"");
    EXPECT_EQ(server.requests("/f")[1].header("Range"), "bytes=4000-");

    // A weak entity tag is no validator for a range: the date is sent instead.
    auto weak = known("/f", 5000, "W/\"v1\"", kDate);
    EXPECT_TRUE(open(weak, 0, 99) == kFile.substr(0, 100));
    EXPECT_EQ(server.requests("/f")[2].header("If-Range"), kDate);
}

TEST_F(SourceTest, RangedAnswersThatAreRefused) {
    server.route("/shift", {.content = kFile, .etag = "\"v1\"", .range_shift = -1000});
    server.route("/nocr", {.script = {Reply{206, {}, "abc"}}});
    server.route("/bigger", {.content = tests::pattern(6000), .etag = "\"v1\""});
    server.route("/past", {.content = kFile, .etag = "\"v1\""});
    server.route("/busy", {.script = {Reply{503, {}, ""}, Reply{429, {{"Retry-After", "0"}}, ""}}});
    server.route("/missing", {.script = {Reply{404, {}, ""}}});

    struct Case {
        std::string path;
        std::uint64_t from;
        std::optional<std::uint64_t> to;
        std::string error;
    } cases[] = {
        {"/shift", 1000, 1999, "server sent bytes from 0 instead of 1000"},
        {"/nocr", 1000, std::nullopt, "206 response without Content-Range"},
        {"/bigger", 1000, std::nullopt, "the file size changed on the server (5000 → 6000 bytes)"},
        {"/past", 5000, std::nullopt, "range already complete"},
        {"/past", 6000, std::nullopt, "range already complete"},
        {"/busy", 10, std::nullopt, "HTTP 503 Service Unavailable"},
        {"/busy", 10, std::nullopt, "HTTP 429 Too Many Requests (retry after 1 s)"},
        {"/missing", 10, std::nullopt, "HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.from));
        EXPECT_EQ(open(known(c.path, 5000, "\"v1\"", std::nullopt), c.from, c.to), "error: " + c.error);
    }
    // A file that got smaller is not a finished range.
    server.route("/smaller", {.content = kFile.substr(0, 3000), .etag = "\"v1\""});
    auto s = known("/smaller", 5000, "\"v1\"", std::nullopt);
    EXPECT_EQ(open(s, 4000, std::nullopt),
              "error: the server says the requested range does not exist (file got smaller?)");
    EXPECT_EQ(kind(s, 4000, std::nullopt), FetchError::Kind::Changed);
}

TEST_F(SourceTest, WholeFileAnswersToRangedRequests) {
    server.route("/norange", {.content = kFile, .etag = "\"v1\"", .last_modified = kDate, .ranges = false});
    server.route("/norange-bare", {.content = kFile, .ranges = false});
    // Range servers whose file changed: the stale If-Range gets the whole new file.
    server.route("/grown", {.content = tests::pattern(6000), .etag = "\"v2\""});
    server.route(
        "/grown-noaccept",
        {.content = tests::pattern(6000), .etag = "\"v2\"", .ranges = false, .accept_ranges_header = false});
    server.route("/touched", {.content = kFile, .last_modified = kLaterDate});
    server.route("/retagged", {.content = kFile, .etag = "\"v2\"", .ranges = false});

    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> etag, last_modified;  // what the source knows
        std::uint64_t from;
        std::optional<std::uint64_t> to;
        std::string outcome;  // "body" or the error text
    } cases[] = {
        {"no validator known", "/norange-bare", {}, {}, 1000, {}, "the server does not support resuming"},
        {"same file, ranges ignored",
         "/norange",
         "\"v1\"",
         kDate,
         1000,
         {},
         "the server does not support resuming"},
        {"other size, server takes ranges",
         "/grown",
         "\"v1\"",
         {},
         1000,
         {},
         "the file was modified on the server"},
        {"other size, server says nothing",
         "/grown-noaccept",
         "\"v1\"",
         {},
         1000,
         {},
         "the server sent the whole file instead of the missing part"},
        {"same size, newer date", "/touched", {}, kDate, 1000, {}, "the file was modified on the server"},
        {"whole file asked, same file", "/norange", "\"v1\"", kDate, 0, 4999, "body"},
        {"whole file asked open-ended, same file", "/norange", "\"v1\"", {}, 0, {}, "body"},
        {"whole file asked, file grew",
         "/grown",
         "\"v1\"",
         {},
         0,
         {},
         "the file size changed on the server (5000 → 6000 bytes)"},
        {"whole file asked, other version of same size",
         "/retagged",
         "\"v1\"",
         {},
         0,
         4999,
         "the file was modified on the server"},
        {"part of the file from 0", "/norange-bare", {}, {}, 0, 999, "the server does not support resuming"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = open(known(c.path, 5000, c.etag, c.last_modified), c.from, c.to);
        if (c.outcome == "body")
            EXPECT_TRUE(got == kFile) << got.substr(0, 80);
        else
            EXPECT_EQ(got, "error: " + c.outcome);
    }
}

TEST_F(SourceTest, PartialAnswerOfAnotherVersionIsAChange) {
    // Servers that ignore If-Range and answer the range from a newer file of the same size.
    std::string other(kFile.rbegin(), kFile.rend());
    server.route("/retag",
                 {.versions = {{kFile, "\"v1\"", kDate}, {other, "\"v2\"", kDate}}, .if_range = false});
    server.route("/redate", {.versions = {{kFile, {}, kDate}, {other, {}, kLaterDate}}, .if_range = false});
    server.route("/bare", {.content = kFile, .if_range = false});
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> etag, last_modified;  // what the source knows
        std::string outcome;                             // "body" or the error text
    } cases[] = {
        {"other entity tag", "/retag", "\"v1\"", kDate, "the file was modified on the server"},
        {"other date, the date was the validator",
         "/redate",
         {},
         kDate,
         "the file was modified on the server"},
        {"no validator in the answer", "/bare", "\"v1\"", kDate, "body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = known(c.path, 5000, c.etag, c.last_modified);
        EXPECT_TRUE(first(s).response);  // the first file answer serves the first version
        auto got = open(s, 1000, std::nullopt);
        if (c.outcome == "body") {
            EXPECT_TRUE(got == kFile.substr(1000)) << got.substr(0, 80);
        } else {
            EXPECT_EQ(got, "error: " + c.outcome);
            EXPECT_EQ(kind(s, 1000, std::nullopt), FetchError::Kind::Changed);
        }
    }
}

TEST_F(SourceTest, RedirectedAddressFallsBackToTheOwnAddressOnce) {
    server.route("/own", {.content = kFile, .etag = "\"v1\""});
    server.route("/moved", {.script = {Reply{404, {}, ""}, Reply{403, {}, ""}}});
    auto s = source("/own");
    FirstResponse fr;
    fr.etag = "\"v1\"";
    fr.final_url = server.url("/moved");
    s->set_known(5000, fr);

    EXPECT_EQ(open(s, 100, 199),
              "error: HTTP 404 Not Found on the redirected address, trying the original one");
    EXPECT_TRUE(open(s, 100, 199) == kFile.substr(100, 100));
    EXPECT_EQ(server.requests("/moved").size(), 1u);

    // Once back on the own address, its failures are final.
    server.route("/own", {.script = {Reply{410, {}, ""}}});
    EXPECT_EQ(open(s, 100, 199), "error: HTTP 410 Gone");

    // The fallback happens once per source.
    auto t = source("/own");
    server.route("/moved2", {.script = {Reply{404, {}, ""}, Reply{404, {}, ""}}});
    fr.final_url = server.url("/moved2");
    t->set_known(5000, fr);
    EXPECT_EQ(open(t, 0, 9), "error: HTTP 404 Not Found on the redirected address, trying the original one");
    t->set_known(5000, fr);  // moved back to the redirected address
    EXPECT_EQ(open(t, 0, 9), "error: HTTP 404 Not Found");
}

TEST_F(SourceTest, PostDataGoesOnlyToTheOwnAddress) {
    server.route("/form", {.content = kFile, .etag = "\"v1\""});
    server.route("/elsewhere", {.content = kFile, .etag = "\"v1\""});
    auto a = args("/form");
    a.post_data = "q=1&r=2";
    auto s = source(std::move(a));
    auto f = first(s);
    ASSERT_TRUE(f.response);
    auto post = server.requests("/form")[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, "q=1&r=2");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");

    f.response->final_url = server.url("/elsewhere");
    s->set_known(5000, *f.response);
    EXPECT_TRUE(open(s, 0, 9) == kFile.substr(0, 10));
    auto ranged = server.requests("/elsewhere")[0];
    EXPECT_EQ(ranged.method, "GET");
    EXPECT_EQ(ranged.body, "");
}

// ---------------------------------------------------------------------------------------------
// Logins

TEST_F(SourceTest, LoginsAreSentOnlyWhenAskedAndThenAtOnce) {
    struct Case {
        const char* what;
        Login login;
        bool post;
    } cases[] = {
        {"basic", {.scheme = Login::Scheme::Basic}, false},
        {"digest md5", {.scheme = Login::Scheme::Digest}, false},
        {"digest sha-256", {.scheme = Login::Scheme::Digest, .algorithm = "SHA-256"}, false},
        {"digest md5-sess",
         {.scheme = Login::Scheme::Digest, .algorithm = "MD5-sess", .opaque = "opq"},
         false},
        {"digest sha-256-sess", {.scheme = Login::Scheme::Digest, .algorithm = "SHA-256-sess"}, false},
        {"digest without qop", {.scheme = Login::Scheme::Digest, .qop = std::nullopt}, false},
        {"digest auth-int over post", {.scheme = Login::Scheme::Digest, .qop = "auth-int"}, true},
    };
    int n = 0;
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/login" + std::to_string(n++);
        c.login.user = "Mufasa";
        c.login.password = "Circle of Life";
        server.route(path, {.content = kFile, .etag = "\"v1\"", .login = c.login});
        auto a = args(path);
        a.user = "Mufasa";
        a.password = "Circle of Life";
        if (c.post) a.post_data = "field=value";
        auto s = source(std::move(a));
        auto f = first(s);
        ASSERT_TRUE(f.response) << f.response.error().message();
        EXPECT_TRUE(f.body == kFile);
        auto reqs = server.requests(path);
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
        EXPECT_TRUE(reqs[1].header("Authorization"));
        if (c.post) {
            EXPECT_EQ(reqs[1].body, "field=value");
        }

        // Later requests of the download carry the login at once.
        s->set_known(5000, *f.response);
        EXPECT_TRUE(open(s, 10, 19) == kFile.substr(10, 10));
        EXPECT_EQ(server.requests(path).size(), 3u);
    }
}

TEST_F(SourceTest, LoginFailures) {
    server.route("/basic", {.content = kFile, .login = Login{.user = "u", .password = "right"}});
    server.route("/digest",
                 {.content = kFile,
                  .login = Login{.scheme = Login::Scheme::Digest, .user = "u", .password = "right"}});
    server.route(
        "/rotating",
        {.content = kFile,
         .login =
             Login{.scheme = Login::Scheme::Digest, .user = "u", .password = "right", .rotate_nonce = true}});
    const std::string rejected = "HTTP 401: the server rejected the user name or password";
    struct Case {
        std::string path;
        std::optional<std::string> user;
        std::string error;
        std::size_t requests;
    } cases[] = {
        {"/basic", std::nullopt,
         "HTTP 401: this download needs a login (add one in Properties or Options → Site Logins)", 1},
        {"/basic", "u", rejected, 2},
        {"/digest", "u", rejected, 2},
        // A new nonce each time: at most two attempts with the login follow the first request.
        {"/rotating", "u", rejected, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto before = server.requests(c.path).size();
        auto a = args(c.path);
        a.user = c.user;
        a.password = "wrong";
        auto f = first(source(std::move(a)));
        ASSERT_FALSE(f.response);
        EXPECT_EQ(f.response.error().message(), c.error);
        EXPECT_EQ(f.response.error().kind(), FetchError::Kind::Fatal);  // never retried
        EXPECT_EQ(server.requests(c.path).size() - before, c.requests);
    }
}

TEST_F(SourceTest, CredentialsAndCookiesNeverLeaveTheDownloadsHost) {
    // The download's host redirects to another name; that host asks for a login.
    server.route("/start", {.redirect = {{302, server.url("/protected", "localhost")}}});
    server.route("/protected", {.content = kFile, .login = Login{.user = "u", .password = "p"}});
    auto a = args("/start");
    a.user = "u";
    a.password = "p";
    a.cookies = "session=abc";
    a.headers.set("Authorization", "Bearer token");
    auto f = first(source(std::move(a)));
    ASSERT_FALSE(f.response);
    EXPECT_EQ(f.response.error().message(),
              "HTTP 401: this download needs a login (add one in Properties or Options → Site Logins)");
    auto start = server.requests("/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].header("Cookie"), "session=abc");
    EXPECT_EQ(start[0].header("Authorization"), "Bearer token");  // the user's own header, on the own host
    for (const auto& r : server.requests("/protected")) {
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
        EXPECT_EQ(r.header("Cookie"), std::nullopt);
    }

    // Ranged requests to a redirected address on another host go without them too.
    server.route("/file", {.content = kFile, .etag = "\"v1\""});
    auto b = args("/file");
    b.cookies = "session=abc";
    b.headers.set("Authorization", "Bearer token");
    b.headers.set("Proxy-Authorization", "Basic eA==");
    auto s = source(std::move(b));
    FirstResponse fr;
    fr.etag = "\"v1\"";
    fr.final_url = server.url("/file", "localhost");
    s->set_known(5000, fr);
    EXPECT_TRUE(open(s, 0, 9) == kFile.substr(0, 10));
    auto ranged = server.requests("/file").back();
    EXPECT_EQ(ranged.header("Host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(ranged.header("Cookie"), std::nullopt);
    EXPECT_EQ(ranged.header("Authorization"), std::nullopt);
    EXPECT_EQ(ranged.header("Proxy-Authorization"), std::nullopt);
}

namespace {
// The headers that arrived, Host left out (it names the listener asked).
testservers::Headers arrived(const testservers::RecordedRequest& r) {
    auto h = r.headers;
    std::erase_if(h, [](const auto& f) { return http::iequals(f.first, "Host"); });
    return h;
}
}  // namespace

TEST_F(SourceTest, AnAddsOwnHeadersAndItsPageStayWithTheirOrigin) {
    // A capture's request headers and its page's whole address, as the engine, the probe and jorv-get
    // build them; the download moves to another port, then to another host name.
    FaultServer other;
    const std::string page = server.url("/page?token=s3cret");
    server.route("/port", {.redirect = {{302, other.url("/landing")}}});
    server.route("/host", {.redirect = {{302, server.url("/landing", "localhost")}}});
    server.route("/landing", {.content = kFile});
    other.route("/landing", {.content = kFile});
    for (std::string path : {"/port", "/host"}) {
        auto a = args(path);
        a.headers = http::base_headers("jorv-test", page, {{"X-Api-Key", "k"}, {"X-CSRF-Token", "t"}});
        a.cookies = "session=1";
        auto f = first(source(std::move(a)));
        ASSERT_TRUE(f.response) << f.response.error().message();
        EXPECT_EQ(server.requests(path).at(0).header("X-Api-Key"), "k");
        EXPECT_EQ(server.requests(path).at(0).header("Referer"), page);
    }
    auto origin_only = server.url("/");
    testservers::Headers expected = {{"User-Agent", "jorv-test"},     {"Accept", "*/*"},
                                     {"Accept-Encoding", "identity"}, {"Accept-Language", "en-US,en;q=0.9"},
                                     {"Referer", origin_only},        {"Range", "bytes=0-"}};
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(arrived(other.requests()[0]), expected);
    auto landed = server.requests("/landing");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].header("Host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(arrived(landed[0]), expected);
}

TEST(ArgsForAddress, TheLoginMovesOutOfTheAddress) {
    struct Case {
        std::string address;
        std::string url;
        std::optional<std::string> user;
        std::optional<std::string> password;
    };
    std::vector<Case> cases{
        {"http://example.test/f.bin", "http://example.test/f.bin", std::nullopt, std::nullopt},
        {"http://ann:s%20cret@example.test/f.bin?q=1", "http://example.test/f.bin?q=1", "ann", "s cret"},
        {"https://ann@example.test:8443/f", "https://example.test:8443/f", "ann", std::nullopt},
        {"http://ann:@example.test/", "http://example.test/", "ann", std::nullopt},
        // A password without a user name is no login, but it never stays in the address either.
        {"http://:pw@example.test/", "http://example.test/", std::nullopt, std::nullopt},
        {"not an address", "not an address", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = http_source::args_for_address(c.address);
        EXPECT_EQ(a.url, c.url) << c.address;
        EXPECT_EQ(a.user, c.user) << c.address;
        EXPECT_EQ(a.password, c.password) << c.address;
    }
}

TEST(ArgsForRequest, TheSourceGetsAllARequestCarries) {
    // Cookies go by the cookies alone: base_headers leaves out a Cookie line among the extra headers.
    RequestContext request{.referer = "http://127.0.0.1/page",
                           .cookies = "sid=1",
                           .headers = HeaderMap{{"X-Api-Key", "k"}, {"Cookie", "other=2"}},
                           .post_data = "q=1",
                           .user = "ann",
                           .password = "pw"};
    struct Case {
        std::optional<std::string> agent;
        std::string sent;
    };
    const Case cases[] = {{std::nullopt, "Default/1"}, {"", "Default/1"}, {"Own/2", "Own/2"}};
    for (const auto& c : cases) {
        request.user_agent = c.agent;
        auto a = http_source::args_for(request, "http://ann:pw@127.0.0.1:9/f.bin", "Default/1");
        EXPECT_EQ(a.url, "http://127.0.0.1:9/f.bin");
        std::vector<http::HeaderMap::Item> expected = {{"User-Agent", c.sent},
                                                       {"Accept", "*/*"},
                                                       {"Accept-Encoding", "identity"},
                                                       {"Accept-Language", "en-US,en;q=0.9"},
                                                       {"Referer", "http://127.0.0.1/page"},
                                                       {"X-Api-Key", "k"}};
        EXPECT_EQ(a.headers.items(), expected) << c.sent;
        EXPECT_EQ(a.cookies, "sid=1");
        EXPECT_EQ(a.post_data, "q=1");
        EXPECT_EQ(a.user, "ann");
        EXPECT_EQ(a.password, "pw");
    }
}

TEST(AddCredentials, ACookieAndALoginBecomeHeadersOfTheirOwnOrigin) {
    struct Case {
        RequestContext request;
        std::vector<http::HeaderMap::Item> written;
    };
    const Case cases[] = {
        {{}, {}},
        {{.cookies = "sid=\xc3\xa9t\x01"}, {{"Cookie", "sid=_t_"}}},
        {{.cookies = "  "}, {}},
        {{.user = "ann", .password = "pw"}, {{"Authorization", "Basic YW5uOnB3"}}},
        {{.user = "ann"}, {{"Authorization", "Basic YW5uOg=="}}},
        {{.password = "pw"}, {}},
    };
    auto owner = http::parse_address("http://127.0.0.1:9/f");
    auto away = http::parse_address("http://127.0.0.1:10/f");
    ASSERT_TRUE(owner && away);
    for (const auto& c : cases) {
        http::HeaderMap headers;
        http::add_credentials(headers, c.request);
        EXPECT_EQ(headers.items(), c.written)
            << c.request.cookies.value_or("-") << c.request.user.value_or("-");
        EXPECT_TRUE(http::headers_for(headers, *owner, *away).empty());
    }
}
