// The updater against a feed and an archive that nginx serves over HTTPS with a CA made here, signed by a
// key minisign makes here: the announce-once memory on a wall clock the test moves, and an installation
// whose progress is spaced on the updater's own steady clock, ending with the trees swapped.
#include "app/updater/updater.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/updater/tree.hpp"
#include "core/secrets.hpp"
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

// Returning the path lets a member initialiser create its folder, so the folder exists before the
// later members that use it are built.
fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
}

class UpdaterTest : public ::testing::Test {
  protected:
    // The services file applies to the whole process, so each test points it at its own server,
    // key and CA before it makes an Updater.
    void SetUp() override {
        auto services = box_.write("services.json", nlohmann::json{{"updateFeedUrl", web_.url("/feed.json")},
                                                                   {"updatePublicKey", maker_.build_value()},
                                                                   {"caFile", ca_.ca_cert().string()}}
                                                        .dump());
        auto used = core::services::use_test_file(services);
        ASSERT_TRUE(used.has_value()) << used.error();
    }

    // The feed is a plain file under the web root, so writing it again changes what the next check
    // reads, even for an Updater that already exists. The signature goes in as given, so tests
    // that never install can pass any text.
    void offer(const std::string& version, const std::string& url, const std::string& signature) {
        nlohmann::json feed{{"version", version},
                            {"notes", "Faster starts."},
                            {"pub_date", "2026-12-01T00:00:00Z"},
                            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
        box_.write("web/feed.json", feed.dump());
    }

    // The running program's self-updating tree, and the new version's tree packed as an archive that the
    // slow location serves (random bytes, so that the packed archive stays about as large).
    fs::path make_tree() {
        auto tree = box_ / "apps" / "jorv";
        box_.write(tree / "bin" / "jorv", "the running program");
        // The marker's presence is what counts; the file can be empty.
        box_.write(tree / kSelfUpdateMarker, "");
        return tree;
    }
    fs::path make_archive(const std::string& program) {
        box_.write("new/bin/jorv", program);
        box_.write(fs::path("new") / kSelfUpdateMarker, "");
        auto archive = box_ / "web" / "slow" / "jorv.tar.gz";
        // The archive has bin and share at its top, with no folder around them. The share folder
        // exists only because the marker was written into it, and tar would return an error
        // without it.
        EXPECT_EQ(jorv::tests::run_quietly(
                      {"tar", "czf", archive.string(), "-C", (box_ / "new").string(), "bin", "share"}),
                  0);
        return archive;
    }
    // The files of the data folder, by name.
    std::vector<std::string> data_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(data_)) out.push_back(e.path().filename().string());
        // directory_iterator gives no particular order, so the names are sorted to be comparable
        // with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    // The order of these members matters: each is built from those above it, and they are
    // destroyed in reverse, so the server stops before its folders go away.
    jorv::tests::Sandbox box_;
    fs::path data_ = made(box_ / "data");
    // One call creates both web and web/slow; parent_path then steps back to web, which is the
    // server's root.
    fs::path web_root_ = made(box_ / "web" / "slow").parent_path();
    ts::TestCa ca_{box_ / "ca"};
    // The rate limit holds for /slow/ alone, so the feed itself is served at full speed. The first
    // redirect is relative and so stays on HTTPS, while the second leads to plain HTTP.
    ts::Nginx web_{{.root = web_root_,
                    .https = true,
                    .ca = &ca_,
                    .server_extra = "location /slow/ { limit_rate 128k; }"
                                    " location = /moved.json { return 302 /feed.json; }"
                                    " location = /to-http.json { return 302 http://127.0.0.1:9/feed.json; }",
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

    // The callbacks hold a pointer to this object, so it must stay in place and outlive the
    // Updater that gets the shell. They take the mutex because they may be called from another
    // thread.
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
    // The limit is exactly 86,400,000 ms, and reaching it is enough: one millisecond less stays
    // silent. Another version does not wait for the day to pass, and a clock that now reads
    // earlier than the last announcement does not silence the version either.
    const Case cases[] = {
        {"a moment short of a day", false, 86'399'999ms, "999.0.0", false},
        {"a day later", false, 86'400'000ms, "999.0.0", true},
        {"checked, a moment short of a day", true, 86'399'999ms, "999.0.0", false},
        {"checked, a day later", true, 86'400'000ms, "999.0.0", true},
        {"at the same instant", false, 0ms, "999.0.0", false},
        {"another version an hour later", false, 1h, "999.1.0", true},
        {"the clock set back", false, -1ms, "999.0.0", true},
    };
    // The memory of what was announced lives in the Updater object. The cases share one data
    // folder and start at the same instant, so a memory kept on disk would already suppress the
    // first announcement of the second case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<WallTime> now{start};
        Announced seen;
        Clocks clocks;
        clocks.wall = [&now] { return now.load(); };
        // Checking and announcing do not need a self-updating tree, so the program's path may
        // point at nothing.
        Updater updater("1.0.0", data_, box_ / "not-a-tree" / "jorv", seen.shell(), std::move(clocks));
        offer("999.0.0", web_.url("/slow/none.tar.gz"), "c2ln");
        // check_for_update answers the caller, who then knows of the version, so it starts the day
        // without any event, window or note. With check_now the announcement is a separate step
        // that the caller makes.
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
        // announce is called in every case and decides by itself whether to stay silent; check_now
        // finds the version either way.
        updater.announce(**found);

        // Builds the expected announcements. "checked, a day later" expects one, the later one,
        // while "another version an hour later" expects two: 999.0.0 and then 999.1.0.
        std::vector<std::string> versions;
        if (!c.first_by_check) versions.push_back("999.0.0");
        if (c.again) versions.push_back(c.later_version);
        ASSERT_EQ(seen.events.size(), versions.size());
        EXPECT_EQ(seen.shown, static_cast<int>(versions.size()));
        ASSERT_EQ(seen.notes.size(), versions.size());
        for (std::size_t i = 0; i < versions.size(); ++i) {
            // An ordered object keeps the keys as written here, which matters because the payload
            // is compared as text.
            auto expected = nlohmann::ordered_json{{"current", "1.0.0"},
                                                   {"version", versions[i]},
                                                   {"notes", "Faster starts."},
                                                   {"changelog", nullptr},
                                                   {"date", "2026-12-01T00:00:00Z"}};
            EXPECT_EQ(seen.events[i], "update-available " + expected.dump());
            EXPECT_EQ(seen.notes[i].first, "Update available");
            // The note shows the display form, without a last part of 0, while the event above
            // carries the full version.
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
    // The size of the packed file, not of the program in it, is what the reports count towards.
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
        // The payload is stored with the last clock reading, not with a reading of its own, so a
        // delay between the updater's decision and this callback cannot distort the measured
        // spacing.
        reports.emplace_back(last_reading.load(), nlohmann::json::parse(payload));
    };
    shell.stop_engine = [&] { steps.push_back("stop engine"); };
    shell.resume_engine = [&] { steps.push_back("resume engine"); };
    shell.restart = [&](fs::path next) { steps.push_back("restart " + next.string()); };
    Updater updater("1.0.0", data_, tree / "bin" / "jorv", std::move(shell), std::move(clocks));
    // install takes no argument: it works on the update that a check has found before, so the
    // check has to come first.
    ASSERT_TRUE(updater.check_for_update().value());

    // An empty text means that the installation succeeded.
    EXPECT_EQ(updater.install().text, "");

    // The engine is not resumed after a success: it stays stopped until the restart. The restart
    // gets the same path as before, where the new program now lies.
    EXPECT_EQ(steps,
              (std::vector<std::string>{"stop engine", "restart " + (tree / "bin" / "jorv").string()}));
    EXPECT_EQ(jorv::tests::read_file(tree / "bin" / "jorv"), program);
    // The old tree is kept beside the new one under its own name, whereas the staging tree must be
    // gone, having become the installed one.
    EXPECT_EQ(jorv::tests::read_file(previous_of(tree) / "bin" / "jorv"), "the running program");
    EXPECT_FALSE(fs::exists(staging_of(tree)));

    // 256 KiB at 128 KiB/s: two seconds of download, so the spacing is what holds the reports back.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.back().second,
              (nlohmann::json{{"downloaded", size}, {"total", size}, {"installing", true}}));
    // The last report is left out, since it announces the installing step and need not keep the
    // distance from the one before.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        const auto& [at, p] = reports[i];
        SCOPED_TRACE(p.dump());
        EXPECT_EQ(p["installing"], false);
        EXPECT_EQ(p["total"], size);
        // The first report has nothing before it to be measured against.
        if (i > 0) {
            const auto& [before_at, before] = reports[i - 1];
            EXPECT_GE(at - before_at, 150ms);
            EXPECT_GE(p["downloaded"].get<std::uint64_t>(), before["downloaded"].get<std::uint64_t>());
        }
    }
}

