// HTTP/1.1 framing: response heads, body delimiting and the chunked decoder fed in every split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/http1.hpp"

using namespace jorv::core;

TEST(Http1, RequestHead) {
    EXPECT_EQ(http1::request_head("GET", "ftp://h/f", {{"Host", "h"}, {"Range", "bytes=5-"}}),
              "GET ftp://h/f HTTP/1.1\r\nHost: h\r\nRange: bytes=5-\r\n\r\n");
    // A field that would start a line or a field of its own is left out, whole.
    for (const http1::Fields::value_type& bad : http1::Fields{{"Referer", "http://a/\r\nCookie: x=1"},
                                                              {"Referer", "http://a/\nCookie: x=1"},
                                                              {"Referer", "http://a/\rCookie: x=1"},
                                                              {"Referer", std::string("a\0b", 3)},
                                                              {"Cookie: x", "1"},
                                                              {"X\r\nCookie", "1"},
                                                              {"", "1"}})
        EXPECT_EQ(http1::request_head("GET", "/", {{"Host", "h"}, bad, {"Accept", "*/*"}}),
                  "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n")
            << ::testing::PrintToString(bad);
    // A request line that would say more than its method and target is not written at all.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/a\r\nX-Injected: 1"},
                                                          {"GET", "/a\nb"},
                                                          {"GET", "/a b"},
                                                          {"GET", std::string("/a\0b", 4)},
                                                          {"GET", ""},
                                                          {"G T", "/"},
                                                          {"GET\r\n", "/"},
                                                          {"", "/"}})
        EXPECT_EQ(http1::request_head(method, target, {{"Host", "h"}}), std::nullopt)
            << ::testing::PrintToString(method + " " + target);
}

// The head every answer of the program's own servers starts with, read back by the one answer reader.
TEST(Http1, ResponseHeadsAsTheLoopbackServersWriteThem) {
    EXPECT_EQ(http1::response_head(206, {{"Content-Length", "5"}, {"Content-Range", "bytes 0-4/9"}}),
              "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\nContent-Range: bytes 0-4/9\r\n\r\n");
    EXPECT_EQ(http1::response_head(599, {}), "HTTP/1.1 599 Error\r\n\r\n");
    // A download's own type is its server's text: one that would start a field of its own is left out.
    auto head = http1::response_head(
        200, {{"Content-Type", "text/html\r\nSet-Cookie: x=1"}, {"Connection", "close"}});
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    auto read = http1::parse_response_head(head);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->field("connection"), "close");
}

// The reader the program's own servers share: the player's server and the test bridge.
TEST(Http1, RequestHeadsAsTheLoopbackServersReadThem) {
    struct Case {
        std::string text;
        std::string method, target, version;
        http1::Fields fields;
    };
    const std::vector<Case> cases{
        {"GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\nRANGE:\tbytes=5- \r\n\r\n",
         "GET",
         "/a/b?x=1",
         "HTTP/1.1",
         {{"host", "h"}, {"range", "bytes=5-"}}},
        // A line without a colon is skipped; nothing after the blank line is a field.
        {"HEAD / HTTP/1.0\r\nnonsense\r\nConnection: close\r\n\r\nBody: no\r\n",
         "HEAD",
         "/",
         "HTTP/1.0",
         {{"connection", "close"}}},
        // The target runs to the last space; with one space there is no version, with none no target.
        {"GET /a b HTTP/1.1\r\n\r\n", "GET", "/a b", "HTTP/1.1", {}},
        {"GET /only\r\nX: 1\r\n\r\n", "GET", "/only", "", {{"x", "1"}}},
        {"NOISE\r\n\r\n", "NOISE", "", "", {}},
        {"", "", "", "", {}},
    };
    for (const auto& c : cases) {
        auto head = http1::parse_request_head(c.text);
        EXPECT_EQ(head.method, c.method) << c.text;
        EXPECT_EQ(head.target, c.target) << c.text;
        EXPECT_EQ(head.version, c.version) << c.text;
        EXPECT_EQ(head.fields, c.fields) << c.text;
    }
    auto head = http1::parse_request_head("GET / HTTP/1.1\r\nRange: bytes=1-\r\nRange: bytes=2-\r\n\r\n");
    EXPECT_EQ(head.field("range"), "bytes=1-");  // the first of two
    EXPECT_FALSE(head.field("Range"));           // names are looked up lower-cased
    EXPECT_FALSE(head.malformed);
}

// White space in or after a field's name and folded lines mark the head for a 400; white space around
// a value does not.
TEST(Http1, MalformedRequestFieldLines) {
    const std::pair<std::string, bool> cases[] = {
        {"X-A : 1", true},
        {"X-A\t: 1", true},
        {"X A: 1", true},
        {"X-A: 1\r\n 2", true},
        {"X-A: 1\r\n\t2", true},
        {" X-A: 1", true},
        {"X-A:\t1 ", false},
        {"X-A:1", false},
        {"nonsense", false},
        // A line break that ends no line, or a NUL, inside a value.
        {"X-A: 1\n2", true},
        {"X-A: 1\r2", true},
        {"X-A: 1" + std::string(1, '\0') + "2", true},
    };
    for (const auto& [lines, malformed] : cases) {
        auto head = http1::parse_request_head("GET / HTTP/1.1\r\n" + lines + "\r\nHost: h\r\n\r\n");
        EXPECT_EQ(head.malformed, malformed) << lines;
        EXPECT_EQ(head.field("host"), "h") << lines;
    }
}

