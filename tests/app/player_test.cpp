// Outside players: what a recording program or .desktop file is started with, the refusals, and the
// players found on a search path.
#include "app/player.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace jorv::app::player {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text, bool executable) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, before the file is made executable
    // or run. Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all);
}

// A player that writes its arguments, whether it leads a session of its own and whether it inherited the
// descriptor `leaked`, and then a last line, so that the file is whole once "end" is in it.
fs::path recorder(const fs::path& dir, const std::string& name, const fs::path& out, int leaked) {
    auto path = dir / name;
    // The sixth field of /proc/PID/stat is the session id, which equals the pid in a session
    // leader. The second field is the script's own name, so a name with a space would shift the
    // fields and hide the session line. The output goes to a .tmp file that is then renamed, so a
    // reader finds either no file or a whole one.
    write_file(path,
               "#!/bin/sh\n"
               "{ for a in \"$@\"; do echo \"arg:$a\"; done\n"
               "  read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ \"$sid\" = \"$$\" ] && echo own-session\n"
               "  [ -e /proc/$$/fd/" +
                   std::to_string(leaked) +
                   " ] && echo inherited\n"
                   "  echo end; } > '" +
                   out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'\n",
               true);
    return path;
}

// Leaving external empty stands for a download with nothing to play yet; setting audio stands for
// a video whose sound is a stream of its own. Other fields keep their defaults.
core::PlayInfo described(std::optional<std::string> external, std::optional<std::string> audio) {
    core::PlayInfo info;
    info.external = std::move(external);
    info.external_audio = std::move(audio);
    return info;
}

class OutsidePlayer : public ::testing::Test {
  protected:
    // Opened without O_CLOEXEC on purpose of the check: a started program inherits this descriptor
    // unless the code that starts it closes it, and the recorder then reports "inherited".
    void SetUp() override { leaked_ = ::open("/dev/null", O_RDONLY); }
    void TearDown() override { ::close(leaked_); }
    jorv::tests::Sandbox box_;
    int leaked_ = -1;
};

TEST_F(OutsidePlayer, StartsTheProgramWithTheFileAndTheSeparateSoundItsFamilyTakes) {
    struct Case {
        std::string program;
        std::optional<std::string> audio;
        std::string expected;
    };
    const std::string video = "http://127.0.0.1:9/1/video.m3u8";
    const std::string sound = "http://127.0.0.1:9/1/audio.m3u8";
    // The family is found in the program's file name, ignoring case and at any position:
    // "My-VLC-build" gets --input-slave and "mpv.real" gets --audio-file. Without separate sound
    // the video is the one argument, whatever the name.
    const Case cases[] = {
        {"recorder", std::nullopt, "arg:" + video + "\n"},
        {"My-VLC-build", sound, "arg:" + video + "\narg:--input-slave=" + sound + "\n"},
        {"mpv.real", sound, "arg:" + video + "\narg:--audio-file=" + sound + "\n"},
        // The first family of the table wins when the name holds both.
        {"vlc-and-mpv", sound, "arg:" + video + "\narg:--input-slave=" + sound + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // With an output file for each case, the wait below cannot be satisfied by what an earlier
        // player wrote.
        auto out = box_ / ("out-" + c.program);
        auto program = recorder(box_ / "bin", c.program, out, leaked_);
        ASSERT_TRUE(open_in(program.string(), described(video, c.audio)).has_value());
        // The comparison is exact, so an "inherited" line or an additional argument would fail it,
        // and so would a missing "own-session".
        EXPECT_EQ(jorv::tests::file_when_there(out), c.expected + "own-session\nend\n");
    }
}

TEST_F(OutsidePlayer, RefusesWhatItCannotPlayAndNamesAProgramThatCannotStart) {
    // The recorder exists and would run, so the first two refusals come from open_in itself and
    // not from a failed start. Its name belongs to no family that takes separate sound.
    auto program = recorder(box_ / "bin", "celluloid", box_ / "never", leaked_);
    auto no_external = open_in(program.string(), described(std::nullopt, std::nullopt));
    ASSERT_FALSE(no_external.has_value());
    EXPECT_EQ(no_external.error(), "this download cannot be played yet");

    auto separate = open_in(program.string(), described("/tmp/a.mp4", "http://127.0.0.1:9/a"));
    ASSERT_FALSE(separate.has_value());
    EXPECT_EQ(separate.error(),
              "this player cannot play a video whose sound is separate until the download has finished");

    auto missing_path = (box_ / "no-such-vlc").string();
    auto missing = open_in(missing_path, described("/tmp/a.mp4", std::nullopt));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "cannot start " + missing_path + ": No such file or directory");
    // The name holds "vlc" so that the separate sound is accepted, and the call gets as far as the
    // missing file instead of stopping at the refusal above.
    auto missing_desktop = (box_ / "gone-vlc.desktop").string();
    auto gone = open_in(missing_desktop, described("/tmp/a.mp4", "http://127.0.0.1:9/a"));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "cannot start " + missing_desktop + ": No such file or directory");
    EXPECT_FALSE(fs::exists(box_ / "never"));
}