TEST_F(UpdaterTest, OnlyAnArchiveSignedAsTheOfferedVersionIsInstalled) {
    auto tree = make_tree();
    // One archive serves all the cases; only the trusted comment signed with it differs, so each
    // signature is valid and the comment alone decides.
    auto archive = make_archive(jorv::tests::random_bytes(4 << 10, 3));
    struct Case {
        const char* trusted_comment;
        bool installed;
    };
    // An older release's archive with its own valid signature, offered as 999.0.0, among others.
    const Case cases[] = {
        {"jorv 1.0.0", false},
        {"jorv 998.9.9", false},
        {"jorv 999.0", false},
        {"jorv 999.0.0 extra", false},
        {"timestamp:1766000000\tfile:jorv.tar.gz", false},
        {"jorv 999.0.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trusted_comment);
        offer("999.0.0", web_.url("/slow/jorv.tar.gz"),
              minisign_.sign(maker_, archive, false, c.trusted_comment));
        std::vector<std::string> steps;
        Shell shell;
        shell.stop_engine = [&] { steps.push_back("stop engine"); };
        shell.restart = [&](fs::path) { steps.push_back("restart"); };
        Updater updater("1.0.0", data_, tree / "bin" / "jorv", std::move(shell));
        ASSERT_TRUE(updater.check_for_update().value());
        auto error = updater.install().text;
        if (c.installed) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(steps, (std::vector<std::string>{"stop engine", "restart"}));
            EXPECT_NE(jorv::tests::read_file(tree / "bin" / "jorv"), "the running program");
        } else {
            // This is not the mismatch error, as the signature itself holds. The refusal comes
            // before the engine is stopped and before anything is staged, so a running download is
            // not disturbed by it.
            EXPECT_EQ(error, "the update's signature vouches for another version");
            EXPECT_TRUE(steps.empty());
            EXPECT_EQ(jorv::tests::read_file(tree / "bin" / "jorv"), "the running program");
            EXPECT_FALSE(fs::exists(staging_of(tree)));
        }
        // The downloaded archive is removed from the data folder after a refusal as well as after
        // a success.
        EXPECT_TRUE(data_files().empty());
    }
}

