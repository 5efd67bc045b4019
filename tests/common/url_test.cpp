#include "common/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

namespace u = jorv::common::url;

namespace {

nlohmann::json load_wpt(const char* file = "urltestdata.json") {
    std::ifstream in(std::string(JORV_SOURCE_DIR) + "/tests/fixtures/wpt-url/" + file, std::ios::binary);
    EXPECT_TRUE(in.good());
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
}

struct Skip {
    std::string_view input;
    std::string_view base;  // "" for none
    std::string_view why;
};

// Cases this parser knowingly gets wrong (none today). Each is checked to still differ, so that one fixed
// later shows up here and can be dropped.
const std::vector<Skip> kSkips = {};

const Skip* find_skip(const std::string& input, const std::string& base) {
    for (const auto& s : kSkips) {
        if (s.input == input && s.base == base) return &s;
    }
    return nullptr;
}

std::string port_text(const u::Url& url) {
    const auto p = url.port();
    return p ? std::to_string(*p) : std::string();
}

// Compares one case; returns the first difference, or "" when the case passes.
std::string run_case(const nlohmann::json& c) {
    const std::string input = c.at("input").get<std::string>();
    std::optional<u::Url> base;
    if (!c.at("base").is_null()) {
        auto b = u::parse(c.at("base").get<std::string>());
        if (!b) return "base did not parse: " + u::to_string(b.error());
        base = std::move(*b);
    }
    const auto url = u::parse(input, base ? &*base : nullptr);
    if (c.value("failure", false)) {
        if (url) return "parsed as " + url->href() + ", expected failure";
        if (c.contains("relativeTo")) {
            // These fail only for want of a base: against a hierarchical base of the page's kind (or, for
            // "any-base", an opaque one too) they parse.
            const auto http = u::parse("http://example.com/dir/file");
            const auto https = u::parse("https://example.com/dir/file");
            if (!u::parse(input, *http) && !u::parse(input, *https))
                return "failed against a hierarchical base";
            if (c.at("relativeTo") == "any-base") {
                const auto opaque = u::parse("sc:opaque");
                if (!u::parse(input, *opaque)) return "failed against an opaque base";
            }
        }
        return "";
    }
    if (!url) return "failed: " + u::to_string(url.error());

    std::string diff;
    auto check = [&](const char* key, std::string_view got) {
        if (diff.empty() && c.contains(key) && c.at(key).get<std::string>() != got) {
            diff = std::string(key) + ": got \"" + std::string(got) + "\", expected \"" +
                   c.at(key).get<std::string>() + "\"";
        }
    };
    check("href", url->href());
    check("protocol", url->protocol());
    check("username", url->username());
    check("password", url->password());
    check("host", url->host());
    check("hostname", url->hostname());
    check("port", port_text(*url));
    check("pathname", url->pathname());
    check("search", url->search());
    check("hash", url->hash());
    check("origin", url->origin());
    if (c.contains("searchParams")) {
        check("searchParams", u::form_serialize(u::form_parse(url->query().value_or(""))));
    }
    if (diff.empty()) {
        // The serialisation must read back as itself.
        const auto again = u::parse(url->href());
        if (!again) {
            diff = "href does not parse again: " + u::to_string(again.error());
        } else if (again->href() != url->href()) {
            diff = "href changes on a second parse: " + again->href();
        }
    }
    return diff;
}

}  // namespace

TEST(UrlWpt, ParsesEveryCaseAsTheStandardSays) {
    const auto data = load_wpt();
    ASSERT_TRUE(data.is_array());
    std::size_t cases = 0, skipped = 0;
    std::unordered_set<const Skip*> used;
    for (const auto& c : data) {
        if (!c.is_object()) continue;  // comments
        ++cases;
        const std::string input = c.at("input").get<std::string>();
        const std::string base = c.at("base").is_null() ? "" : c.at("base").get<std::string>();
        const std::string diff = run_case(c);
        if (const Skip* skip = find_skip(input, base)) {
            ++skipped;
            used.insert(skip);
            EXPECT_FALSE(diff.empty())
                << "skipped case now passes, drop it from the list: <" << input << "> base <" << base << ">";
            continue;
        }
        EXPECT_TRUE(diff.empty()) << "<" << input << "> against <" << base << ">: " << diff;
    }
    for (const auto& s : kSkips) {
        EXPECT_TRUE(used.contains(&s)) << "skip entry matches no case: <" << s.input << ">";
    }
    EXPECT_GT(cases, 800u);
    std::cout << cases << " cases, " << skipped << " skipped\n";
}

