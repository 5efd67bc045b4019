// The desktop opener's program start: an argument vector handed to the program as it is, never a shell.
#include "app/commands/opener.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace jorv::app::commands {
namespace {

namespace fs = std::filesystem;

TEST(DesktopOpener, SpawnsTheProgramWithItsArgumentsAsGiven) {
    jorv::tests::Sandbox box;
    const fs::path& dir = box.path();
    // A name a shell would expand or split: the program must get it byte for byte.
    fs::path target = dir / "a b;$(echo x)*.txt";
    auto opener = desktop_opener();
    ASSERT_TRUE(opener->spawn({"touch", target.string()}).has_value());
    for (int i = 0; i < 200 && !fs::exists(target); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(target));

    auto missing = opener->spawn({(dir / "no-such-program").string(), "x"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(opener->spawn({}).has_value());
}

}  // namespace
}  // namespace jorv::app::commands
