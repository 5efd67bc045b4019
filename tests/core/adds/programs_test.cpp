// The search for yt-dlp and ffmpeg, in real folders: the order of the places, folders as candidates,
// files without the executable bit, and PATH entries that are empty or relative.
#include <gtest/gtest.h>

#include <fstream>

#include "core/adds/programs.hpp"
#include "tests/core/manager/adds_hooks.hpp"
#include "tests/servers/launchers.hpp"

namespace adds = jorv::core::adds;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);  // never executable
}

class ProgramSearchTest : public ::testing::Test {
  protected:
    void TearDown() override { adds::TestHooks::program_search(std::nullopt, std::nullopt); }
    void search(std::string path, std::vector<fs::path> standard = {}) {
        adds::TestHooks::program_search(std::move(path), std::move(standard));
    }
    jorv::tests::Sandbox dir;
};

}  // namespace

TEST_F(ProgramSearchTest, CandidateFirstThenExtraThenPathThenSystemFolders) {
    auto root = dir.path();
    touch(root / "cand" / "yt-dlp");
    touch(root / "extra" / "yt-dlp");
    touch(root / "a" / "yt-dlp");
    touch(root / "sys" / "yt-dlp");
    touch(root / "sys" / "ffmpeg");
    search((root / "a").string(), {root / "sys"});

    EXPECT_EQ(adds::site::find(root / "cand", root / "extra"),
              root / "cand" / "yt-dlp");  // a folder as candidate
    EXPECT_EQ(adds::site::find(root / "cand" / "yt-dlp", std::nullopt), root / "cand" / "yt-dlp");
    EXPECT_EQ(adds::site::find(root / "missing", root / "extra"), root / "extra" / "yt-dlp");
    EXPECT_EQ(adds::site::find(fs::path(), std::nullopt), root / "a" / "yt-dlp");
    EXPECT_EQ(adds::site::find(std::nullopt, root / "nothing-here"), root / "a" / "yt-dlp");
    // ffmpeg has no extra folder: PATH's folder lacks it, the system folder has it.
    EXPECT_EQ(adds::find_ffmpeg(std::nullopt), root / "sys" / "ffmpeg");
    search("", {});
    EXPECT_EQ(adds::find_ffmpeg(std::nullopt), std::nullopt);
    EXPECT_EQ(adds::find_ffmpeg(root / "sys" / "ffmpeg"), root / "sys" / "ffmpeg");
}

TEST_F(ProgramSearchTest, PathSkipsEmptyAndRelativeEntries) {
    auto root = dir.path();
    touch(root / "a" / "ffmpeg");
    touch(root / "b" / "ffmpeg");
    // A relative entry names a folder under the current one, which must not be searched.
    auto here = fs::current_path();
    fs::current_path(root);
    touch(root / "rel" / "ffmpeg");
    search("::" + (root / "a").string() + "::rel:" + (root / "b").string(), {});
    EXPECT_EQ(adds::find_ffmpeg(std::nullopt), root / "a" / "ffmpeg");
    fs::remove(root / "a" / "ffmpeg");
    EXPECT_EQ(adds::find_ffmpeg(std::nullopt), root / "b" / "ffmpeg");
    fs::remove(root / "b" / "ffmpeg");
    EXPECT_EQ(adds::find_ffmpeg(std::nullopt), std::nullopt);
    fs::current_path(here);
}

TEST_F(ProgramSearchTest, LinksAreFollowedAndFoldersNamedLikeTheProgramAreNot) {
    auto root = dir.path();
    touch(root / "real" / "ffmpeg-5");
    fs::create_directories(root / "a");
    fs::create_symlink(root / "real" / "ffmpeg-5", root / "a" / "ffmpeg");
    fs::create_directories(root / "b" / "ffmpeg");  // a folder, with no ffmpeg inside
    search((root / "b").string() + ":" + (root / "a").string(), {});
    EXPECT_EQ(adds::find_ffmpeg(std::nullopt), root / "a" / "ffmpeg");
    fs::create_symlink(root / "gone", root / "c-ffmpeg");
    EXPECT_EQ(adds::find_ffmpeg(root / "c-ffmpeg"), root / "a" / "ffmpeg");  // a dangling link is no file
}