TEST_F(OutsidePlayer, ADesktopFileOpensTheFileThroughItsExecLineOrStartsItsProgramWithTheSound) {
    auto out = box_ / "out";
    auto program = recorder(box_ / "bin", "player", out, leaked_);
    auto desktop = box_ / "apps" / "org.videolan.VLC.desktop";
    // The extra flag in the Exec line tells the two ways of starting apart: it shows up among the
    // arguments when the desktop entry is launched, and is absent when its program is started
    // directly with the sound option.
    write_file(
        desktop,
        "[Desktop Entry]\nType=Application\nName=VLC\nExec=" + program.string() + " --started-by-gio %f\n",
        false);
    // The space in the name shows that the path arrives as one argument.
    auto file = box_ / "video file.mp4";
    write_file(file, "x", false);

    ASSERT_TRUE(open_in(desktop.string(), described(file.string(), std::nullopt)).has_value());
    EXPECT_EQ(jorv::tests::file_when_there(out),
              "arg:--started-by-gio\narg:" + file.string() + "\nown-session\nend\n");
    // Without this the next wait would find the first run's output and return at once.
    fs::remove(out);

    const std::string sound = "http://127.0.0.1:9/1/audio.m3u8";
    // The program is called "player", so the VLC option has to come from the desktop entry and not
    // from the name of the program behind it.
    ASSERT_TRUE(open_in(desktop.string(), described(file.string(), sound)).has_value());
    EXPECT_EQ(jorv::tests::file_when_there(out),
              "arg:" + file.string() + "\narg:--input-slave=" + sound + "\nown-session\nend\n");

    // This entry names the same working program, but its player has no known option for separate
    // sound, so it is refused.
    auto other = box_ / "apps" / "org.gnome.Totem.desktop";
    write_file(other, "[Desktop Entry]\nType=Application\nName=Videos\nExec=" + program.string() + " %U\n",
               false);
    auto refused = open_in(other.string(), described(file.string(), sound));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "this player cannot play a video whose sound is separate until the download has finished");
}

TEST(MediaPlayers, ListsTheKnownPlayersFoundOnAbsoluteSearchPathEntriesInOrder) {
    jorv::tests::Sandbox box;
    write_file(box / "first" / "mpv", "#!/bin/sh\n", true);
    write_file(box / "second" / "vlc", "#!/bin/sh\n", true);
    write_file(box / "second" / "mpv", "#!/bin/sh\n", true);
    // Being on the path is not enough: this file lacks the execute permission, and the celluloid
    // below is a folder, which has execute bits of its own but cannot be run.
    write_file(box / "second" / "totem", "not a program\n", false);
    write_file(box / "second" / "celluloid" / "inner", "a folder, not a program\n", false);
    // A relative entry is never searched, even when it resolves from where we run.
    write_file(box / "rel" / "totem", "#!/bin/sh\n", true);
    auto cwd = fs::current_path();
    // The current folder belongs to the whole process, so it is changed just around the call and
    // put back before the first assertion, which could leave the test early.
    fs::current_path(box.path());
    // The list also holds an empty entry, between the two colons, and a folder that does not
    // exist; neither may add a player or stop the search.
    auto players =
        media_players("rel:" + (box / "first").string() + "::" + (box / "second").string() + ":/nonexistent");
    fs::current_path(cwd);
    ASSERT_EQ(players.size(), 2u);
    // The result follows the order of the known players, not of the folders: VLC comes first
    // though it lies in the second folder. For mpv, which both folders have, the earlier folder
    // wins, and it is listed once.
    EXPECT_EQ(players[0].name, "VLC");
    EXPECT_EQ(players[0].path, (box / "second" / "vlc").string());
    EXPECT_EQ(players[1].name, "mpv");
    EXPECT_EQ(players[1].path, (box / "first" / "mpv").string());
    EXPECT_TRUE(media_players("").empty());
}

}  // namespace
}  // namespace jorv::app::player
