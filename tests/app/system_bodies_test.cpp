#include <gtest/gtest.h>

#include "app/commands/bodies.hpp"

namespace {

// A path typed or pasted into the settings often carries white space or a line end around it.
TEST(FindFfmpeg, TheConfiguredProgramIsTakenWithoutSurroundingWhiteSpace) {
    for (const char* configured : {"/bin/sh", " /bin/sh ", "\t/bin/sh\n", "/bin/sh\r\n"})
        EXPECT_EQ(jorv::app::commands::find_ffmpeg(configured), "/bin/sh") << '"' << configured << '"';
}

}  // namespace
