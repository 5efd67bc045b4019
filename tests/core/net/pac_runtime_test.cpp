// The proxy auto-config runtime and lookup with real scripts in real Duktape heaps: loading and its
// failures, the sandbox limits (time, memory, stack), the lookup's arguments and cache, the standard
// helpers, and reading answers.
#include "core/net/pac.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "tests/support/wait.hpp"

using namespace jorv;
using namespace jorv::core::pac;
using namespace std::chrono_literals;

namespace {

// Short limits so that the time-outs show within a test.
Timing quick() {
    Timing t;
    t.load_deadline = 400ms;
    t.load_wait = 3000ms;
    t.budget = 300ms;
    t.reply_margin = 3000ms;
    t.timeout_ttl = 600ms;
    return t;
}

common::url::Url url(std::string_view text) {
    return *common::url::parse(text);
}

// Lines logged by the "pac" module while it lives.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
        common::log::get("pac").sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = common::log::get("pac").sinks();
        std::erase(sinks, sink_);
    }
    std::string str() const { return text_.str(); }
    std::size_t count(std::string_view what) const {
        std::size_t n = 0;
        auto s = str();
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    }

  private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::string first(const Pac& pac, std::string_view address) {
    return pac.find_proxy(url(address)).front().to_proxy_url().value_or("DIRECT");
}

// Threads of this process whose name starts with the prefix.
int threads_named(std::string_view prefix) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (auto* e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with(prefix)) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

TEST(PacResult, ReadsEntries) {
    struct Case {
        std::string answer;
        std::vector<std::string> expected;  // proxy addresses, "DIRECT" for a direct entry
    };
    const Case cases[] = {
        {"", {"DIRECT"}},
        {"proxy p.example:3128", {"http://p.example:3128"}},
        {"PROXY p", {"http://p:80"}},
        {"PROXY", {"DIRECT"}},
        {"HTTPS secure:8443; HTTP h", {"https://secure:8443", "http://h:80"}},
        {"SOCKS s", {"socks5h://s:1080"}},
        {"SOCKS5 s:9050; SOCKS4 t", {"socks5h://s:9050", "socks4a://t:1080"}},
        {"PROXY fe80::1", {"http://[fe80::1]:80"}},
        {"PROXY [::1]:8080", {"http://[::1]:8080"}},
        {"PROXY []:8080; PROXY [::1]x", {"DIRECT"}},
        {"PROXY http://p.example:3128/", {"http://p.example:3128"}},
        {"PROXY a:65536; PROXY b:80x; PROXY c:; PROXY d:+81; DIRECT", {"http://d:81", "DIRECT"}},
        {"PROXY a:1; proxy a:1; DIRECT; DIRECT", {"http://a:1", "DIRECT"}},
        {"PROXY :8080; SOCKS :1080; PROXY b:81", {"http://b:81"}},
        {"PROXY a^b:80; PROXY a b; DIRECT", {"http://a:80", "DIRECT"}},
        {"FTP x:1;  ;\t PROXY  a:2  extra ", {"http://a:2"}},
        {"PROXY\xE2\x80\x83"
         "a:3",
         {"http://a:3"}},  // EM SPACE separates words too
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& p : parse_pac_result(c.answer)) got.push_back(p.to_proxy_url().value_or("DIRECT"));
        EXPECT_EQ(got, c.expected) << c.answer;
    }
}

TEST(PacRuntime, AnswersThroughTheScriptAndPrefersTheExtendedEntry) {
    auto pac = Pac::from_script(R"js(
        function FindProxyForURL(url, host) {
          if (host === "localhost") return "PROXY 127.0.0.1:3128";
          return "DIRECT";
        })js",
                                quick());
    ASSERT_TRUE(pac) << pac.error();
    EXPECT_EQ(first(*pac, "http://localhost:8080/a"), "http://127.0.0.1:3128");
    EXPECT_EQ(first(*pac, "http://127.0.0.1:8080/a"), "DIRECT");
    EXPECT_EQ(pac->first_proxy_url(url("http://127.0.0.1/")), std::nullopt);
    EXPECT_EQ(pac->first_proxy_url(url("http://localhost/"))->href(), "http://127.0.0.1:3128/");
    // No host, no script.
    EXPECT_EQ(first(*pac, "file:///etc/hosts"), "DIRECT");

    auto ex = Pac::from_script(R"js(
        function FindProxyForURL(url, host) { return "PROXY old:1"; }
        function FindProxyForURLEx(url, host) { return "SOCKS new:2"; })js",
                               quick());
    ASSERT_TRUE(ex) << ex.error();
    EXPECT_EQ(first(*ex, "http://a/"), "socks5h://new:2");
    auto only_ex = Pac::from_script("function FindProxyForURLEx(u, h) { return null; }", quick());
    ASSERT_TRUE(only_ex) << only_ex.error();
    EXPECT_EQ(first(*only_ex, "http://a/"), "DIRECT");
}