TEST_F(UpdaterTest, AnArchiveLeftByAKilledDownloadIsRemovedAtTheNextStart) {
    auto tree = make_tree();
    // 1 MiB at 128 KiB/s: the download is still running when the program is killed.
    auto archive = make_archive(jorv::tests::random_bytes(1 << 20, 5));
    offer("999.0.0", web_.url("/slow/jorv.tar.gz"), minisign_.sign(maker_, archive, false));
    // Files of the data folder that are not the updater's own.
    box_.write(data_ / ".update-notes.txt", "kept");
    box_.write(data_ / "update-AbC123", "kept");
    // Each of the three misses the updater's own names in one way: the first has too long an
    // ending, the second lacks the leading dot, and this one fits the pattern but is a folder.
    fs::create_directories(data_ / ".update-Dir000");

    pid_t pid = fork();
    if (pid == 0) {
        Updater updater("1.0.0", data_, tree / "bin" / "jorv", Shell{});
        // value_or turns a failed check into "no update", so install runs only when a version was
        // found.
        if (updater.check_now().value_or(std::nullopt)) updater.install();
        // _exit skips the destructors, which in this child would otherwise tear down the server
        // and the sandbox that the parent still uses.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // Killed once part of the archive has arrived.
    auto partial = [&]() -> std::optional<fs::path> {
        for (const auto& e : fs::directory_iterator(data_)) {
            // The name is .update- and six more characters, 14 in all. More than 64 KiB in it
            // shows that the archive is really arriving, and the file type rules out
            // .update-Dir000.
            auto name = e.path().filename().string();
            if (name.starts_with(".update-") && name.size() == 14 && e.is_regular_file() &&
                e.file_size() > (64u << 10))
                return e.path();
        }
        return std::nullopt;
    };
    std::optional<fs::path> left;
    // Waits 10 seconds at the most (400 times 25 ms). At 128 KiB/s the 64 KiB are there after
    // about half a second, while the whole archive takes about eight, which leaves a wide gap to
    // kill in.
    for (int i = 0; i < 400 && !left; ++i) {
        std::this_thread::sleep_for(25ms);
        left = partial();
    }
    // SIGKILL cannot be caught, so the child gets no chance to clean up. The kill and the wait
    // stand before the assertions, so a failed test leaves no child behind, and nothing writes to
    // the folder any more once waitpid returns.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(left) << "the download never started";
    ASSERT_TRUE(fs::exists(*left));

    // The constructor alone does the removing; no check or installation is started here.
    Updater next_start("1.0.0", data_, tree / "bin" / "jorv", Shell{});
    EXPECT_FALSE(fs::exists(*left));
    EXPECT_EQ(data_files(),
              (std::vector<std::string>{".update-Dir000", ".update-notes.txt", "update-AbC123"}));
    EXPECT_EQ(jorv::tests::read_file(tree / "bin" / "jorv"), "the running program");
}

TEST_F(UpdaterTest, RedirectsAreFollowedOnlyToHttps) {
    Updater updater("1.0.0", data_, box_ / "not-a-tree" / "jorv", Shell{});
    offer("999.0.0", web_.url("/slow/none.tar.gz"), "c2ln");
    struct Case {
        const char* feed;
        bool found;
    };
    // One Updater serves both cases while the services file is replaced under it, so the feed's
    // address must be read afresh at each check.
    for (const auto& c : {Case{"/moved.json", true}, Case{"/to-http.json", false}}) {
        SCOPED_TRACE(c.feed);
        auto services =
            box_.write("moved-services.json", nlohmann::json{{"updateFeedUrl", web_.url(c.feed)},
                                                             {"updatePublicKey", maker_.build_value()},
                                                             {"caFile", ca_.ca_cert().string()}}
                                                  .dump());
        ASSERT_TRUE(core::services::use_test_file(services).has_value());
        auto found = updater.check_now();
        if (c.found) {
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_TRUE(*found);
        } else {
            ASSERT_FALSE(found.has_value());
            // The error has to say that a redirect was the cause, yet must not show the plain HTTP
            // address it led to.
            EXPECT_NE(found.error().find("redirect"), std::string::npos) << found.error();
            EXPECT_EQ(found.error().find("http://"), std::string::npos) << found.error();
        }
    }
}

// The feed and the archive through the settings' HTTPS proxy, which wants its login; the proxy is read
// afresh for every request, so the download may use another one than the check.
TEST_F(UpdaterTest, ChecksAndDownloadsGoThroughTheSettingsProxyWithItsLogin) {
    auto tree = make_tree();
    const auto program = jorv::tests::random_bytes(8 << 10, 9);
    auto archive = make_archive(program);
    offer("999.0.0", web_.url("/slow/jorv.tar.gz"), minisign_.sign(maker_, archive, false));
    // Both proxies take the same login, so only their logs tell which one carried a request.
    ts::Tinyproxy for_checks({.user = "u", .password = "p"});
    ts::Tinyproxy for_downloads({.user = "u", .password = "p"});
    auto secrets = std::make_shared<core::MemorySecrets>();
    std::mutex mutex;
    Network network;
    network.proxy.mode = "manual";
    network.proxy.bypass = "";
    network.secrets = secrets;
    // The server entry carries the user but an empty password; the password goes into the secrets
    // under proxy:https. The network is changed under the same lock that shell.network takes to
    // copy it, and that copy shares the secrets through their pointer.
    auto use = [&](const ts::Tinyproxy& proxy, std::string user, std::string password) {
        std::lock_guard lock(mutex);
        network.proxy.https = core::ProxyServer{"127.0.0.1", proxy.port(), std::move(user), ""};
        secrets->set("proxy:https", std::move(password));
    };
    Shell shell;
    shell.network = [&] {
        std::lock_guard lock(mutex);
        return network;
    };
    std::vector<std::string> steps;
    shell.stop_engine = [&] { steps.push_back("stop engine"); };
    shell.restart = [&](fs::path) { steps.push_back("restart"); };
    Updater updater("1.0.0", data_, tree / "bin" / "jorv", std::move(shell));
    // Whether a proxy was asked for a tunnel to the web server (its log names each request).
    auto tunnelled = [&](const ts::Tinyproxy& proxy) {
        return proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(web_.port())) != std::string::npos;
    };

    struct Refused {
        const char* what;
        const char* user;
        const char* password;
    };
    for (const auto& r : {Refused{"no login", "", ""}, Refused{"a wrong password", "u", "nope"}}) {
        SCOPED_TRACE(r.what);
        // The count before the attempt is compared with the count after it: a refused login must
        // not make the updater fall back to a direct connection, which would show up as one more
        // request at the web server.
        auto feeds = web_.requests().size();
        use(for_checks, r.user, r.password);
        EXPECT_FALSE(updater.check_now().has_value());
        EXPECT_EQ(web_.requests().size(), feeds);
    }
    // Shows that the failed checks did reach the proxy and were turned away there.
    EXPECT_TRUE(tunnelled(for_checks));

    use(for_checks, "u", "p");
    auto found = updater.check_now();
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(*found);
    // Nothing has used the second proxy so far, so a tunnel in its log at the end can only come
    // from the installation.
    EXPECT_FALSE(tunnelled(for_downloads));

    // The proxy changes between the check and the download, with no new check in between, and
    // install must pick up the new one.
    use(for_downloads, "u", "p");
    EXPECT_EQ(updater.install().text, "");
    EXPECT_EQ(steps, (std::vector<std::string>{"stop engine", "restart"}));
    EXPECT_EQ(jorv::tests::read_file(tree / "bin" / "jorv"), program);
    EXPECT_TRUE(tunnelled(for_downloads));
}

}  // namespace
}  // namespace jorv::app::updater
