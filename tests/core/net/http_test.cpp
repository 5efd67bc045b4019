// The pure parts of the HTTP module: headers, answer metadata, status texts, Content-Range, the login
// exchange (with RFC 7616's example values), the strict redirect rule and the error mapping.
#include "core/net/http.hpp"
#include "core/net/http_source.hpp"
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "common/log.hpp"

using namespace jorv::core;
using namespace jorv::core::http;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Extras pass through a filter, and the survivors are merged by name ignoring case. Range,
// SEC-Fetch-Mode, Cookie, :authority and Accept-Encoding are refused by name, "Bad Name" because a
// space cannot stand in a header name, and X-Ctl because a line feed in a value could start a new
// header line. A tab is a legal value character, so X-Tab stays.
TEST(BaseHeaders, FixedHeadersThenFilteredExtras) {
    auto h = base_headers("Agent/1", std::string("https://ref.example/"),
                          {{"Range", "bytes=0-1"},
                           {"X-Note", "abc"},
                           {"SEC-Fetch-Mode", "cors"},
                           {"Cookie", "a=1"},
                           {":authority", "x"},
                           {"Accept-Encoding", "gzip"},
                           {"Bad Name", "v"},
                           {"X-Ctl", "a\nb"},
                           {"X-Tab", "a\tb"},
                           {"accept-language", "de"}});
    // The comparison covers order as well as content. The lower-case accept-language extra changes
    // the value of the built-in entry but keeps its place and its spelling, while extras with new
    // names go to the end in the order given.
    Pairs expected{{"User-Agent", "Agent/1"},
                   {"Accept", "*/*"},
                   {"Accept-Encoding", "identity"},
                   {"Accept-Language", "de"},
                   {"Referer", "https://ref.example/"},
                   {"X-Note", "abc"},
                   {"X-Tab", "a\tb"}};
    EXPECT_EQ(h.items(), expected);
}

TEST(BaseHeaders, UserAgentRules) {
    // An empty user agent is a valid choice and still sends the header with an empty value. It
    // differs from an unusable one, which leaves the header out.
    EXPECT_EQ(*base_headers("", std::nullopt, {}).get("User-Agent"), "");
    // A value with a line break is dropped whole instead of being cut or cleaned, so the "X: y"
    // part cannot reach the wire as a header of its own.
    EXPECT_FALSE(base_headers("bad\r\nX: y", std::nullopt, {}).contains("User-Agent"));
    // An extra wins over the agent passed as the first argument, even when its name is written in
    // another case.
    EXPECT_EQ(*base_headers("given", std::nullopt, {{"user-agent", "extra"}}).get("User-Agent"), "extra");
    // For the referer, empty and unusable both mean no header, unlike the user agent, where empty
    // is kept.
    EXPECT_FALSE(base_headers("a", std::string(""), {}).contains("Referer"));
    EXPECT_FALSE(base_headers("a", std::string("x\ny"), {}).contains("Referer"));
}

// Characters that cannot travel in the header each become one underscore, counted per UTF-8
// character and not per byte: the two-byte sequence and the four-byte one both give a single "_".
// Outer spaces are trimmed and a value with nothing left is absent. A tab is replaced, not
// trimmed, so " \t " ends as "_" and not as nothing.
TEST(CookieValue, Cases) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"a=1; b=\xC3\xBC", "a=1; b=_"},  // one character, one underscore
        {"   ", std::nullopt},           {"", std::nullopt}, {" \t ", "_"}, {"a\nb", "a_b"},
        {"x=\xF0\x9F\x98\x80!", "x=_!"},
    };
    for (const auto& c : cases) EXPECT_EQ(cookie_value(c.in), c.out) << c.in;
}

// The reason phrase is added just for codes that have one. 599 has none and 1000 is outside the
// three-digit range, yet both still give a readable text with no trailing space.
TEST(StatusText, RegisteredAndUnregistered) {
    EXPECT_EQ(status_text(200), "HTTP 200 OK");
    EXPECT_EQ(status_text(404), "HTTP 404 Not Found");
    EXPECT_EQ(status_text(416), "HTTP 416 Range Not Satisfiable");
    EXPECT_EQ(status_text(599), "HTTP 599");
    EXPECT_EQ(status_text(1000), "HTTP 1000");
}

