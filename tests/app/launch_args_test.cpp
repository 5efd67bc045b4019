// Reading the program's arguments and "jorv:" deep links.
#include "app/launch_args.hpp"

#include <gtest/gtest.h>

namespace jorv::app {
namespace {

using V = std::vector<std::string>;

// Sets only the address list and the three optional values; the switches keep the defaults of
// LaunchArgs, and with() below turns on those a row needs.
LaunchArgs make(V urls, std::optional<std::string> dir = {}, std::optional<std::string> name = {},
                std::optional<std::string> referer = {}) {
    LaunchArgs a;
    a.urls = std::move(urls);
    a.dir = std::move(dir);
    a.name = std::move(name);
    a.referer = std::move(referer);
    return a;
}

TEST(LaunchArgs, ArgumentTable) {
    // Works on its own copy and returns it, so a row can set flags inside the initializer list.
    auto with = [](LaunchArgs a, auto set) {
        set(a);
        return a;
    };
    struct Case {
        V args;
        LaunchArgs expected;
    };
    // A repeated switch takes the last value, so "--dir /a /p /b" gives "/b". A value switch at
    // the very end has nothing to take and clears what came before: "--dir /a --dir" leaves no
    // folder, and "/f x.bin --name" no name. A link without a url adds nothing, not even its
    // referrer, and one that can't be read is passed over.
    std::vector<Case> cases{
        {{"--add", "ftp://h/f.bin", "--dir", "/tmp/D", "--silent"},
         with(make({"ftp://h/f.bin"}, "/tmp/D"), [](auto& a) { a.silent = true; })},
        // A value switch takes the next argument whatever it looks like.
        {{"/d", "--silent", "-d", "not an address"}, make({"--silent", "not an address"})},
        {{"--add"}, make({})},
        {{"--dir", "/a", "/p", "/b"}, make({}, "/b")},
        {{"--dir", "/a", "--dir"}, make({})},
        {{"/f", "x.bin", "--name"}, make({})},
        {{"--name", "x.bin", "--referer", "https://page/"}, make({}, {}, "x.bin", "https://page/")},
        // Schemes in any case, kept as written; switches only as written.
        {{"HTTPS://Example.com/A.ZIP", "--SILENT", "Ftp://h/x", "mailto:a@b", "file:///etc/passwd",
          "example.com/x"},
         make({"HTTPS://Example.com/A.ZIP", "Ftp://h/x"})},
        {{"/a", "https://h/1", "http://h/2", "/s"},
         with(make({"https://h/1", "http://h/2"}),
              [](auto& a) {
                  a.queue = true;
                  a.start_queue = true;
              })},
        {{"--queue", "--start-queue", "/n"},
         with(make({}),
              [](auto& a) {
                  a.queue = true;
                  a.start_queue = true;
                  a.silent = true;
              })},
        {{"--background"}, with(make({}), [](auto& a) { a.hidden = true; })},
        {{"--minimized"}, with(make({}), [](auto& a) { a.hidden = true; })},
        {{"/onboot"}, with(make({}), [](auto& a) { a.hidden = true; })},
        // A deep link's referrer replaces an earlier --referer, and a later one replaces it in turn.
        {{"--referer", "https://one/", "jorv://add?url=https%3A%2F%2Fh%2Fa.zip&referer=https%3A%2F%2Ftwo%2F"},
         make({"https://h/a.zip"}, {}, {}, "https://two/")},
        {{"JORV://add?url=https%3A%2F%2Fh%2Fa.zip&referrer=https%3A%2F%2Ftwo%2F", "--referer",
          "https://one/"},
         make({"https://h/a.zip"}, {}, {}, "https://one/")},
        {{"jorv://add?referer=https%3A%2F%2Ftwo%2F", "jorv://%%"}, make({})},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The joined arguments only name the failing row in the message.
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(parse_args(c.args), c.expected) << shown;
    }
}

// A link gives a target only when it carries a url; a referrer alone is not enough.
TEST(LaunchArgs, DeepLinkTargets) {
    struct Case {
        std::string link;
        std::optional<DeepLinkTarget> expected;
    };
    // The part before the query does not matter: "x/y" works like "add". Values are decoded, so
    // "%20" and "+" both become a space, and "%3Fx%3D1" becomes part of the address as "?x=1". The
    // last of a repeated key wins, and both spellings of the referrer fill one field, so
    // "referer=r1&referrer=r2" gives "r2". The fragment after "#" is cut off.
    std::vector<Case> cases{
        {"jorv://add?url=https%3A%2F%2Fh%2Fa%20b.zip%3Fx%3D1&referrer=https%3A%2F%2Fpage%2F",
         DeepLinkTarget{"https://h/a b.zip?x=1", "https://page/"}},
        {"jorv://x/y?url=first&url=second", DeepLinkTarget{"second", std::nullopt}},
        {"jorv://?url=a+b&referer=r1&referrer=r2#frag", DeepLinkTarget{"a b", "r2"}},
        {"jorv://add?referer=https%3A%2F%2Fpage%2F", std::nullopt},
        {"jorv://add", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(deep_link_target(c.link), c.expected) << c.link;
}

}  // namespace
}  // namespace jorv::app
