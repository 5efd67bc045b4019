// The updater against a feed and an archive that nginx serves over HTTPS with a CA made here, signed by a
// key minisign makes here: the announce-once memory on a wall clock the test moves, and an installation
// whose progress is spaced on the updater's own steady clock, ending with the trees swapped.
#include "app/updater/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/updater/tree.hpp"
#include "core/services.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/minisign.hpp"
#include "tests/support/sandbox.hpp"

namespace jorv::app::updater {
namespace {

namespace fs = std::filesystem;
namespace ts = jorv::testservers;
using namespace std::chrono_literals;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
}

class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto services = box_.write("services.json", nlohmann::json{{"updateFeedUrl", web_.url("/feed.json")},
                                                                   {"updatePublicKey", maker_.build_value()},
                                                                   {"caFile", ca_.ca_cert().string()}}
                                                        .dump());
        auto used = core::services::use_test_file(services);
        ASSERT_TRUE(used.has_value()) << used.error();
    }

    void offer(const std::string& version, const std::string& url, const std::string& signature) {
        nlohmann::json feed{{"version", version},
                            {"notes", "Faster starts."},
                            {"pub_date", "2026-12-01T00:00:00Z"},
                            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
        box_.write("web/feed.json", feed.dump());
    }

    jorv::tests::Sandbox box_;
    fs::path data_ = made(box_ / "data");
    fs::path web_root_ = made(box_ / "web" / "slow").parent_path();
    ts::TestCa ca_{box_ / "ca"};
    ts::Nginx web_{{.root = web_root_,
                    .https = true,
                    .ca = &ca_,
                    .server_extra = "location /slow/ { limit_rate 128k; }",
                    .http_extra = ""}};
    jorv::tests::Minisign minisign_{box_.path()};
    jorv::tests::Minisign::Key maker_ = minisign_.make_key("maker");
};

// What the program was told to show of an announcement.
struct Announced {
    std::mutex mutex;
    std::vector<std::string> events;  // "name payload"
    int shown = 0;
    std::vector<std::pair<std::string, std::string>> notes;

    Shell shell() {
        Shell s;
        s.emit_to_main = [this](std::string name, std::string payload) {
            std::lock_guard lock(mutex);
            events.push_back(name + " " + payload);
        };
        s.show_main = [this] {
            std::lock_guard lock(mutex);
            ++shown;
        };
        s.notify = [this](std::string title, std::string body) {
            std::lock_guard lock(mutex);
            notes.emplace_back(std::move(title), std::move(body));
        };
        return s;
    }
};

