// The self-test's commands through jorv-cmd, a real process whose environment sets the mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/tools/jorv_cmd_driver.hpp"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tests::JorvCmd;

// JORV_SELFTEST for the programs started in its scope (none: unset).
class SelftestEnv {
  public:
    explicit SelftestEnv(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("JORV_SELFTEST")) old_ = old;
        if (value)
            ::setenv("JORV_SELFTEST", value->c_str(), 1);
        else
            ::unsetenv("JORV_SELFTEST");
    }
    ~SelftestEnv() {
        if (old_)
            ::setenv("JORV_SELFTEST", old_->c_str(), 1);
        else
            ::unsetenv("JORV_SELFTEST");
    }

  private:
    std::optional<std::string> old_;
};

json plant(const fs::path& data, const std::optional<std::string>& mode, const std::string& name) {
    SelftestEnv env(mode);
    JorvCmd tool(data);
    return tool.call("selftest_plant_orphan", {{"name", name}});
}

TEST(SelftestCommands, TheFolderIsTheFirstDirItemAndNeverALinkOrARelativePath) {
    tests::Sandbox tmp;
    auto root = tmp.path().string();
    fs::create_directories(tmp / "real");
    fs::create_symlink(tmp / "real", tmp / "link");
    struct Case {
        std::string value;
        json answer;  // {"ok": path} or {"error": text}
    };
    const Case cases[] = {
        {"x=1&dir=" + root + "/st", {{"ok", root + "/st/probe.jorvpart"}}},
        {"dir=" + root + "/first&dir=" + root + "/second", {{"ok", root + "/first/probe.jorvpart"}}},
        {"xdir=" + root + "/no&dir=" + root + "/yes", {{"ok", root + "/yes/probe.jorvpart"}}},
        {"dir=&dir=" + root + "/after-empty", {{"ok", root + "/after-empty/probe.jorvpart"}}},
        {"dir=" + root + "/deep/er/", {{"ok", root + "/deep/er/probe.jorvpart"}}},
        {"dir=relative/st", {{"error", "refused self-test folder relative/st"}}},
        {"dir=" + root + "/link", {{"error", "refused self-test folder " + root + "/link"}}},
    };
    for (const auto& c : cases) {
        auto got = plant(tmp / "data", c.value, "probe");
        got.erase("id");
        EXPECT_EQ(got, c.answer) << c.value;
    }
    EXPECT_FALSE(fs::exists(tmp / "real/probe.jorvpart"));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "st").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SelftestCommands, APlantedPartFileIsSixtyFourKibibytesOfZerosUnderAPlainName) {
    tests::Sandbox tmp;
    auto mode = "dir=" + (tmp / "st").string();
    for (std::string bad : {"../x", ".x", "", "a/b", "a\\b"})
        EXPECT_EQ(plant(tmp / "data", mode, bad)["error"], "bad name " + bad) << bad;
    EXPECT_FALSE(fs::exists(tmp / "x.jorvpart"));

    // An older file is replaced, and a link under the name is not followed.
    fs::create_directories(tmp / "st");
    { std::ofstream(tmp / "st/orphan.jorvpart") << "older and longer than nothing"; }
    fs::create_symlink(tmp / "target", tmp / "st/linked.jorvpart");
    EXPECT_EQ(plant(tmp / "data", mode, "orphan")["ok"], (tmp / "st/orphan.jorvpart").string());
    EXPECT_EQ(tests::read_file(tmp / "st/orphan.jorvpart"), std::string(65536, '\0'));
    EXPECT_TRUE(plant(tmp / "data", mode, "linked").contains("error"));
    EXPECT_FALSE(fs::exists(tmp / "target"));

    // The empty value turns the mode on with the default folder.
    auto name = "probe-" + std::to_string(::getpid());
    EXPECT_EQ(plant(tmp / "data", "", name)["ok"], "/tmp/jorv-selftest/" + name + ".jorvpart");
    fs::remove("/tmp/jorv-selftest/" + name + ".jorvpart");
}

TEST(SelftestCommands, OutsideTheModeOnlyTheReportIsWritten) {
    tests::Sandbox tmp;
    {
        SelftestEnv env(std::nullopt);
        JorvCmd tool(tmp / "data");
        EXPECT_EQ(tool.call("selftest_eval", {{"label", "main"}, {"js", "1"}})["error"], "self-test only");
        EXPECT_EQ(tool.call("selftest_plant_orphan", {{"name", "probe"}})["error"], "self-test only");
        json report{{"when", "2026-12-18T08:00:00Z"},
                    {"passed", 1},
                    {"failed", 0},
                    {"results", {{{"name", "appInfo"}, {"ok", true}, {"detail", "v2.0.0"}, {"ms", 3}}}}};
        EXPECT_EQ(tool.call("selftest_report", {{"report", report}})["ok"],
                  (tmp / "data/selftest.json").string());
        EXPECT_EQ(tests::read_file(tmp / "data/selftest.json"), report.dump(2) + "\n");
        struct stat st {};
        ASSERT_EQ(::stat((tmp / "data/selftest.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // In the mode, a window that does not exist (jorv-cmd has none).
    SelftestEnv env("dir=" + (tmp / "st").string());
    JorvCmd tool(tmp / "data");
    EXPECT_EQ(tool.call("selftest_eval", {{"label", "player-1"}, {"js", "1"}})["error"], "no such window");
}

}  // namespace
}  // namespace jorv