// Domain to ASCII as the URL Standard uses UTS #46: hyphens anywhere, long labels and empty labels pass;
// bidi, joiner and punycode errors fail.
TEST(UrlWpt, DomainsToAsciiAsTheStandardSays) {
    // Known differences, each checked to still differ.
    const std::set<std::string> differ = {
        // Debian 12's ICU 72 applies the Bidi rule to the digit-only label of a right-to-left domain; newer
        // versions of UTS #46 let it pass.
        "1.\u064A",
    };
    const auto data = load_wpt("toascii.json");
    ASSERT_TRUE(data.is_array());
    for (const auto& c : data) {
        if (!c.is_object()) continue;
        const std::string input = c.at("input").get<std::string>();
        const auto url = u::parse("https://" + input + "/x");
        if (differ.contains(input)) {
            EXPECT_TRUE(!url || c.at("output").is_null() || url->host() != c.at("output").get<std::string>())
                << "<" << input << "> now passes: drop it from the known differences";
        } else if (c.at("output").is_null()) {
            EXPECT_FALSE(url) << "<" << input << "> parsed as " << (url ? url->host() : "");
        } else if (!url) {
            ADD_FAILURE() << "<" << input << "> failed: " << u::to_string(url.error());
        } else {
            EXPECT_EQ(url->host(), c.at("output").get<std::string>()) << "<" << input << ">";
        }
    }
}

TEST(UrlEncodeSets, EachByteBelongsToTheSetsTheStandardNames) {
    // Letters: C c0-control, F fragment, Q query, S special-query, P path, U userinfo, O component, W form.
    struct Row {
        std::string_view bytes;
        std::string_view sets;
    };
    const Row rows[] = {
        {std::string_view("\x00\x01\x1f\x7f\x80\xc3\xff", 7), "CFQSPUOW"},
        {" \"<>", "FQSPUOW"},
        {"#", "QSPUOW"},
        {"`", "FPUOW"},
        {"'", "SW"},
        {"?^{}", "PUOW"},
        {"/:;=@[\\]|", "UOW"},
        {"$%&+,", "OW"},
        {"!()~", "W"},
        {"*-._azAZ09", ""},
    };
    const std::pair<u::EncodeSet, char> sets[] = {
        {u::EncodeSet::C0Control, 'C'},    {u::EncodeSet::Fragment, 'F'}, {u::EncodeSet::Query, 'Q'},
        {u::EncodeSet::SpecialQuery, 'S'}, {u::EncodeSet::Path, 'P'},     {u::EncodeSet::Userinfo, 'U'},
        {u::EncodeSet::Component, 'O'},    {u::EncodeSet::Form, 'W'},
    };
    for (const auto& row : rows) {
        for (char ch : row.bytes) {
            for (const auto& [set, letter] : sets) {
                const bool expected = row.sets.find(letter) != std::string_view::npos;
                EXPECT_EQ(u::in_encode_set(static_cast<unsigned char>(ch), set), expected)
                    << "byte " << int(static_cast<unsigned char>(ch)) << " set " << letter;
            }
        }
    }
    // Every printable ASCII byte is listed above or in no set at all.
    for (int c = 0x21; c < 0x7f; ++c) {
        bool listed = false;
        for (const auto& row : rows)
            listed = listed || row.bytes.find(static_cast<char>(c)) != std::string_view::npos;
        if (!listed) {
            EXPECT_FALSE(u::in_encode_set(static_cast<unsigned char>(c), u::EncodeSet::Form)) << c;
        }
    }
}