TEST(PacRuntime, ScriptsThatCannotBeLoaded) {
    struct Case {
        const char* name;
        std::string script;
        std::string error_start;
        std::string error_part;
    };
    const Case cases[] = {
        {"endless top-level loop", "while (true) {}", "PAC script error: ", "timeout"},
        {"loop that catches its interrupt", "for (;;) { try { while (true) {} } catch (e) {} }",
         "PAC script error: ", "timeout"},
        {"undeclared name in strict code", "undeclared = 1; function FindProxyForURL() { return 'DIRECT'; }",
         "PAC script error: ReferenceError", ""},
        {"64 MiB allocation loop",
         "var keep = [], mib = 'x'; while (mib.length < 1048576) mib += mib; for (;;) keep.push(mib + "
         "keep.length);",
         "PAC script error: ", "alloc"},
        {"deep recursion", "function down(n) { return down(n + 1) + 1; } down(0);",
         "PAC script error: RangeError", ""},
        // Recursion inside the engine's own C code, each at its built-in limit.
        {"recursion through a native function", "[1].map(function f() { return [1].map(f); });",
         "PAC script error: RangeError", ""},
        {"deeply nested expression", "eval(Array(3000).join('(') + '1' + Array(3000).join(')'));",
         "PAC script error: RangeError", ""},
        {"deeply nested pattern",
         "new RegExp(Array(20000).join('(?:') + 'a' + Array(20000).join(')')).test('a');",
         "PAC script error: RangeError", ""},
        {"deeply nested data", "JSON.parse(Array(5000).join('[') + Array(5000).join(']'));",
         "PAC script error: RangeError", ""},
        {"syntax the engine cannot read", "class A {}; async function FindProxyForURL() {}",
         "PAC script error: SyntaxError", ""},
        {"thrown at top level", "throw new Error('no proxies today');",
         "PAC script error: Error: no proxies today", ""},
        {"no entry function", "var FindProxyForURL = 3;", "PAC script does not define FindProxyForURL", ""},
        {"empty script", "", "PAC script does not define FindProxyForURL", ""},
    };
    // Filling the heap must not race the clock on a busy machine: only the endless loops get the
    // short deadline.
    Timing roomy = quick();
    roomy.load_deadline = 5000ms;
    roomy.load_wait = 8000ms;
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto timing = std::string(c.error_part) == "timeout" ? quick() : roomy;
        auto pac = Pac::from_script(c.script, timing);
        ASSERT_FALSE(pac) << c.name;
        EXPECT_TRUE(pac.error().starts_with(c.error_start)) << c.name << ": " << pac.error();
        EXPECT_NE(pac.error().find(c.error_part), std::string::npos) << c.name << ": " << pac.error();
        // Failures come from the worker, not from the loader giving up on it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, timing.load_wait) << c.name;
    }
    // Every worker of the failed loads ends.
    EXPECT_TRUE(tests::eventually([] { return threads_named("jorv-pac-") == 0; }, 3s));
}

TEST(PacRuntime, RunawayLookupsTimeOutAndTheRuntimeStaysUsable) {
    LogCapture log;
    auto pac = Pac::from_script(R"js(
        var calls = 0;
        function FindProxyForURL(url, host) {
          calls++;
          if (host === "loop.test") while (true) {}
          return "PROXY fine:" + calls;
        })js",
                                quick());
    ASSERT_TRUE(pac) << pac.error();
    EXPECT_TRUE(tests::eventually([] { return threads_named("jorv-pac-") == 2; }, 3s));

    EXPECT_EQ(first(*pac, "http://loop.test/"), "DIRECT");
    EXPECT_EQ(log.count("PAC evaluation for http://loop.test/ failed (script timed out); going DIRECT"), 1u)
        << log.str();
    // The time-out answer is kept only briefly...
    EXPECT_EQ(first(*pac, "http://loop.test/"), "DIRECT");
    EXPECT_EQ(log.count("loop.test/ failed"), 1u);
    // ...and the workers go on serving.
    EXPECT_TRUE(first(*pac, "http://ok.test/").starts_with("http://fine:"));
    std::this_thread::sleep_for(quick().timeout_ttl + 100ms);
    EXPECT_EQ(first(*pac, "http://loop.test/"), "DIRECT");
    EXPECT_EQ(log.count("loop.test/ failed (script timed out)"), 2u) << log.str();

    // Releasing the last handle ends both workers.
    pac = std::unexpected(std::string("released"));
    EXPECT_TRUE(tests::eventually([] { return threads_named("jorv-pac-") == 0; }, 3s));
}