TEST(Http1, ResponseHeads) {
    std::string text =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10 \r\nX-Long: a\r\n  "
        "b\r\ncontent-length:5\r\n\r\nBODY";
    auto end = http1::head_end(text);
    ASSERT_TRUE(end);
    EXPECT_EQ(text.substr(*end), "BODY");
    auto head = http1::parse_response_head(text.substr(0, *end));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->reason, "Partial Content");
    EXPECT_EQ(head->field("content-range"), "bytes 5-9/10");
    EXPECT_EQ(head->field("X-LONG"), "a b");
    EXPECT_EQ(head->field("Missing"), std::nullopt);
    EXPECT_EQ(http1::body_framing(*head)->kind, http1::Framing::Kind::Length);
    EXPECT_EQ(http1::body_framing(*head)->length, 5u);

    EXPECT_FALSE(http1::head_end("HTTP/1.1 200 OK\r\nA: b\r\n"));
    EXPECT_EQ(http1::head_end("HTTP/1.0 200 OK\n\nx"), 17u);

    for (const char* bad : {"HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", "HTTP/1.1 200 OK\r\nBad name: x\r\n\r\n",
                            "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nX-A: 1\rSet-Cookie: a=b\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nX-A: 1\r\n \r2\r\n\r\n"}) {
        EXPECT_FALSE(http1::parse_response_head(bad)) << bad;
    }
    auto nul = http1::parse_response_head("HTTP/1.1 200 OK\r\nX-A: 1" + std::string(1, '\0') + "2\r\n\r\n");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), http1::Fault::Field);
}

TEST(Http1, BodyFraming) {
    using K = http1::Framing::Kind;
    struct Case {
        std::string head;
        std::optional<K> kind;  // none: an error
        std::uint64_t length = 0;
    };
    for (const Case& c : std::vector<Case>{
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", K::Chunked},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: ,chunked\r\n\r\n", K::Chunked},
             // Codings other than one final chunked would be saved still coded.
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n",
              std::nullopt},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
              std::nullopt},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", std::nullopt},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", std::nullopt},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", std::nullopt},
             {"HTTP/1.1 200 OK\r\nContent-Length: 7, 7\r\n\r\n", K::Length, 7},
             {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\n", std::nullopt},
             {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt},
             {"HTTP/1.1 200 OK\r\n\r\n", K::UntilClose},
             {"HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", K::None},
             {"HTTP/1.1 304 Not Modified\r\n\r\n", K::None},
         }) {
        auto head = http1::parse_response_head(c.head);
        ASSERT_TRUE(head) << c.head;
        auto f = http1::body_framing(*head);
        ASSERT_EQ(f.has_value(), c.kind.has_value()) << c.head;
        if (!f) continue;
        EXPECT_EQ(f->kind, *c.kind) << c.head;
        EXPECT_EQ(f->length, c.length) << c.head;
    }
}

namespace {

// Feeds `wire` in pieces of `step` bytes; the payload, or "error: ..." .
std::string decode(std::string_view wire, std::size_t step, bool* done) {
    http1::ChunkDecoder d;
    std::string buffer, out;
    std::size_t pos = 0;
    for (;;) {
        auto s = d.next(buffer);
        if (!s) return "error: " + s.error();
        if (s->consumed > 0) {
            out.append(s->data);
            buffer.erase(0, s->consumed);
            continue;
        }
        if (d.done() || pos >= wire.size()) break;
        buffer.append(wire.substr(pos, step));
        pos += step;
    }
    *done = d.done();
    return out;
}

}  // namespace

TEST(Http1, ChunkDecoderInEverySplit) {
    std::string wire =
        "5;ext=1\r\nhello\r\n1A\r\n" + std::string(26, 'z') + "\r\n0\r\nTrailer: x\r\n\r\nNEXT";
    for (std::size_t step = 1; step <= wire.size(); ++step) {
        bool done = false;
        EXPECT_EQ(decode(wire, step, &done), "hello" + std::string(26, 'z')) << step;
        EXPECT_TRUE(done) << step;
    }
    bool done = false;
    EXPECT_EQ(decode("5\r\nhelloXX", 100, &done), "error: malformed chunk end");
    EXPECT_EQ(decode("zz\r\n", 100, &done), "error: malformed chunk size");
    EXPECT_EQ(decode(std::string(5000, '1'), 100, &done), "error: chunk line too long");
    EXPECT_EQ(decode("5\r\nhel", 100, &done), "hel");
    EXPECT_FALSE(done);
}

TEST(Http1, ChunkedPayloadIsCompleteAtTheZeroChunk) {
    // A peer that closes after the last chunk has sent the whole payload; one that closes inside a chunk
    // or before the zero-size chunk has not.
    const struct {
        std::string wire;
        bool complete;
        bool done;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", true, true},
        {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n", true, false},
        {"5\r\nhello\r\n0\r\n", true, false},
        {"5\r\nhello\r\n", false, false},
        {"5\r\nhel", false, false},
    };
    for (const auto& c : cases) {
        http1::ChunkDecoder d;
        std::string_view in = c.wire;
        for (;;) {
            auto step = d.next(in);
            ASSERT_TRUE(step) << c.wire;
            if (step->consumed == 0) break;
            in.remove_prefix(step->consumed);
        }
        EXPECT_EQ(d.complete(), c.complete) << c.wire;
        EXPECT_EQ(d.done(), c.done) << c.wire;
    }
}