TEST(UrlEncoding, EncodesBytesAndDecodesEscapes) {
    EXPECT_EQ(u::percent_encode("a b+\xc3\xa9/", u::EncodeSet::Form, true), "a+b%2B%C3%A9%2F");
    EXPECT_EQ(u::percent_encode("a b+\xc3\xa9/", u::EncodeSet::Path), "a%20b+%C3%A9/");
    std::string out = "x=";
    u::percent_encode_to(out, "user@host:1", u::EncodeSet::Userinfo);
    EXPECT_EQ(out, "x=user%40host%3A1");

    const std::pair<std::string_view, std::string_view> raw[] = {
        {"%41%62", "Ab"}, {"%4", "%4"},           {"%zz%", "%zz%"},
        {"%%41", "%A"},   {"%c3%A9", "\xc3\xa9"}, {"a+b", "a+b"},
    };
    for (const auto& [in, want] : raw) EXPECT_EQ(u::percent_decode(in), want) << in;
    EXPECT_EQ(u::percent_decode("%00"), std::string(1, '\0'));

    const std::string fffd = "\xef\xbf\xbd";
    const std::pair<std::string_view, std::string> lossy[] = {
        {"%FF", fffd},
        {"%E2%82", fffd},                      // truncated sequence: one replacement
        {"%E2%82A", fffd + "A"},               // the byte that broke it is kept
        {"%F0%9F%98%80", "\xf0\x9f\x98\x80"},  // U+1F600
        {"%ED%A0%80", fffd + fffd + fffd},     // a surrogate is never valid
        {"%C0%AF", fffd + fffd},               // overlong
        {"caf%C3%A9", "caf\xc3\xa9"},
    };
    for (const auto& [in, want] : lossy) EXPECT_EQ(u::percent_decode_lossy(in), want) << in;
}

TEST(UrlForm, ParsesAndSerialisesPairs) {
    const u::FormPairs want = {{"a", ""}, {"", "x"}, {"b", "c=d"}, {" +", "  "}, {"\xef\xbf\xbd", "%zz"}};
    EXPECT_EQ(u::form_parse("&&a&=x&b=c=d&+%2B=%20+&%FF=%zz&"), want);
    EXPECT_TRUE(u::form_parse("").empty());

    const u::FormPairs pairs = {{"a b", "c&d=e"}, {"\xc3\xa9", "*-._~!"}, {"k", ""}};
    const std::string text = u::form_serialize(pairs);
    EXPECT_EQ(text, "a+b=c%26d%3De&%C3%A9=*-._%7E%21&k=");
    EXPECT_EQ(u::form_parse(text), pairs);
    EXPECT_EQ(u::form_serialize({}), "");
}

TEST(UrlRecord, GettersKeepAbsentAndEmptyApart) {
    const auto empty = u::parse("http://h/p?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->query(), std::optional<std::string_view>(""));
    EXPECT_EQ(empty->fragment(), std::optional<std::string_view>(""));
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->hash(), "");
    EXPECT_EQ(empty->href(), "http://h/p?#");

    const auto none = u::parse("http://h/p");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->query());
    EXPECT_FALSE(none->fragment());

    const auto full = u::parse("https://us%20er:pw@Example.COM:8443/a/b?q=1#frag");
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->has_credentials());
    EXPECT_EQ(full->username(), "us%20er");
    EXPECT_EQ(full->password(), "pw");
    EXPECT_EQ(full->scheme(), "https");
    EXPECT_TRUE(full->is_special());
    EXPECT_EQ(full->host(), "example.com:8443");
    EXPECT_EQ(full->port(), 8443);
    EXPECT_EQ(full->query(), std::optional<std::string_view>("q=1"));
    EXPECT_EQ(full->fragment(), std::optional<std::string_view>("frag"));
    EXPECT_EQ(full->href_without_fragment(), "https://us%20er:pw@example.com:8443/a/b?q=1");
    EXPECT_FALSE(u::parse("http://:@h/")->has_credentials());
    EXPECT_TRUE(u::parse("http://:pw@h/")->has_credentials());

    const std::pair<std::string_view, std::optional<std::uint16_t>> ports[] = {
        {"https://h/", 443},       {"https://h:443/", 443},
        {"https://h:8443/", 8443}, {"http://h/", 80},
        {"ws://h/", 80},           {"wss://h/", 443},
        {"ftp://h/", 21},          {"sc://h/", std::nullopt},
        {"sc://h:7/", 7},          {"file:///x", std::nullopt},
    };
    for (const auto& [in, want] : ports) EXPECT_EQ(u::parse(in)->port_or_default(), want) << in;
    EXPECT_FALSE(u::parse("https://h:443/")->port());

    const std::pair<std::string_view, u::HostType> hosts[] = {
        {"http://Example.com/", u::HostType::Domain},
        {"http://0x7f.1/", u::HostType::Ipv4},
        {"http://[::1]/", u::HostType::Ipv6},
        {"sc://Host/", u::HostType::Opaque},
        {"file:///p", u::HostType::Empty},
        {"file://localhost/p", u::HostType::Empty},
        {"sc://", u::HostType::Empty},
        {"sc:/p", u::HostType::None},
        {"mailto:a@b", u::HostType::None},
    };
    for (const auto& [in, want] : hosts) EXPECT_EQ(u::parse(in)->host_type(), want) << in;
}