TEST_F(UpdaterTest, TheSameVersionIsAnnouncedAgainOnlyOnceADayHasPassed) {
    const WallTime start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + 9h;
    struct Case {
        const char* name;
        bool first_by_check;  // check_for_update counts as the announcement without making one
        std::chrono::milliseconds later;
        const char* later_version;
        bool again;
    };
    const Case cases[] = {
        {"a moment short of a day", false, 86'399'999ms, "999.0.0", false},
        {"a day later", false, 86'400'000ms, "999.0.0", true},
        {"checked, a moment short of a day", true, 86'399'999ms, "999.0.0", false},
        {"checked, a day later", true, 86'400'000ms, "999.0.0", true},
        {"at the same instant", false, 0ms, "999.0.0", false},
        {"another version an hour later", false, 1h, "999.1.0", true},
        {"the clock set back", false, -1ms, "999.0.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<WallTime> now{start};
        Announced seen;
        Clocks clocks;
        clocks.wall = [&now] { return now.load(); };
        Updater updater("1.0.0", data_, box_ / "not-a-tree" / "jorv", seen.shell(), std::move(clocks));
        offer("999.0.0", web_.url("/slow/none.tar.gz"), "c2ln");
        if (c.first_by_check) {
            ASSERT_TRUE(updater.check_for_update().value());
        } else {
            auto found = updater.check_now();
            ASSERT_TRUE(found.has_value()) << found.error();
            ASSERT_TRUE(*found);
            updater.announce(**found);
        }
        now = start + c.later;
        offer(c.later_version, web_.url("/slow/none.tar.gz"), "c2ln");
        auto found = updater.check_now();
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_TRUE(*found);
        updater.announce(**found);

        std::vector<std::string> versions;
        if (!c.first_by_check) versions.push_back("999.0.0");
        if (c.again) versions.push_back(c.later_version);
        ASSERT_EQ(seen.events.size(), versions.size());
        EXPECT_EQ(seen.shown, static_cast<int>(versions.size()));
        ASSERT_EQ(seen.notes.size(), versions.size());
        for (std::size_t i = 0; i < versions.size(); ++i) {
            auto expected = nlohmann::ordered_json{{"current", "1.0.0"},
                                                   {"version", versions[i]},
                                                   {"notes", "Faster starts."},
                                                   {"changelog", nullptr},
                                                   {"date", "2026-12-01T00:00:00Z"}};
            EXPECT_EQ(seen.events[i], "update-available " + expected.dump());
            EXPECT_EQ(seen.notes[i].first, "Update available");
            EXPECT_EQ(seen.notes[i].second, "Jorv " +
                                                std::string(versions[i] == "999.0.0" ? "999.0" : "999.1") +
                                                " is ready to install.");
        }
    }
}

TEST_F(UpdaterTest, InstallingReportsProgressAtMostEvery150MsThenSwapsTheTrees) {
    auto tree = box_ / "apps" / "jorv";
    box_.write(tree / "bin" / "jorv", "the running program");
    box_.write(tree / kSelfUpdateMarker, "");
    // The new version's tree; random bytes, so that the packed archive stays as large.
    const auto program = jorv::tests::random_bytes(256 << 10, 7);
    box_.write("new/bin/jorv", program);
    box_.write(fs::path("new") / kSelfUpdateMarker, "");
    auto archive = box_ / "web" / "slow" / "jorv.tar.gz";
    ASSERT_EQ(jorv::tests::run_quietly(
                  {"tar", "czf", archive.string(), "-C", (box_ / "new").string(), "bin", "share"}),
              0);
    const auto size = fs::file_size(archive);
    offer("999.0.0", web_.url("/slow/jorv.tar.gz"), minisign_.sign(maker_, archive, false));

    // Every reading of the steady clock is the updater's; each report is stamped with the reading that let
    // it through, which happens on the installing thread just before the report.
    std::atomic<SteadyTime> last_reading{};
    Clocks clocks;
    clocks.steady = [&last_reading] {
        auto t = std::chrono::steady_clock::now();
        last_reading = t;
        return t;
    };
    std::mutex mutex;
    std::vector<std::pair<SteadyTime, nlohmann::json>> reports;
    std::vector<std::string> steps;
    Shell shell;
    shell.progress = [&](std::string payload) {
        std::lock_guard lock(mutex);
        reports.emplace_back(last_reading.load(), nlohmann::json::parse(payload));
    };
    shell.stop_engine = [&] { steps.push_back("stop engine"); };
    shell.resume_engine = [&] { steps.push_back("resume engine"); };
    shell.restart = [&](fs::path next) { steps.push_back("restart " + next.string()); };
    Updater updater("1.0.0", data_, tree / "bin" / "jorv", std::move(shell), std::move(clocks));
    ASSERT_TRUE(updater.check_for_update().value());

    EXPECT_EQ(updater.install(), "");

    EXPECT_EQ(steps,
              (std::vector<std::string>{"stop engine", "restart " + (tree / "bin" / "jorv").string()}));
    EXPECT_EQ(jorv::tests::read_file(tree / "bin" / "jorv"), program);
    EXPECT_EQ(jorv::tests::read_file(previous_of(tree) / "bin" / "jorv"), "the running program");
    EXPECT_FALSE(fs::exists(staging_of(tree)));

    // 256 KiB at 128 KiB/s: two seconds of download, so the spacing is what holds the reports back.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.back().second,
              (nlohmann::json{{"downloaded", size}, {"total", size}, {"installing", true}}));
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        const auto& [at, p] = reports[i];
        SCOPED_TRACE(p.dump());
        EXPECT_EQ(p["installing"], false);
        EXPECT_EQ(p["total"], size);
        if (i > 0) {
            const auto& [before_at, before] = reports[i - 1];
            EXPECT_GE(at - before_at, 150ms);
            EXPECT_GE(p["downloaded"].get<std::uint64_t>(), before["downloaded"].get<std::uint64_t>());
        }
    }
}

}  // namespace
}  // namespace jorv::app::updater
