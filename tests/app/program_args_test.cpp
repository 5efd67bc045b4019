// The program's own switches: the tests' switches are taken only by a build made for the tests.
#include "app/program_args.hpp"

#include <gtest/gtest.h>

namespace jorv::app {
namespace {

TEST(ProgramArgs, TestSwitchesOnlyInTestBuilds) {
    for (const char* sw : {"--pages", "--locales"}) {
        SCOPED_TRACE(sw);
        auto user_build = parse_program_args({sw, "/tmp/x"}, false);
        ASSERT_FALSE(user_build);
        EXPECT_EQ(user_build.error(), std::string(sw) + " is a switch of the test builds only");
        auto test_build = parse_program_args({sw, "/tmp/x"}, true);
        ASSERT_TRUE(test_build) << test_build.error();
        EXPECT_EQ(std::string(sw) == "--pages" ? test_build->pages_dir : test_build->locales_dir, "/tmp/x");
        EXPECT_EQ(parse_program_args({sw}, true).error(), std::string(sw) + " needs a value");
    }
    // The bridge is no test switch: a program without a display runs behind it.
    auto bridge =
        parse_program_args({"--headless", "--http-bridge", "127.0.0.1:0", "http://a.test/f"}, false);
    ASSERT_TRUE(bridge) << bridge.error();
    EXPECT_EQ(bridge->http_bridge, "127.0.0.1:0");
    EXPECT_EQ(bridge->launch.urls, std::vector<std::string>{"http://a.test/f"});
    EXPECT_EQ(parse_program_args({"--http-bridge", "127.0.0.1:0"}, false).error(),
              "--http-bridge needs --headless");
}

}  // namespace
}  // namespace jorv::app