TEST(UrlRecord, SpellingsOfOneAddressAreEqualAndHashAlike) {
    const auto a = u::parse("HTTP://EXAMPLE.com:80/a/../b/%7e?x#y");
    const auto b = u::parse("http://example.com/b/%7e?x#y");
    const auto base = u::parse("http://example.com/b/c");
    const auto c = u::parse("./%7e?x#y", *base);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, *c);
    std::unordered_set<u::Url> set{*a, *b, *c};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_NE(*a, *u::parse("http://example.com/b/~?x#y"));  // escapes are not decoded
}

TEST(UrlErrors, FailuresCarryTheirTexts) {
    const auto opaque = u::parse("mailto:a@b");
    struct Case {
        std::string_view input;
        const u::Url* base;
        u::ParseError error;
        std::string_view text;
    };
    using E = u::ParseError;
    const Case cases[] = {
        {"", nullptr, E::RelativeWithoutBase, "relative URL without a base"},
        {"/path", nullptr, E::RelativeWithoutBase, "relative URL without a base"},
        {"x", &*opaque, E::RelativeWithOpaqueBase, "relative URL with a cannot-be-a-base base"},
        {"http://", nullptr, E::EmptyHost, "empty host"},
        {"http://user@/p", nullptr, E::EmptyHost, "empty host"},
        {"sc://:1/", nullptr, E::EmptyHost, "empty host"},
        {"http://h:65536/", nullptr, E::InvalidPort, "invalid port number"},
        {"http://h:8a/", nullptr, E::InvalidPort, "invalid port number"},
        {"http://1.2.3.256/", nullptr, E::InvalidIpv4, "invalid IPv4 address"},
        {"http://[::1/", nullptr, E::InvalidIpv6, "invalid IPv6 address"},
        {"http://[1::2::3]/", nullptr, E::InvalidIpv6, "invalid IPv6 address"},
        {"http://a<b/", nullptr, E::InvalidDomainCharacter, "invalid domain character"},
        {"sc://a b/", nullptr, E::InvalidDomainCharacter, "invalid domain character"},
        {"http://a.b%FF/", nullptr, E::InvalidIdna, "invalid international domain name"},
    };
    for (const auto& c : cases) {
        const auto r = u::parse(c.input, c.base);
        ASSERT_FALSE(r) << c.input << " parsed as " << r->href();
        EXPECT_EQ(r.error(), c.error) << c.input;
        EXPECT_EQ(u::message(r.error()), c.text) << c.input;
    }
}

TEST(UrlHardening, HostileInputFailsCleanlyOrKeepsItsBytes) {
    // Bytes that are not UTF-8 are kept, percent-encoded, rather than dropped or replaced.
    EXPECT_EQ(u::parse("http://h/\xff?\xfe#\xfd")->href(), "http://h/%FF?%FE#%FD");
    EXPECT_EQ(u::parse("sc:\xff")->href(), "sc:%FF");
    EXPECT_EQ(u::parse("sc://\xff/")->href(), "sc://%FF/");

    // Numbers far out of range must not wrap round into valid ones.
    EXPECT_FALSE(u::parse("http://h:99999999999999999999999999980/"));
    EXPECT_FALSE(u::parse("http://4294967297/"));
    EXPECT_FALSE(u::parse("http://0x10000000000000000000000000001/"));
    EXPECT_FALSE(u::parse("http://1.0x10000000000000000000000000001/"));
    EXPECT_EQ(u::parse("http://h:00000000000000000000000000080/")->href(), "http://h/");

    // A NUL must not cut the name short on its way to the IDNA library.
    EXPECT_FALSE(u::parse("http://\xc3\xbc%00.evil.com/"));
    EXPECT_FALSE(u::parse("http://\xc3\xbc%2F.evil.com/"));

    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "../";
    deep += "x";
    const auto base = u::parse("http://h/a/b/");
    EXPECT_EQ(u::parse(deep, *base)->href(), "http://h/x");
}