// The parser is lenient about the unit (followed by a space, by "=", or left out), about blanks
// and about one plus sign per number. It is strict about the rest: both ends and a total part must
// be there, and another unit is refused.
TEST(ContentRange, Parsing) {
    using CR = ContentRange;
    struct Case {
        std::string in;
        std::optional<CR> out;
    } cases[] = {
        {"bytes 0-499/1234", CR{0, 499, 1234}},
        {"bytes=0-499/1234", CR{0, 499, 1234}},
        {"0-499/1234", CR{0, 499, 1234}},
        {"bytes 0-499/*", CR{0, 499, std::nullopt}},
        {"  bytes   7 - 7 / 8  ", CR{7, 7, 8}},
        {"bytes +1-+2/+3", CR{1, 2, 3}},
        {"bytes */1234", std::nullopt},
        {"bytes 5-/10", std::nullopt},
        {"bytes 0-499", std::nullopt},
        {"items 0-1/2", std::nullopt},
        {"bytes 0-1/18446744073709551616", std::nullopt},
        {"bytes 0-1/18446744073709551615", CR{0, 1, 18446744073709551615ull}},
        {"bytes +-1/2", std::nullopt},
        {"bytes -1-2/3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.in), c.out) << c.in;
}

namespace {
// Formats a time the way HTTP dates are written, 29 characters, so the buffer has room to spare.
// gmtime_r is used because the text claims GMT; local time would shift the waits measured in the
// Retry-After test by the zone's offset.
std::string http_date(std::time_t t) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}
}  // namespace

// Header names match in any case and values are trimmed before use. Content-Length takes a leading
// plus sign, so " +42 " gives 42, and the "Bytes" of Accept-Ranges is compared without regard to
// case.
TEST(ResponseMeta, ReadsTheHeaders) {
    auto m = ResponseMeta::from_head(206, "http://h/x",
                                     {{"content-length", " +42 "},
                                      {"Content-Range", "bytes 0-41/100"},
                                      {"Accept-Ranges", "Bytes"},
                                      {"Content-Type", " Text/HTML; Charset=UTF-8 "},
                                      {"ETag", " \"abc\" "},
                                      {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                      {"ETag", "\"second\""},
                                      {"Content-Disposition", "attachment; filename=\"na\xC3\xAFve.txt\""}});
    EXPECT_EQ(m.status, 206);
    EXPECT_EQ(m.content_length, 42u);
    EXPECT_EQ(m.content_range, (ContentRange{0, 41, 100}));
    EXPECT_TRUE(m.accept_ranges);
    // content_type keeps the server's spelling with just the outer blanks removed. mime() derives
    // from it by cutting at the semicolon and lowering the case, so comparisons belong on mime().
    EXPECT_EQ(m.content_type, "Text/HTML; Charset=UTF-8");
    EXPECT_EQ(m.mime(), "text/html");
    EXPECT_EQ(m.etag, "\"abc\"");  // the first occurrence
    EXPECT_EQ(m.last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(m.content_disposition, "attachment; filename=\"na\xC3\xAFve.txt\"");
    EXPECT_EQ(m.url, "http://h/x");

    // A value with a byte outside visible ASCII counts as absent; a file name that is not UTF-8 is read as
    // ISO 8859-1, the way header values travel, so no byte is lost before the file-name rules see it.
    auto odd = ResponseMeta::from_head(200, "",
                                       {{"Content-Length", "1\x01"},
                                        {"ETag", "\"\xC3\xA9\""},
                                        {"Content-Disposition", "attachment; filename=\"caf\xE9 a\xFF.txt\""},
                                        {"Content-Type", " ; x"}});
    // The digit before the control byte is not salvaged: reading "1" here would give a wrong
    // length, which is worse than having none.
    EXPECT_EQ(odd.content_length, std::nullopt);
    EXPECT_EQ(odd.etag, std::nullopt);
    // One invalid byte decides for the whole value. E9 and FF cannot stand here in UTF-8, so every
    // byte is taken as one character and written out again as UTF-8: E9 becomes C3 A9 and FF
    // becomes C3 BF. The valid UTF-8 name further up passes unchanged and is not encoded twice.
    EXPECT_EQ(odd.content_disposition, "attachment; filename=\"caf\xC3\xA9 a\xC3\xBF.txt\"");
    // Nothing stands before the semicolon, so there is no type to report; the result is absent and
    // not an empty string.
    EXPECT_EQ(odd.mime(), std::nullopt);
    EXPECT_FALSE(odd.accept_ranges);
}

// Retry-After comes either as a count of seconds or as a date, and both end as a wait between 0
// and 3600 seconds. Text that is neither gives no value, which callers must keep apart from a wait
// of zero.
TEST(ResponseMeta, RetryAfter) {
    auto wait = [](std::string v) {
        return ResponseMeta::from_head(503, "", {{"Retry-After", v}}).retry_after;
    };
    using std::chrono::seconds;
    EXPECT_EQ(wait("120"), seconds(120));
    // A day is cut to one hour, so a server cannot park a download for longer than that with one
    // answer.
    EXPECT_EQ(wait("86400"), seconds(3600));
    EXPECT_EQ(wait("0"), seconds(0));
    // A moment already past means the wait is over: it gives zero, not a negative count and not an
    // absent value.
    EXPECT_EQ(wait(http_date(std::time(nullptr) - 3600)), seconds(0));
    // Dates beyond the years the system clock spans are capped as a long count is, or are past.
    EXPECT_EQ(wait("Fri, 31 Dec 9999 23:59:59 GMT"), seconds(3600));
    EXPECT_EQ(wait("Mon, 01 Jan 0418 00:00:00 GMT"), seconds(0));
    auto ahead = wait(http_date(std::time(nullptr) + 600));
    ASSERT_TRUE(ahead);
    // The date holds whole seconds, and the clock moves on between building it and reading it, so
    // the result can fall slightly under 600. The tolerance of 2 absorbs both effects.
    EXPECT_NEAR(static_cast<double>(ahead->count()), 600.0, 2.0);
    EXPECT_EQ(wait("soon"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Login exchange

namespace {
// Fills the parts by hand, so the login tests do not go through parse_address. Members not set
// here, such as a port, keep their defaults.
Address address(std::string path, std::optional<std::string> query = std::nullopt) {
    Address a;
    a.scheme = "http";
    a.host = "example.org";
    a.path = std::move(path);
    a.query = std::move(query);
    return a;
}
// Puts each challenge in a header line of its own, in the order given, behind an unrelated header
// that on_challenge has to skip. The order matters to tests that offer several schemes.
Pairs challenge(std::initializer_list<std::string> values) {
    Pairs p{{"Content-Type", "text/plain"}};
    for (const auto& v : values) p.emplace_back("WWW-Authenticate", v);
    return p;
}
}  // namespace

// A Digest response is a hash over the credentials, the server's nonce, the use count, the client
// nonce, the qop, the method and the uri. header_with_cnonce takes the client nonce as an
// argument, which makes the result repeatable and comparable with published values; header() has
// to draw a random one.
TEST(Auth, Rfc7616Examples) {
    const auto uri = address("/dir/index.html");
    const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const std::string tail =
        "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";

    Auth md5("Mufasa", "Circle of Life");
    ASSERT_TRUE(md5.on_challenge(challenge({"Digest " + tail + ", algorithm=MD5"})));
    // The full text is compared, so the order of the parts and their quoting are fixed too:
    // algorithm, qop and nc go without quotes. Of the two offered qop values "auth" is taken.
    EXPECT_EQ(
        md5.header_with_cnonce("GET", uri, "", cnonce),
        "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", algorithm=MD5, "
        "response=\"8ca523f5e9506fed4657c9700eebdbec\", qop=auth, nc=00000001, "
        "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");

    // A new object starts its count at 1. The count is part of the hashed text, so an earlier
    // header under the same nonce would change the response.
    Auth sha("Mufasa", "Circle of Life");
    ASSERT_TRUE(sha.on_challenge(challenge({"Digest " + tail + ", algorithm=SHA-256"})));
    auto h = sha.header_with_cnonce("GET", uri, "", cnonce);
    ASSERT_TRUE(h);
    EXPECT_NE(h->find("response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""),
              std::string::npos)
        << *h;
    EXPECT_NE(h->find("algorithm=SHA-256,"), std::string::npos);
}

// Digest is preferred to Basic wherever it stands in the answer, and within Digest the qop "auth"
// is preferred to others wherever it stands in the list. Without "auth" the first offer is taken
// after trimming, so " token , auth-int" gives "token". A Digest challenge without a nonce, or
// with a byte outside ASCII, is passed over as if it had not been sent.
TEST(Auth, ChallengeSelection) {
    struct Case {
        const char* name;
        std::vector<std::string> values;
        bool changed;
        Auth::Scheme scheme;
        // The expected texts end in a comma on purpose: "qop=auth" alone would also be found
        // inside "qop=auth-int".
        std::optional<std::string> qop_in_header;  // what the header carries (Digest only)
    } cases[] = {
        {"basic only", {"Basic realm=\"x\""}, true, Auth::Scheme::Basic, {}},
        {"digest after basic",
         {"Basic realm=\"x\"", "Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\""},
         true,
         Auth::Scheme::Digest,
         "qop=auth,"},
        {"digest before basic",
         {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"", "Basic realm=\"x\""},
         true,
         Auth::Scheme::Digest,
         "qop=auth,"},
        {"auth-int alone",
         {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""},
         true,
         Auth::Scheme::Digest,
         "qop=auth-int,"},
        {"first offer when auth is missing",
         {"Digest nonce=n, qop=\" token , auth-int\""},
         true,
         Auth::Scheme::Digest,
         "qop=token,"},
        {"no nonce", {"Digest realm=\"r\", qop=auth"}, false, Auth::Scheme::None, {}},
        {"raw byte in value", {"Digest realm=\"r\xC3\xA9\", nonce=\"n\""}, false, Auth::Scheme::None, {}},
        {"unknown scheme", {"Bearer realm=\"x\""}, false, Auth::Scheme::None, {}},
        {"bare word digest", {"Digest"}, false, Auth::Scheme::None, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Auth a("u", "p");
        Pairs headers{{"X", "y"}};
        for (const auto& v : c.values) headers.emplace_back("www-authenticate", v);
        // The return value tells whether this answer gave new means to log in. When it is false
        // from the start, the scheme stays None and header() below has nothing to offer.
        EXPECT_EQ(a.on_challenge(headers), c.changed);
        EXPECT_EQ(a.scheme(), c.scheme);
        auto h = a.header("GET", address("/"));
        EXPECT_EQ(h.has_value(), c.scheme != Auth::Scheme::None);
        if (c.qop_in_header) {
            ASSERT_TRUE(h);
            EXPECT_NE(h->find(*c.qop_in_header), std::string::npos) << *h;
        }
    }
}

// Makes getrandom and every open fail in this process, as on a system without readable entropy.
static bool refuse_randomness() {
    // A small program run by the kernel at each system call. It first checks the architecture,
    // since call numbers differ between them, and lets all calls through on another one. The jump
    // operands count the instructions to skip, so 3, 2 and 1 all land on the last line, which
    // returns ENOSYS. Adding or removing a line in between means adjusting these numbers.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    // The length is the number of instructions, not of bytes, which is why the array's size is
    // taken here while its type still carries it.
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The order matters: an ordinary process may install a filter only after it has given up
    // gaining new privileges. Neither step can be undone, so a caller has to be a process that is
    // about to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// With qop "auth" a client nonce is required, and without a source of randomness header() must
// give up instead of using a guessable one. The child reports through its exit code: 0 when no
// header was made, 1 when one was made all the same, 2 when the filter could not be installed.
// std::_Exit leaves without running exit handlers, which would otherwise run under the filter.
TEST(Auth, NoClientNonceWithoutTheKernelsRandomness) {
    Auth a("u", "p");
    a.on_challenge({{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}});
    ASSERT_TRUE(a.header("GET", address("/")));  // also loads what the digest needs before the filter
    // In a child process: the filter cannot be taken off again.
    EXPECT_EXIT(
        {
            if (!refuse_randomness()) std::_Exit(2);
            std::_Exit(a.header("GET", address("/")) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Auth, RepeatedChallengesAndNonceCount) {
    // The return value of on_challenge is what stops a login loop: true means a retry has a
    // chance, false means the same demand came back after the credentials had been sent.
    Auth basic("user", "pass");
    EXPECT_TRUE(basic.on_challenge(challenge({"Basic realm=\"x\""})));
    EXPECT_FALSE(basic.on_challenge(challenge({"Basic realm=\"x\""})));
    EXPECT_EQ(basic.header("GET", address("/")), "Basic dXNlcjpwYXNz");
    // With the last argument false Basic yields no header. It merely encodes the name and the
    // password, so anyone reading the connection could recover them.
    EXPECT_EQ(basic.header("GET", address("/"), "", false), std::nullopt);  // never in the clear

    Auth d("u", "p");
    ASSERT_TRUE(d.on_challenge(challenge({"Digest realm=\"r\", nonce=\"one\", qop=auth"})));
    // Each call to header() uses up one count, so the second call under the same nonce carries
    // 00000002. A header should therefore be asked for once per request; an extra call leaves a
    // gap in the count the server sees.
    EXPECT_NE(d.header("GET", address("/"))->find("nc=00000001"), std::string::npos);
    EXPECT_NE(d.header("GET", address("/"))->find("nc=00000002"), std::string::npos);
    // The same nonce again means the credentials were wrong; the count starts over anyway.
    EXPECT_FALSE(d.on_challenge(challenge({"Digest realm=\"r\", nonce=\"one\", qop=auth"})));
    EXPECT_NE(d.header("GET", address("/"))->find("nc=00000001"), std::string::npos);
    // A new nonce is worth another try even though the credentials are unchanged, since the server
    // may simply have let the old one expire. The count belongs to the nonce and restarts with it.
    EXPECT_TRUE(d.on_challenge(challenge({"Digest realm=\"r\", nonce=\"two\", qop=auth"})));
    EXPECT_NE(d.header("GET", address("/"))->find("nc=00000001"), std::string::npos);
    // A Basic challenge replaces the Digest one.
    EXPECT_TRUE(d.on_challenge(challenge({"Basic realm=\"r\""})));
    EXPECT_EQ(d.scheme(), Auth::Scheme::Basic);
}

// Values from the server go back as they came: the escaped quote in the realm stays escaped and
// the algorithm keeps its lower case, though it is recognised in any case. The user name goes out
// as raw UTF-8. As the challenge offers no qop, the header must not name one.
TEST(Auth, DigestValueDetails) {
    Auth a("J\xC3\xBCrgen", "pw");
    ASSERT_TRUE(a.on_challenge(challenge({"Digest realm=\"r\\\"q\", nonce=\"n\", algorithm=md5-sess"})));
    auto h = a.header("POST", address("/p", "a=1"), "x=1");
    ASSERT_TRUE(h);
    EXPECT_TRUE(
        h->starts_with("Digest username=\"J\xC3\xBCrgen\", realm=\"r\\\"q\""));  // escape kept as sent
    // The query belongs to the uri, because the server hashes the request target it received;
    // leaving it out would make the responses differ.
    EXPECT_NE(h->find("uri=\"/p?a=1\""), std::string::npos);
    EXPECT_NE(h->find("algorithm=md5-sess,"), std::string::npos);  // echoed as the server wrote it
    EXPECT_EQ(h->find("qop="), std::string::npos);

    // Digest carries the user name as readable text, so a line feed in it would break the header,
    // and no header is made. Basic encodes the name first, which hides the line feed, so the same
    // credentials work there.
    Auth line("a\nb", "pw");
    ASSERT_TRUE(line.on_challenge(challenge({"Digest nonce=\"n\""})));
    EXPECT_EQ(line.header("GET", address("/")), std::nullopt);
    Auth line_basic("a\nb", "pw");
    // The bare word is enough for Basic, which needs no parameters, whereas a bare "Digest" is
    // refused for lack of a nonce.
    ASSERT_TRUE(line_basic.on_challenge(challenge({"Basic"})));
    EXPECT_TRUE(line_basic.header("GET", address("/")).has_value());
}

// Expected values computed independently (Python's hashlib) from the RFC 7616 formulas.
TEST(Auth, SessAndIntegrityHashes) {
    const std::string cnonce = "0a4f113b";
    // Cuts out the text between the quotes after response=. The 10 is the length of the marker
    // including its opening quote, so both uses have to change if the marker does.
    auto response_of = [](const std::string& h) {
        auto p = h.find("response=\"");
        return h.substr(p + 10, h.find('"', p + 10) - p - 10);
    };
    // The "-sess" algorithms hash the credentials first and then mix in both nonces, so the client
    // nonce enters twice. With "auth-int" the hash of the body joins the method and the uri, which
    // is why only that case has a body.
    struct Case {
        std::string algorithm, qop, method, body, expected;
    } cases[] = {
        {"MD5-sess", "auth", "GET", "", "8e3825c57e897f5a0dec6c2d4e5059d0"},
        {"SHA-256-sess", "auth", "GET", "",
         "b8822e12417cb7750f4e2b8515f0dcf25b7dd26993e80bee1426201446a7f59b"},
        {"MD5", "auth-int", "POST", "a=1", "550f980f566db739dfb2622ccb708ca7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm + " " + c.qop);
        // The password differs from the one in the published examples by a capital O. It is hashed
        // as written, so evening out the spelling would break all three expected values.
        Auth a("Mufasa", "Circle Of Life");
        ASSERT_TRUE(a.on_challenge(
            challenge({"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                       "algorithm=" +
                       c.algorithm + ", qop=\"" + c.qop + "\""})));
        auto h = a.header_with_cnonce(c.method, address("/dir/index.html"), c.body, cnonce);
        ASSERT_TRUE(h);
        EXPECT_EQ(response_of(*h), c.expected) << *h;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(BufferPool, BuffersOfThePoolsSizeComeBackWarmAndIdleOnesAreBounded) {
    // The pool is shared by the whole process, so whatever other tests left idle is released
    // first; the counts below start from zero.
    auto& pool = BufferPool::shared();
    pool.trim();
    const std::byte* first = nullptr;
    {
        // The inner block matters: the buffer goes back to the pool when the chunk is destroyed,
        // and only then can idle() count it.
        Chunk c;
        c.reserve(BufferPool::buffer_size);
        first = c.data();
        c.push_back(std::byte{1});
    }
    EXPECT_EQ(pool.idle(), 1u);
    {
        Chunk c;
        c.reserve(BufferPool::buffer_size);
        // The same address shows that the waiting buffer was handed out again and not a new one
        // allocated. The pointer kept from the first chunk is merely compared, not read through.
        EXPECT_EQ(c.data(), first);
        EXPECT_EQ(pool.idle(), 0u);
    }
    { Chunk other(100); }
    // A chunk of 100 bytes neither takes the idle buffer nor adds its own on release; only buffers
    // of the pool's size are kept.
    EXPECT_EQ(pool.idle(), 1u);
    {
        // All of these are alive at once, so the pool has to supply keep + 5 buffers. When they
        // are released together it keeps its limit, and the other five are freed.
        std::vector<Chunk> many(BufferPool::keep + 5);
        for (auto& c : many) c.reserve(BufferPool::buffer_size);
    }
    EXPECT_EQ(pool.idle(), BufferPool::keep);
    pool.trim();
    EXPECT_EQ(pool.idle(), 0u);
}

TEST(SameOrigin, SchemeHostAndPortMustAllMatch) {
    struct Case {
        std::string owner, target;
        bool same;
    } cases[] = {
        {"https://example.org/a", "https://EXAMPLE.org:443/b?q", true},
        {"http://example.org/a", "http://example.org:80/", true},
        {"https://example.org:8443/", "http://example.org:8443/", false},  // the same host and port
        {"http://example.org/", "https://example.org/", false},
        {"http://example.org/", "http://example.org:8080/", false},
        {"http://example.org/", "http://www.example.org/", false},
        {"http://127.0.0.1/", "http://localhost/", false},
        {"http://user:pw@example.org/", "http://example.org/", true},
    };
    for (const auto& c : cases) {
        auto owner = parse_address(c.owner), target = parse_address(c.target);
        ASSERT_TRUE(owner && target) << c.owner << " " << c.target;
        EXPECT_EQ(same_origin(*owner, *target), c.same) << c.owner << " -> " << c.target;
    }
}

// There are three outcomes: the full address when the target shares the origin of the owner or of
// the page itself, the bare origin for other targets, and nothing when an https page would be
// named to a plain http target. Cutting to the origin also removes the query, which here holds a
// token.
TEST(OriginRule, TheRefererIsCutAsBrowsersDoByDefault) {
    const std::string page = "https://shop.example/cart?token=s3cret";
    struct Case {
        std::string owner, target;
        std::optional<std::string> sent;
    } cases[] = {
        {"https://dl.example/f", "https://dl.example/g", page},    // the add's own origin: as given
        {"https://dl.example/f", "https://shop.example/x", page},  // the page's own origin
        {"https://dl.example/f", "https://cdn.example/f", "https://shop.example/"},
        {"https://dl.example/f", "https://dl.example:8443/f", "https://shop.example/"},
        {"https://dl.example/f", "http://dl.example/f", std::nullopt},  // never from https to plain http
        {"https://dl.example/f", "http://shop.example/f", std::nullopt},
    };
    for (const auto& c : cases) {
        auto owner = parse_address(c.owner), target = parse_address(c.target);
        ASSERT_TRUE(owner && target);
        EXPECT_EQ(referer_for(page, *owner, *target), c.sent) << c.owner << " -> " << c.target;
    }
    // Here the page is plain http, so an http target is no step down. A port that is not the
    // default is part of the origin and survives the cut, while path and query go.
    auto owner = parse_address("http://a.example/"), other = parse_address("http://b.example:81/");
    EXPECT_EQ(referer_for("http://a.example:8080/p?q", *owner, *other), "http://a.example:8080/");
    // A referer that cannot be parsed, or whose scheme is not a web one, cannot be cut to an
    // origin and is left out instead of being sent as given.
    EXPECT_EQ(referer_for("not an address", *owner, *other), std::nullopt);
    EXPECT_EQ(referer_for("ftp://a.example/x", *owner, *other), std::nullopt);
}

TEST(OriginRule, AnotherOriginGetsOnlyTheProgramsOwnHeaders) {
    // What may go to another origin is chosen by name, so a new custom header is held back without
    // being listed anywhere. Accept survives even with the caller's own value, while the key, the
    // token and Origin do not.
    auto given = base_headers(
        "jorv-test", "http://a.example/page?token=s3cret",
        {{"X-Api-Key", "k"}, {"X-CSRF-Token", "t"}, {"Origin", "http://a.example"}, {"Accept", "video/*"}});
    // base_headers refuses Cookie and Range as extras, so they are set afterwards here, to give
    // headers_for something to remove and something to keep.
    given.set("Cookie", "session=1");
    given.set("Authorization", "Bearer secret");
    given.set("Range", "bytes=0-");
    auto owner = parse_address("http://a.example/f");
    ASSERT_TRUE(owner);
    EXPECT_EQ(headers_for(given, *owner, *parse_address("http://a.example/g")).items(), given.items());
    // Only the port differs, and that is enough for another origin. Cookie and Authorization are
    // lost, the referer is cut to its origin, and Range stays, because without it the new address
    // would send the file from the start.
    auto away = headers_for(given, *owner, *parse_address("http://a.example:8080/f"));
    std::vector<HeaderMap::Item> expected = {
        {"User-Agent", "jorv-test"},      {"Accept", "video/*"},
        {"Accept-Encoding", "identity"},  {"Accept-Language", "en-US,en;q=0.9"},
        {"Referer", "http://a.example/"}, {"Range", "bytes=0-"}};
    EXPECT_EQ(away.items(), expected);
}

TEST(StrictRedirects, Rule) {
    // The chain holds the first request and then each redirect's target: n addresses, n - 1 followed.
    auto chain = [](std::size_t n) { return std::vector<std::string>(n, "https://a.example/"); };
    EXPECT_TRUE(strict_redirects({"https://b.example/", chain(1)}));
    // With five addresses in the chain four redirects have been followed and the fifth is being
    // judged, which still passes. Six addresses make it the sixth, and that is refused.
    EXPECT_TRUE(strict_redirects({"https://b.example/", chain(5)}));
    EXPECT_EQ(strict_redirects({"https://b.example/", chain(6)}).error().text, "too many redirects");
    EXPECT_TRUE(strict_redirects({"http://127.0.0.1:8080/x", chain(1)}));
    EXPECT_TRUE(strict_redirects({"http://LOCALHOST/x", chain(1)}));
    EXPECT_TRUE(strict_redirects({"http://127.1.2.3/x", chain(1)}));
    EXPECT_TRUE(strict_redirects({"http://[::1]:9/x", chain(1)}));
    EXPECT_EQ(strict_redirects({"http://example.org/x", chain(1)}).error().text,
              "redirect to a non-https address");
    EXPECT_EQ(strict_redirects({"http://128.0.0.1/x", chain(1)}).error().text,
              "redirect to a non-https address");
}

// The one rule of every client that keeps to HTTPS (the strict clients, the updater, the site tool's
// install): the next address decides, whatever case its scheme was written in.
TEST(KeepsToHttps, TheNextAddressDecidesAndAPlainHopPassesOnlyToThisMachineWhenLetThrough) {
    // The two flags differ only for plain http to this machine. An ftp address is refused in both
    // modes, as is plain http to another host.
    struct Case {
        const char* next;
        bool passes;          // with plain hops refused
        bool passes_to_loop;  // with plain hops let through to this machine
    };
    const Case cases[] = {
        {"https://b.example/f", true, true},  {"HTTPS://B.example/f", true, true},
        {"http://b.example/f", false, false}, {"http://127.0.0.1:8080/x", false, true},
        {"http://LOCALHOST/x", false, true},  {"http://[::1]:9/x", false, true},
        {"http://128.0.0.1/x", false, false}, {"ftp://b.example/f", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        RedirectAttempt attempt{c.next, {"https://a.example/"}};
        // Each address is judged twice, once per mode. The first entry names its type so that the
        // second can be written as bare braces.
        for (auto [plain, passes] :
             {std::pair{PlainHop::Refused, c.passes}, {PlainHop::ToLoopback, c.passes_to_loop}}) {
            auto verdict = keeps_to_https(attempt, plain);
            EXPECT_EQ(verdict.has_value(), passes) << static_cast<int>(plain);
            if (!verdict) {
                EXPECT_EQ(verdict.error().text, "redirect to a non-https address");
            }
        }
    }
}

// A strong ETag comes first. A weak one, marked W/, only promises similar content, so it cannot
// vouch that newly fetched bytes fit those already on disk, and the modification date is used
// instead. Empty values count as absent, so an unusable pair gives no validator.
TEST(HttpSourceRules, PickValidator) {
    using http_source::pick_validator;
    using S = std::optional<std::string>;
    EXPECT_EQ(pick_validator(S("\"e\""), S("lm")), "\"e\"");
    EXPECT_EQ(pick_validator(S("W/\"e\""), S("lm")), "lm");
    EXPECT_EQ(pick_validator(S(""), S("lm")), "lm");
    EXPECT_EQ(pick_validator(S("W/\"e\""), S("")), std::nullopt);
    EXPECT_EQ(pick_validator(std::nullopt, std::nullopt), std::nullopt);
}

// The kind decides what happens next. 503 and 429 with a wait become RetryAfter, and a wait of 0
// is raised to 1 second so that retries cannot spin. 500 ignores the wait and stays Transient. 408
// and 425 are client errors that can still pass on a later try. Codes without a registered text
// are handled too: 520 and 530 are retried, 531 is not.
TEST(HttpSourceRules, StatusErrors) {
    struct Case {
        std::uint16_t status;
        std::optional<std::chrono::seconds> retry_after;
        FetchError::Kind kind;
        std::string message;
    };
    using F = FetchError::Kind;
    const Case cases[] = {
        {404, {}, F::Fatal, "HTTP 404 Not Found"},
        {407,
         {},
         F::Fatal,
         "HTTP 407 Proxy Authentication Required: the proxy needs a user name and password"},
        {503, std::chrono::seconds(0), F::RetryAfter, "HTTP 503 Service Unavailable (retry after 1 s)"},
        {429, std::chrono::seconds(30), F::RetryAfter, "HTTP 429 Too Many Requests (retry after 30 s)"},
        {503, {}, F::Transient, "HTTP 503 Service Unavailable"},
        {500, std::chrono::seconds(5), F::Transient, "HTTP 500 Internal Server Error"},
        {408, {}, F::Transient, "HTTP 408 Request Timeout"},
        {425, {}, F::Transient, "HTTP 425 Too Early"},
        {520, {}, F::Transient, "HTTP 520"},
        {530, {}, F::Transient, "HTTP 530"},
        {531, {}, F::Fatal, "HTTP 531"},
        {400, {}, F::Fatal, "HTTP 400 Bad Request"},
    };
    for (const auto& c : cases) {
        ResponseMeta m;
        m.status = c.status;
        m.retry_after = c.retry_after;
        auto e = http_source::status_error(m);
        EXPECT_EQ(e.kind(), c.kind) << c.status;
        EXPECT_EQ(e.message(), c.message);
    }
}

TEST(HttpSourceRules, ClientErrorsAreClassifiedByKindNeverByText) {
    using K = ClientError::Kind;
    using F = FetchError::Kind;
    // Added to the Tls kind alone. The kind has to be right, or a user would be told to switch off
    // a check that had nothing to do with the failure.
    const std::string ignore_hint =
        ". (Options → Downloads → \"Ignore certificate errors\" skips this check.)";
    struct Case {
        // The error holds a kind, a message and a list of causes. Causes are joined with ": ", but
        // one already contained in the message is not repeated, as with "connect to server". The
        // text about a relative URL occurs under both Transport and Url and gives Transient and
        // Fatal, so the kind alone decides. A redirect puts its cause in front, and ProxyAuth
        // replaces the text with the one used for status 407.
        ClientError error;
        F kind;
        std::string message;
    } cases[] = {
        {{K::Tls,
          "SSL peer certificate or SSH remote key was not OK",
          {"SSL certificate problem: self-signed certificate"}},
         F::Fatal,
         "TLS certificate problem: SSL peer certificate or SSH remote key was not OK: SSL certificate "
         "problem: self-signed certificate" +
             ignore_hint},
        // A certificate refusal is known by its kind whatever the TLS library calls it.
        {{K::Tls, "SSL Issuer check failed", {}},
         F::Fatal,
         "TLS certificate problem: SSL Issuer check failed" + ignore_hint},
        // Wire failures whose texts happen to name certificates, relative URLs or schemes are retried.
        {{K::Transport, "SSL connect error", {"alert bad certificate"}},
         F::Transient,
         "SSL connect error: alert bad certificate"},
        {{K::Transport, "Failure when receiving data", {"relative URL without a base"}},
         F::Transient,
         "Failure when receiving data: relative URL without a base"},
        {{K::Transport, "Couldn't connect to server", {"connect to server"}},
         F::Transient,
         "Couldn't connect to server"},
        {{K::Transport, "Timeout was reached", {"Connection timed out after 5000 milliseconds"}},
         F::Transient,
         "Timeout was reached: Connection timed out after 5000 milliseconds"},
        {{K::Build, "builder error: bad", {}}, F::Fatal, "builder error: bad"},
        {{K::Url, "builder error: relative URL without a base", {}},
         F::Fatal,
         "builder error: relative URL without a base"},
        {{K::Scheme, "URL scheme is not allowed", {}}, F::Fatal, "URL scheme is not allowed"},
        {{K::Redirect, "error following redirect for url (http://x/)", {"too many redirects"}},
         F::Fatal,
         "too many redirects: error following redirect for url (http://x/): too many redirects"},
        {{K::ProxyAuth, "Failure when receiving data from the peer", {}},
         F::Fatal,
         "HTTP 407 Proxy Authentication Required: the proxy needs a user name and password"},
    };
    for (const auto& c : cases) {
        auto e = http_source::map_client_error(c.error);
        EXPECT_EQ(e.kind(), c.kind) << c.error.message;
        EXPECT_EQ(e.message(), c.message);
    }
}

TEST(HttpSourceRules, CertificateResultCodes) {
    // libcurl's codes (curl/curl.h): 60 peer verification, 58 local certificate, 77 CA file, 83 issuer,
    // 90 pinned key, 91 certificate status; 35 (handshake), 7 (connect) and 28 (time-out) are not.
    for (int code : {60, 58, 77, 82, 83, 90, 91}) EXPECT_TRUE(is_certificate_error(code)) << code;
    // 0 is success and 56 a failed receive. A handshake failure, 35, can come from a broken
    // connection, so it must stay open to a retry. The 82 in the list above stands for an unusable
    // revocation list.
    for (int code : {0, 7, 28, 35, 56}) EXPECT_FALSE(is_certificate_error(code)) << code;
}

// The key starts with the proxy settings as JSON and ends with the certificate switch and the
// time-out, separated by bars. The agent and the connection limit do not enter it, so changing
// them leaves the key as it was. A setting that does shape a client must be added to the key, or
// two different clients could not be told apart.
TEST(Clients, KeyNamesOnlyWhatShapesAClient) {
    Settings s;
    s.timeout_secs = 3;
    auto key = Clients::key(s);
    EXPECT_TRUE(key.ends_with("|false|3")) << key;
    EXPECT_TRUE(key.starts_with("{\"mode\":\"system\",")) << key;
    Settings other = s;
    other.user_agent = "Different/1";
    other.max_connections = 3;
    EXPECT_EQ(Clients::key(other), key);
    other.ignore_cert_errors = true;
    EXPECT_NE(Clients::key(other), key);
}

TEST(FetchErrorText, Messages) {
    using namespace std::chrono_literals;
    EXPECT_EQ(FetchError::retry_after(Failure::words("HTTP 503"), 30s).message(),
              "HTTP 503 (retry after 30 s)");
    // The wait is shown in whole seconds and cut, not rounded: 2500 ms reads as 2 s. Only the text
    // loses the fraction here.
    EXPECT_EQ(FetchError::retry_after(Failure::words("HTTP 503"), 2500ms).message(),
              "HTTP 503 (retry after 2 s)");
    EXPECT_EQ(FetchError::no_resume().message(), "the server does not support resuming");
    EXPECT_EQ(FetchError::range_complete().message(), "range already complete");
    EXPECT_EQ(FetchError::changed(Failure::words("x")).message(), "x");
}

// The SOCKS rule comes first and covers all schemes, followed by one for http and one for https.
// Blanks around a host are trimmed.
TEST(ApplyProxy, ManualRulesInOrderWithPasswordsFromTheSecretStore) {
    ProxySettings p;
    p.mode = "manual";
    p.bypass = "localhost, .internal";
    p.http = ProxyServer{" web.proxy ", 3128, "hu", "not-this"};
    p.https = ProxyServer{"tls.proxy", 3129, "", ""};
    p.socks = SocksServer{"socks.proxy", 1080, "su", "", 5, true};
    // Passwords are looked up by name in the store, and the field in the settings record is
    // ignored: "not-this" must not turn up in any rule.
    MemorySecrets secrets{{"proxy:socks", "sp"}};  // none stored for proxy:http
    auto applied = apply_proxy(ClientBuilder{}, p, secrets);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->second, ProxyKeep::Always);
    auto rules = applied->first.proxy_rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].scope, ProxyRule::Scope::All);
    EXPECT_EQ(rules[0].url, "socks5h://socks.proxy:1080");
    EXPECT_EQ(rules[0].user, "su");
    EXPECT_EQ(rules[0].password, "sp");
    EXPECT_EQ(rules[1].scope, ProxyRule::Scope::Http);
    EXPECT_EQ(rules[1].url, "http://web.proxy:3128");
    EXPECT_EQ(rules[1].user, "hu");
    EXPECT_EQ(rules[1].password,
              "");  // an absent secret is the empty password; the record's field is not read
    EXPECT_EQ(rules[2].scope, ProxyRule::Scope::Https);
    // The scheme in a rule's address says how to talk to the proxy itself, so it is http even for
    // the rule that carries https traffic.
    EXPECT_EQ(rules[2].url, "http://tls.proxy:3129");
    // An empty user name means no login at all, which is different from a login with an empty
    // password as in the rule before.
    EXPECT_EQ(rules[2].user, std::nullopt);
    for (const auto& r : rules) EXPECT_EQ(r.no_proxy, "localhost, .internal");
}

TEST(ApplyProxy, SocksSchemesAndModes) {
    MemorySecrets none;
    // The suffixes "a" and "h" tell the client to leave name lookup to the proxy, which keeps host
    // names out of local DNS queries. A version other than 4, such as 7, is treated as 5.
    struct Case {
        std::uint8_t version;
        bool remote_dns;
        std::string scheme;
    } cases[] = {{4, true, "socks4a"},
                 {4, false, "socks4"},
                 {5, true, "socks5h"},
                 {5, false, "socks5"},
                 {7, false, "socks5"}};
    for (const auto& c : cases) {
        ProxySettings p;
        p.mode = "manual";
        p.socks = SocksServer{"h", 9, "", "", c.version, c.remote_dns};
        auto rules = apply_proxy(ClientBuilder{}, p, none)->first.proxy_rules();
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].url, c.scheme + "://h:9");
    }

    // A host of nothing but blanks counts as not set and makes no rule. Manual mode then means a
    // direct connection; it must not fall back to the system's proxy, which the user has turned
    // away from.
    ProxySettings empty;
    empty.mode = "manual";
    empty.http = ProxyServer{"  ", 1, "", ""};
    auto direct = apply_proxy(ClientBuilder{}, empty, none);
    EXPECT_TRUE(direct->first.proxy_rules().empty());
    EXPECT_FALSE(direct->first.uses_system_proxy());

    ProxySettings mode;
    // An empty or unknown mode is treated as "system", so a damaged setting still leaves a working
    // choice.
    for (std::string m : {"system", "", "anything"}) {
        mode.mode = m;
        auto r = apply_proxy(ClientBuilder{}, mode, none);
        EXPECT_TRUE(r->first.uses_system_proxy()) << m;
        EXPECT_EQ(r->second, ProxyKeep::Always);
    }
    mode.mode = "none";
    EXPECT_FALSE(apply_proxy(ClientBuilder{}, mode, none)->first.uses_system_proxy());
    mode.mode = "pac";
    mode.pac_url = "http://user:pw@127.0.0.1:1/p.pac";
    auto& logger = jorv::common::log::get("http");
    // The sink keeps only a reference to the stream, so the stream has to outlive it. The logger
    // is shared, which is why the sink is taken off straight after the call and before any check;
    // left in place, later messages would be written to a stream that no longer exists.
    auto captured = std::make_shared<std::ostringstream>();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*captured);
    logger.sinks().push_back(sink);
    auto pac = apply_proxy(ClientBuilder{}, mode, none);
    logger.sinks().pop_back();
    EXPECT_TRUE(pac->first.uses_system_proxy());
    // An unusable script falls back to the system's proxy like the modes above, but this result is
    // marked Never, which sets it apart from a system proxy that was really chosen.
    EXPECT_EQ(pac->second, ProxyKeep::Never);
    // The warning names the script's address without its user info.
    EXPECT_NE(captured->str().find("PAC \"http://127.0.0.1:1/p.pac\" unusable ("), std::string::npos)
        << captured->str();
    // This search covers the whole captured output, so the password may not appear in the reason
    // inside the brackets either.
    EXPECT_EQ(captured->str().find("pw"), std::string::npos);
}