TEST(PacRuntime, FailingLookupsGoDirectAndTheRuntimeStaysUsable) {
    LogCapture log;
    // Time enough for the heap to fill up even on a busy machine: this is about memory, not time.
    Timing roomy = quick();
    roomy.budget = 15000ms;
    roomy.reply_margin = 18500ms;
    auto pac = Pac::from_script(R"js(
        var calls = 0;
        function grow() {
          var keep = [], mib = 'y';
          while (mib.length < 1048576) mib += mib;
          for (;;) keep.push(mib + keep.length);
        }
        function down(n) { return down(n + 1) + 1; }
        function FindProxyForURL(url, host) {
          calls++;
          if (host === "memory.test") grow();
          if (host === "deep.test") down(0);
          if (host === "throw.test") throw new TypeError("bad host");
          return "PROXY fine:" + calls;
        })js",
                                roomy);
    ASSERT_TRUE(pac) << pac.error();
    const struct {
        const char* host;
        const char* error;
    } cases[] = {
        {"memory.test", "Error: alloc failed"},
        {"deep.test", "RangeError: "},
        {"throw.test", "TypeError: bad host"},
    };
    for (const auto& c : cases) {
        std::string target = std::string("http://") + c.host + "/";
        EXPECT_EQ(first(*pac, target), "DIRECT") << c.host;
        EXPECT_NE(log.str().find("PAC evaluation for " + target + " failed (" + c.error), std::string::npos)
            << log.str();
        EXPECT_TRUE(first(*pac, std::string("http://after.") + c.host + "/").starts_with("http://fine:"))
            << c.host;
    }
}

TEST(PacRuntime, WhatTheScriptSeesAndTheCacheKey) {
    LogCapture log;
    auto pac = Pac::from_script(R"js(
        function FindProxyForURL(url, host) {
          alert(url + " " + host);
          return "PROXY r" + Math.floor(Math.random() * 1e9) + ":1";
        })js",
                                quick());
    ASSERT_TRUE(pac) << pac.error();
    auto a = first(*pac, "https://user:secret@Example.COM:8443/path/x?q=1#frag");
    EXPECT_EQ(first(*pac, "https://example.com:8443/other?z"), a);  // one entry per secure origin
    EXPECT_EQ(log.count("PAC alert: https://example.com:8443/ example.com"), 1u) << log.str();
    EXPECT_EQ(log.str().find("secret"), std::string::npos);
    EXPECT_EQ(log.str().find("user"), std::string::npos);

    first(*pac, "wss://example.com/socket?token=1");
    EXPECT_EQ(log.count("PAC alert: wss://example.com/ example.com"), 1u) << log.str();
    auto p = first(*pac, "http://u:p@example.com/a/b?c=d#e");
    EXPECT_NE(first(*pac, "http://example.com/a/other"), p);
    EXPECT_EQ(log.count("PAC alert: http://example.com/a/b?c=d example.com"), 1u) << log.str();
    first(*pac, "http://[::1]:81/x");
    EXPECT_EQ(log.count("PAC alert: http://[::1]:81/x ::1"), 1u) << log.str();
}

TEST(PacRuntime, CacheIsEmptiedAtItsSize) {
    auto pac = Pac::from_script(R"js(
        function FindProxyForURL(url, host) { return "PROXY r" + Math.floor(Math.random() * 1e9) + ":1"; })js",
                                quick());
    ASSERT_TRUE(pac) << pac.error();
    auto kept = first(*pac, "http://h0/");
    for (int i = 1; i < 2048; ++i) first(*pac, "http://h" + std::to_string(i) + "/");
    EXPECT_EQ(first(*pac, "http://h0/"), kept);  // 2048 entries: all still there
    first(*pac, "http://h2048/");                // the next insertion empties the cache first
    EXPECT_NE(first(*pac, "http://h0/"), kept);
    EXPECT_EQ(first(*pac, "http://h2048/"), first(*pac, "http://h2048/"));
}