TEST(UrlThreads, ParsersOnSeveralThreadsDoNotShareState) {
    const std::pair<std::string, std::string> work[] = {
        {"HTTP://A.example/x/../y?q#f", "http://a.example/y?q#f"},
        {"https://[0:0:0:0:0:0:0:1]:8443/p", "https://[::1]:8443/p"},
        {"file:///C|/dir/../f", "file:///C:/f"},
        {"sc://u:p@host/a b", "sc://u:p@host/a%20b"},
    };
    std::vector<std::thread> threads;
    std::vector<int> errors(std::size(work), 0);
    for (std::size_t t = 0; t < std::size(work); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                const auto r = u::parse(work[t].first);
                if (!r || r->href() != work[t].second) ++errors[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < std::size(work); ++t) EXPECT_EQ(errors[t], 0) << work[t].first;
}

TEST(UrlProperties, RandomAddressesReparseToThemselves) {
    // URL-shaped noise from the characters the state machine branches on. Whatever parses must serialise
    // to a text that parses back to the same text, with or without a base.
    static constexpr std::string_view pieces[] = {
        "http:", "https:", "file:",     "sc:", "ftp:", "blob:", "/", "//", "\\",  "?",       "#",
        "@",     ":",      ".",         "..",  "%2e",  "%2E.",  "[", "]",  "::1", "1.2.3.4", "0x7f",
        "C:",    "C|",     "a",         "B",   "0",    "8080",  " ", "\t", "%",   "%41",     "\xc3\xbc",
        "xn--",  "\xff",   "localhost", "=",   "&",    "+",     "'", "^",
    };
    const auto http_base = u::parse("http://h.example/a/b?q#f");
    const auto file_base = u::parse("file:///C:/dir/file");
    const auto opaque_base = u::parse("sc:opaque");
    const u::Url* bases[] = {nullptr, &*http_base, &*file_base, &*opaque_base};
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int parsed = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string input;
        const int count = 1 + static_cast<int>(next() % 10);
        for (int k = 0; k < count; ++k) input += pieces[next() % std::size(pieces)];
        const u::Url* base = bases[next() % std::size(bases)];
        const auto url = u::parse(input, base);
        if (!url) continue;
        ++parsed;
        const auto again = u::parse(url->href());
        ASSERT_TRUE(again) << "<" << input << "> gave " << url->href()
                           << " which fails: " << u::message(again.error());
        ASSERT_EQ(again->href(), url->href()) << "<" << input << ">";
        ASSERT_EQ(again->pathname(), url->pathname()) << "<" << input << ">";
    }
    EXPECT_GT(parsed, 5000);
}

TEST(UrlCredentials, RemovedForRecordsAndLogs) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"https://user:pa%40ss@example.com:8443/a?b#c", "https://example.com:8443/a?b#c"},
        {"ftp://anonymous@ftp.example.org/pub/", "ftp://ftp.example.org/pub/"},
        {"http://:secret@example.com/", "http://example.com/"},
        {"http://example.com/a@b", "http://example.com/a@b"},
        {"HTTP://EXAMPLE.com", "http://example.com/"},
        // Not an address: whatever sits between "://" and the last "@" may be user info.
        {"http://us er:pw@[bad/x", "http://[bad/x"},
        {"no scheme@here", "no scheme@here"},
    };
    for (const auto& c : cases) EXPECT_EQ(jorv::common::url::redact_address(c.in), c.out) << c.in;
    auto u = jorv::common::url::parse("https://a:b@h.example/p");
    ASSERT_TRUE(u);
    EXPECT_EQ(jorv::common::url::without_credentials(*u), "https://h.example/p");
}
