// The self-test's commands through jorv-cmd, a real process whose environment sets the mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/other_user.hpp"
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

json folder_answer(const fs::path& data, const std::optional<std::string>& mode) {
    SelftestEnv env(mode);
    JorvCmd tool(data);
    auto got = tool.call("selftest_folder");
    got.erase("id");
    return got;
}

// The folder is the first "dir=" item, an empty one included; a relative path, a link, a folder others may
// write to or another user's is refused, both where the page asks for the folder and where a part file is
// planted. An existing folder of one's own is left as it is.
TEST(SelftestCommands, TheFolderIsTheFirstDirItemAndOnlyAPrivateOneOfTheUsers) {
    tests::Sandbox tmp;
    auto root = tmp.path().string();
    fs::create_directories(tmp / "real");
    fs::create_symlink(tmp / "real", tmp / "link");
    for (auto [name, mode] : {std::pair{"open", 0777}, {"group", 0770}, {"mine", 0755}}) {
        fs::create_directories(tmp / name);
        ASSERT_EQ(::chmod((tmp / name).c_str(), mode), 0);
    }
    auto refused = [](const std::string& folder) {
        return json{{"error", "refused self-test folder " + folder}};
    };
    struct Case {
        std::string value;
        json answer;  // {"ok": folder} or {"error": text}
    };
    std::vector<Case> cases = {
        {"x=1&dir=" + root + "/st", {{"ok", root + "/st"}}},
        {"dir=" + root + "/first&dir=" + root + "/second", {{"ok", root + "/first"}}},
        {"xdir=" + root + "/no&dir=" + root + "/yes", {{"ok", root + "/yes"}}},
        {"dir=" + root + "/deep/er/", {{"ok", root + "/deep/er"}}},
        {"dir=" + root + "/mine", {{"ok", root + "/mine"}}},
        // Taken as it is: the page used to decode "+" and "%20" and name another folder.
        {"dir=" + root + "/a+b%20c", {{"ok", root + "/a+b%20c"}}},
        {"dir=&dir=" + root + "/after-empty", refused("")},
        {"dir=relative/st", refused("relative/st")},
        {"dir=" + root + "/link", refused(root + "/link")},
        {"dir=" + root + "/open", refused(root + "/open")},
        {"dir=" + root + "/group", refused(root + "/group")},
        {"dir=/tmp", refused("/tmp")},
    };
    // Another user's folder can be made only by root.
    fs::create_directories(tmp / "others");
    if (::chown((tmp / "others").c_str(), 65534, 65534) == 0)
        cases.push_back({"dir=" + root + "/others", refused(root + "/others")});
    for (const auto& c : cases) {
        EXPECT_EQ(folder_answer(tmp / "data", c.value), c.answer) << c.value;
        auto planted = plant(tmp / "data", c.value, "probe");
        planted.erase("id");
        auto want = c.answer.contains("ok")
                        ? json{{"ok", c.answer["ok"].get<std::string>() + "/probe.jorvpart"}}
                        : c.answer;
        EXPECT_EQ(planted, want) << c.value;
    }
    for (const char* name : {"real", "open", "group", "after-empty"})
        EXPECT_FALSE(fs::exists(tmp / name / "probe.jorvpart")) << name;
    EXPECT_FALSE(fs::exists(tmp / "after-empty"));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "st").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((tmp / "mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((tmp / "open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

// Every folder on the way counts, not only the last: a link above it, a folder others may write to above
// it, or another user's folder above it could have the folder swapped under the self-test.
TEST(SelftestCommands, EveryFolderOnTheWayIsTheUsersOrRootsAndNoLink) {
    tests::Sandbox tmp;
    auto root = tmp.path().string();
    fs::create_directories(tmp / "real/inner");
    fs::create_symlink(tmp / "real", tmp / "link");
    fs::create_directories(tmp / "open/inner");
    ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
    fs::create_directories(tmp / "sticky");
    ASSERT_EQ(::chmod((tmp / "sticky").c_str(), 01777), 0);
    struct Case {
        std::string folder;
        bool accepted;
    };
    std::vector<Case> cases = {
        {root + "/link/inner", false}, {root + "/link/made", false},
        {root + "/open/inner", false}, {root + "/sticky/inner", true},  // as in /tmp
        {root + "/real/inner", true},
    };
    if (tests::OtherUserConnections::possible()) {
        fs::create_directories(tmp / "others/inner");
        ASSERT_EQ(::chown((tmp / "others").c_str(), tests::kNobody, tests::kNobody), 0);
        ASSERT_EQ(::chmod((tmp / "others").c_str(), 0755), 0);
        cases.push_back({root + "/others/inner", false});
    } else {
        std::cerr << "another user's folder needs root to make; that case is left out\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto want =
            c.accepted ? json{{"ok", c.folder}} : json{{"error", "refused self-test folder " + c.folder}};
        EXPECT_EQ(folder_answer(tmp / "data", "dir=" + c.folder), want);
        auto planted = plant(tmp / "data", "dir=" + c.folder, "probe");
        planted.erase("id");
        EXPECT_EQ(planted.contains("ok"), c.accepted) << planted.dump();
        EXPECT_EQ(fs::exists(c.folder + "/probe.jorvpart"), c.accepted);
    }
    EXPECT_FALSE(fs::exists(tmp / "real/made"));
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
        EXPECT_EQ(tool.call("selftest_folder")["error"], "self-test only");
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