TEST(PacRuntime, StandardHelpers) {
    LogCapture log;
    // The host part of each address numbers a case; the script reports the case's value.
    auto pac = Pac::from_script(R"js(
        var cases = [
          "shExpMatch('http://a.example/x', 'http://*.example/*')",
          "shExpMatch('A.example', 'a.example')",
          "shExpMatch('aXexample', 'a.example')",
          "shExpMatch('a.b', 'a?b')",
          "shExpMatch('(x)+[y]', '(x)+[y]')",
          "isPlainHostName('intranet') + ',' + isPlainHostName('a.b')",
          "dnsDomainIs('www.Example.com', '.example.com') + ',' + dnsDomainIs('example.com', '.example.com')",
          "localHostOrDomainIs('www', 'www.example.com') + ',' + localHostOrDomainIs('www.other', 'www.example.com')",
          "dnsDomainLevels('a.b.c')",
          "isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0') + ',' + isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')",
          "isInNet('10.1.2.3', '10.0.0.0', '255.0.0') + ',' + isInNet('256.1.1.1', '0.0.0.0', '0.0.0.0')",
          "isInNetEx('10.9.9.9', '10.0.0.0/8') + ',' + isInNetEx('10.9.9.9', '10.0.0.0/33') + ',' + isInNetEx('::1', '::/0')",
          "isInNetEx('10.0.0.1', '10.0.0.1') + ',' + isInNetEx('10.0.0.2', '10.0.0.1')",
          "convert_addr('1.2.3.4')",
          "dnsResolve('[::1]')",
          "dnsResolve('no-such-host.invalid')",
          "dnsResolveEx('127.0.0.1')",
          "isResolvable('127.0.0.1') + ',' + isResolvableEx('no-such-host.invalid')",
          "weekdayRange('SUN', 'SAT') + ',' + weekdayRange('sun', 'sat', 'GMT') + ',' + weekdayRange('XYZ') + ',' + weekdayRange()",
          "dateRange(1, 2, 3) + ',' + dateRange(1, 'JAN') + ',' + dateRange('JAN', 'DEC') + ',' + dateRange(1900, 3000)",
          "timeRange(0, 23) + ',' + timeRange(0, 0, 0, 23, 59, 59) + ',' + timeRange('x') + ',' + timeRange(1, 2, 3)",
          "typeof myIpAddress() + ',' + (myIpAddressEx() === myIpAddress())",
          "typeof Duktape + ',' + typeof require + ',' + typeof print",
          "__jorv_dnsResolve()"
        ];
        function FindProxyForURL(url, host) {
          var i = parseInt(host.substring(1), 10), v;
          try { v = String(eval(cases[i])); } catch (e) { v = "threw " + e.name; }
          alert("case " + i + " = " + v);
          return "DIRECT";
        })js",
                                quick());
    ASSERT_TRUE(pac) << pac.error();
    const char* expected[] = {
        "true",
        "false",
        "false",
        "true",
        "true",
        "true,false",
        "true,false",
        "true,false",
        "2",
        "true,false",
        "false,false",
        "true,false,false",
        "true,false",
        "16909060",
        "::1",
        "null",
        "127.0.0.1",
        "true,false",
        "true,true,false,false",
        "false,false,true,true",
        "true,true,false,false",
        "string,true",
        "undefined,undefined,undefined",
        "threw TypeError",
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        first(*pac, "http://c" + std::to_string(i) + "/");
        auto line = "PAC alert: case " + std::to_string(i) + " = " + expected[i] + "\n";
        EXPECT_NE(log.str().find(line), std::string::npos) << "case " << i << "\n" << log.str();
    }
}

TEST(PacHelpers, NameResolutionAndLocalAddress) {
    EXPECT_EQ(dns_resolve_all(" [::1] "), std::vector<std::string>{"::1"});
    EXPECT_TRUE(dns_resolve_all("no-such-host.invalid").empty());
    auto local = dns_resolve_all("localhost");
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(local.front(), "127.0.0.1");  // IPv4 before IPv6
    for (std::size_t i = 1; i < local.size(); ++i) EXPECT_NE(local[i], local[i - 1]);
    EXPECT_FALSE(my_ip_address().empty());
}

TEST(DeadlinePassed, EmptyPastFuture) {
    auto slot = std::make_shared<std::optional<timespec>>();
    EXPECT_FALSE(deadline_passed(slot));
    EXPECT_FALSE(deadline_passed(nullptr));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *slot = now;  // equal to (or already before) the clock's reading
    EXPECT_TRUE(deadline_passed(slot));
    timespec later = now;
    later.tv_sec += 60;
    *slot = later;
    EXPECT_FALSE(deadline_passed(slot));
}
