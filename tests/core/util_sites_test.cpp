#include <gtest/gtest.h>

#include "common/url.hpp"
#include "core/util_sites.hpp"

using jorv::core::util::site_matches;
namespace url = jorv::common::url;

namespace {

struct Case {
    const char* pattern;
    const char* address;
    bool expected;
};

TEST(SiteMatches, Table) {
    const Case cases[] = {
        // A host name: that host and its subdomains, not a host that merely ends with the same letters.
        {"example.com", "https://example.com/a.zip", true},
        {"example.com", "https://dl.cdn.example.com/a.zip", true},
        {"example.com", "https://badexample.com/a.zip", false},
        {"example.com", "https://example.com.evil.net/", false},
        {" EXAMPLE.com\t", "https://Example.COM/", true},
        // Wildcards match the host alone.
        {"*.example.com", "https://a.example.com/", true},
        {"*.example.com", "https://example.com/", false},
        {"ex?mple.com", "http://example.com/", true},
        {"ex?mple.com", "http://dl.example.com/", false},
        {"*", "http://example.com/", true},
        // A host and a path: that host only, paths that begin with it.
        {"example.com/files", "https://example.com/files/a.zip", true},
        {"example.com/files", "https://example.com/filesystem", true},
        {"example.com/files", "https://example.com/other/files", false},
        {"example.com/files", "https://sub.example.com/files/a.zip", false},
        {"example.com/files", "https://example.com/files?x=1", true},
        {"example.com/", "https://example.com", true},
        {"example.com/*.iso", "https://example.com/pub/disk.ISO", true},
        // Schemes in front are dropped, exactly as written and in the order http, https, ftp.
        {"https://example.com/files", "https://example.com/files/a.zip", true},
        {"HTTPS://example.com/files", "https://example.com/files/a.zip", false},
        {"http://http://example.com", "https://dl.example.com/", true},
        {"http://https://ftp://example.com", "ftp://example.com/pub/", true},
        {"https://http://example.com", "http://example.com/", false},
        {"ftp://ftp.example.org", "ftp://ftp.example.org/pub/", true},
        // The port is never part of the host.
        {"localhost:*", "http://localhost:8080/", false},
        {"localhost", "http://localhost:8080/", true},
        {"[::1]", "http://[::1]:8080/", true},
        {"127.0.0.1", "http://127.0.0.1/", true},
        // Blank patterns, and patterns that are nothing but schemes, match nothing.
        {"", "https://example.com/", false},
        {"   ", "https://example.com/", false},
        {"https://", "https://example.com./", false},
        {"http://", "mailto:someone@example.com", false},
        // Host names come out of the parser in ASCII.
        {"xn--bcher-kva.example",
         "https://B\xc3\xbc"
         "cher.example/",
         true},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.address);
        ASSERT_TRUE(u.has_value()) << c.address;
        EXPECT_EQ(site_matches(c.pattern, *u), c.expected)
            << "pattern '" << c.pattern << "' address " << c.address;
    }
}

}  // namespace
