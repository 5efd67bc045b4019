// The program's pages as the bridge and the web views get them, and the bridge's address rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/shell/http_bridge.hpp"
#include "app/shell/pages.hpp"
#include "app/shell/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace jorv::app::shell {
namespace {

// Names are compared with their exact case, and the first match wins. A missing header gives an
// empty string, in which any search for text finds nothing, so a check that something is absent
// needs another one showing that the header is there.
std::string header(const Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

Pages fixture() {
    // The arrays are static so that they outlive the returned Pages, whether or not it copies
    // them. The sizes below subtract 1 to leave out the zero byte that ends a string literal.
    static const unsigned char index[] = "<html><head><title>t</title></head><body></body></html>";
    static const unsigned char script[] = "console.log(1)";
    static const EmbeddedFile files[] = {{"/index.html", index, sizeof index - 1},
                                         {"/assets/a.js", script, sizeof script - 1}};
    return Pages::from_files(files);
}

TEST(Pages, TheBridgeIndexCarriesItsBootstrapUnderAFreshNonce) {
    auto pages = fixture();
    Boot boot{"progress-7", "http", "tok"};
    auto a = pages.serve("/", &boot);
    auto b = pages.serve("/index.html", &boot);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
    auto csp = header(a, "Content-Security-Policy");
    auto at = csp.find("'nonce-");
    ASSERT_NE(at, std::string::npos) << csp;
    // The marker 'nonce- with its opening quote is 7 characters long, so the value starts at at +
    // 7 and runs to the next quote. With the marker at 20 and the closing quote at 30, the length
    // is 30 - 20 - 7 = 3.
    std::string nonce = csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
    // The bootstrap has to follow the opening head tag directly, so it runs before any other
    // script of the page, and its nonce must equal the one in the header or the browser would
    // refuse to run it.
    EXPECT_NE(a.body.find("<head><script nonce=\"" + nonce + "\">window.__JORV__="), std::string::npos)
        << a.body;
    EXPECT_NE(header(b, "Content-Security-Policy"), csp);  // one nonce per page load
    // The keys come in alphabetical order, not in the order of the Boot fields, and the platform
    // is added by the page code.
    EXPECT_NE(a.body.find(R"({"label":"progress-7","platform":"linux","token":"tok","transport":"http"})"),
              std::string::npos);

    // The web view's index has no inline script and a policy that allows none.
    auto native = pages.serve("/index.html", nullptr);
    EXPECT_EQ(native.body.find("<script"), std::string::npos);
    EXPECT_EQ(header(native, "Content-Security-Policy").find("nonce"), std::string::npos);
    EXPECT_NE(header(native, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);

    auto js = pages.serve("/assets/a.js", &boot);
    EXPECT_EQ(js.body, "console.log(1)");
    EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
    // A path that is not exactly one of the files gets a 404: an unknown name, one that climbs
    // with "..", and a known name with a slash after it.
    for (auto missing : {"/assets/b.js", "/../index.html", "/assets/../../etc/passwd", "/index.html/"})
        EXPECT_EQ(pages.serve(missing, &boot).status, 404) << missing;
}

TEST(Pages, OnlyAPlayerPageMayReadThePlayersAddresses) {
    auto pages = fixture();
    // The third argument is a list of extra sources, separated by spaces, that is added to the
    // page's policy.
    auto player = header(pages.serve("/index.html", nullptr, "blob: jorvplay: http://127.0.0.1:4312"),
                         "Content-Security-Policy");
    // The semicolons on both sides pin the whole directive, so a further source slipping into it
    // would fail the check. The same holds for connect-src below, while script-src must stay at
    // 'self' alone.
    EXPECT_NE(player.find("; media-src 'self' blob: jorvplay: http://127.0.0.1:4312; "), std::string::npos)
        << player;
    EXPECT_NE(player.find("; connect-src 'self' blob: jorvplay: http://127.0.0.1:4312; "), std::string::npos)
        << player;
    EXPECT_NE(player.find("default-src 'self'; script-src 'self'; "), std::string::npos) << player;
    auto other = header(pages.serve("/index.html", nullptr), "Content-Security-Policy");
    EXPECT_EQ(other.find("media-src"), std::string::npos) << other;
    EXPECT_EQ(other.find("jorvplay"), std::string::npos) << other;
    EXPECT_NE(other.find("; connect-src 'self'; "), std::string::npos) << other;
}

TEST(Pages, ABootstrapCannotEndItsScript) {
    auto script = bootstrap_script({"</script><script>alert(1)</script>", "http", "<!--"});
    EXPECT_EQ(script.find('<'), std::string::npos) << script;
    EXPECT_NE(script.find("\\u003c/script>"), std::string::npos);
}

TEST(Pages, AFolderServesItsFiles) {
    jorv::tests::Sandbox box;
    auto dir = box.path() / "pages";
    std::filesystem::create_directories(dir / "assets");
    std::ofstream(dir / "index.html") << "<head></head>";
    std::ofstream(dir / "assets" / "x.css") << "body{}";
    auto pages = Pages::from_folder(dir);
    ASSERT_TRUE(pages.has_value()) << pages.error();
    EXPECT_EQ(pages->serve("/assets/x.css", nullptr).body, "body{}");
    EXPECT_EQ(pages->serve("/assets/x.css", nullptr).content_type, "text/css; charset=utf-8");
    std::filesystem::remove_all(dir);
    // A folder that is gone gives an error, not an empty set of pages.
    EXPECT_FALSE(Pages::from_folder(dir).has_value());
}

TEST(Pages, TheBridgeBindsTheLoopbackAddressOnly) {
    // Port 0 is a valid answer, asking the system for a free port, so callers have to test whether
    // there is a value and not whether the number is zero.
    EXPECT_EQ(loopback_port("127.0.0.1:0"), 0);
    EXPECT_EQ(loopback_port("127.0.0.1:8123"), 8123);
    for (auto bad : {"0.0.0.0:0", "localhost:0", "127.0.0.2:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000",
                     "127.0.0.1:8x", "[::1]:0", ":0"})
        EXPECT_FALSE(loopback_port(bad).has_value()) << bad;
}

TEST(PageHook, TheEventScriptCallsThePageHook) {
    // The payload is JSON placed in the script as a literal, with its escapes kept. The guard
    // before the call makes the script do nothing in a page that has not set the hook yet.
    EXPECT_EQ(page_event_script("toast", R"({"level":"info","message":"a\"b"})"),
              R"(window.__jorvEvent && window.__jorvEvent("toast", {"level":"info","message":"a\"b"});)");
    // U+2028 is legal inside a JSON string, but JavaScript engines before ES2019 take it as a line
    // end that breaks the literal, so it has to leave as an escape.
    EXPECT_EQ(page_event_script("x", "\"\xE2\x80\xA8\""),
              "window.__jorvEvent && window.__jorvEvent(\"x\", \"\\u2028\");");
}

}  // namespace
}  // namespace jorv::app::shell
