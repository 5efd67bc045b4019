// The managed yt-dlp: install and update from a local offer server (nginx answers POST /ytdlp with an offer
// file) with a copy of Debian's yt-dlp and its real SHA-256, the refusals, and the status of odd tools.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/services.hpp"
#include "media/media_task.hpp"
#include "media/site_tool.hpp"
#include "media/tools.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/raw_server.hpp"
#include "tests/servers/test_hooks.hpp"
#include "tests/support/sandbox.hpp"

namespace jorv::media {
namespace {

namespace fs = std::filesystem;
using core::testing::ManagerEnv;

// Reads the file byte for byte through the stream buffer, so no whitespace is skipped. A file that
// cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes the digest from the sha256sum program, so the expected value does not come from the code
// under test. The output line begins with 64 hex digits, and only those are kept. If the command
// cannot be run or prints nothing, as for an unreadable file, the result is empty.
std::string sha256_of(const fs::path& p) {
    std::string out;
    if (FILE* f = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r")) {
        char buf[128];
        if (std::fgets(buf, sizeof buf, f)) out.assign(buf, 64);
        ::pclose(f);
    }
    return out;
}

// A wall clock that moves only when told, for the daily check's exact edge.
class FrozenWall : public core::TimeSource {
  public:
    // The steady clock stays real, so only decisions based on wall time stand still.
    core::SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t wall_ms() const override { return now.load(); }
    // Atomic because the test moves it while threads of the runtime may be reading it.
    std::atomic<std::int64_t> now{1'800'000'000'000};
};

// One download that stops part way until the test lets it go on: what the test asks while the download
// runs is asked while it runs, however long the machine takes to get there.
class HeldDownload {
  public:
    // The first argument is the whole body, the second how many of its bytes go out before the
    // stop. The second must not be larger than the body's size, or substr throws in the server
    // thread and ends the process. The socket is opened before the thread starts, so url() has its
    // port as soon as the object exists.
    HeldDownload(std::string body, std::size_t first) : body_(std::move(body)), first_(first) {
        fd_ = testservers::listen_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. Without the release the thread could wait on the condition for good and
    // the join would never return. The shutdown wakes an accept that no client ever answered.
    ~HeldDownload() {
        release();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    HeldDownload(const HeldDownload&) = delete;
    HeldDownload& operator=(const HeldDownload&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/yt-dlp_linux"; }
    // May be called more than once: the test calls it, and the destructor calls it again. The flag
    // stays set, so a release that comes before the server reaches its wait is not lost.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        released_cv_.notify_all();
    }

  private:
    // One send may take only part of the data, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test process. On an error the rest is silently given up.
    static void send_all(int fd, std::string_view out) {
        while (!out.empty()) {
            auto n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            out.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Serves a single connection and then ends. The header announces the full body length although
    // only the first part follows, so the client knows that more is to come and keeps waiting
    // during the stop.
    void serve() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        testservers::read_request_head(c);
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_.substr(0, first_));
        {
            std::unique_lock lock(mutex_);
            // The lock is held only for the wait and is gone before the rest is sent, so release()
            // is never blocked by a slow client.
            released_cv_.wait(lock, [this] { return released_; });
        }
        send_all(c, std::string_view(body_).substr(first_));
        ::close(c);
    }

    std::string body_;
    std::size_t first_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::thread thread_;
};

// Runs a real manager against a local nginx that plays both the offer server and the download
// server. A test writes an offer with offer(), then drives the install, update or status call
// through run() and looks at the files under bin().
class ManagedTool : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::copy_file("/usr/bin/yt-dlp", site_.path() / "yt-dlp_linux");
        // nginx answers a POST to a static file with 405. The error_page rule turns that into a
        // 200 with offer.json as the body. The file is read for each request, so a test can change
        // the offer without restarting the server.
        web_.emplace(testservers::Nginx::Options{
            .root = site_.path(),
            .server_extra = "location = /ytdlp { default_type application/json; try_files /offer.json =404; "
                            "error_page 405 =200 /offer.json; }",
            .http_extra = {}});
        services_ = site_.path() / "services.json";
        // The server's address is known only once nginx is up, and it has to be in the services
        // file before the manager starts and any tool call asks for it.
        testservers::write_file(services_, nlohmann::json{{"toolServer", web_->url("")}}.dump());
        ASSERT_TRUE(core::services::use_test_file(services_));
        env_.media = std::make_shared<Seam>();
        env_.time = clock_;
        env_.seed_settings(env_.settings());
        manager_.emplace(env_.start());
        inner_ = manager_->inner();
        events_.emplace(manager_->take_events());
    }
    // Loads the services file again without the address of this test's nginx, which goes away with
    // the fixture. The manager is closed while the event log still exists.
    void TearDown() override {
        testservers::write_file(services_, R"({"toolServer": ""})");
        (void)core::services::use_test_file(services_);
        manager_->close();
        events_.reset();
    }

    void offer(const nlohmann::json& value) {
        testservers::write_file(site_.path() / "offer.json", value.dump());
    }
    // Digest and size come from the installed package, so they fit whatever file is there. The
    // version is a literal, and other tests expect the same text from the tool itself, so it has
    // to change together with the package.
    nlohmann::json good_offer() {
        return {{"version", "2023.03.04"},
                {"sha256", sha256_of("/usr/bin/yt-dlp")},
                {"url", web_->url("/yt-dlp_linux")},
                {"size", fs::file_size("/usr/bin/yt-dlp")}};
    }
    // Blocks the calling thread until the task is done. A test that wants to act during an install
    // must therefore call this from a second thread.
    template <class T>
    T run(common::Task<T> op) {
        return core::rt::block_on(*env_.runtime, std::move(op));
    }
    fs::path bin() const { return env_.data / "bin"; }

    // Members are destroyed in reverse order: the manager and its inner state go before the
    // environment with the runtime, and nginx goes before the directory it serves.
    tests::Sandbox site_;
    std::optional<testservers::Nginx> web_;
    fs::path services_;
    ManagerEnv env_;
    std::optional<core::Manager> manager_;
    std::shared_ptr<core::Inner> inner_;
    std::optional<core::testing::EventLog> events_;
    std::shared_ptr<FrozenWall> clock_ = std::make_shared<FrozenWall>();
};

TEST_F(ManagedTool, InstallsTheCheckedCopyAndRefusesBadOffers) {
    offer(good_offer());
    auto installed = run(tools::install_ytdlp(inner_));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->version, "2023.03.04");
    EXPECT_TRUE(installed->managed);
    EXPECT_FALSE(installed->busy);
    struct stat st {};
    ASSERT_EQ(::stat((bin() / "yt-dlp").c_str(), &st), 0);
    // The mask drops the file type bits. HTTP carries no file mode, so the install itself has to
    // make the download executable.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    auto before = slurp(bin() / "yt-dlp");

    auto wrong = good_offer();
    // Well formed with its 64 characters, so it is refused only after the download, when the
    // digests are compared. The next one has 63 characters and gets a different error, about the
    // checksum itself.
    wrong["sha256"] = std::string(64, 'a');
    auto shortened = good_offer();
    shortened["sha256"] = good_offer()["sha256"].get<std::string>().substr(1);
    auto missing = good_offer();
    missing.erase("sha256");
    struct Case {
        const char* what;
        nlohmann::json offer;
        // Only the start is compared, because the messages go on with details such as the digest
        // that was computed.
        std::string prefix;
    };
    const Case cases[] = {
        {"a wrong digest", wrong, "the download does not match its published checksum (got "},
        {"a short digest", shortened, "no usable checksum for yt-dlp"},
        {"an array of three", nlohmann::json::array({"2023.03.04", std::string(64, 'a'), "x"}),
         "unexpected answer from Jorv's server: "},
        {"no sha256", missing, "unexpected answer from Jorv's server: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offer(c.offer);
        auto r = run(tools::install_ytdlp(inner_));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
        // The download goes to a separate name first. A refusal has to remove that file and leave
        // the installed one alone.
        EXPECT_FALSE(fs::exists(bin() / "yt-dlp.download"));
        EXPECT_EQ(slurp(bin() / "yt-dlp"), before) << "the old copy is intact";
    }

    // The same version fetches nothing.
    offer(good_offer());
    auto fetched = [&] {
        std::size_t n = 0;
        for (const auto& r : web_->requests()) n += r.bytes > 1000 ? 1 : 0;
        return n;
    };
    // Compared as a difference, since the installs above are already in the server's request list.
    auto files_before = fetched();
    auto updated = run(tools::update_ytdlp(inner_));
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(fetched(), files_before);

    // A file that does not start.
    testservers::write_file(site_.path() / "yt-dlp_linux", "#!/bin/sh\nexit 1\n");
    // The digest is taken from the replaced file, so the checksum passes and the failure comes
    // from starting it. The size is still that of the real tool, far above this script's 17 bytes:
    // the offered size is an upper limit, not an exact length.
    auto broken = good_offer();
    broken["sha256"] = sha256_of(site_.path() / "yt-dlp_linux");
    offer(broken);
    auto r = run(tools::install_ytdlp(inner_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "yt-dlp was installed but does not start");
}

// A server that sends more than it offered, with or without announcing it, and an https address that
// sends the client on to plain http: nothing is installed, and the old copy stays.
TEST_F(ManagedTool, TheDownloadStopsPastItsOfferedSizeAndStaysOnHttps) {
    testservers::FaultServer lying;
    // A chunked answer has no Content-Length, so the excess can be noticed only by counting the
    // bytes as they arrive.
    lying.route("/chunked", {.content = slurp("/usr/bin/yt-dlp"), .chunked = true});
    tests::Sandbox tls;
    testservers::TestCa ca(tls.path() / "ca");
    testservers::Nginx secure({.root = site_.path(),
                               .https = true,
                               .ca = &ca,
                               .server_extra = "location = /to-plain { return 302 " +
                                               web_->url("/yt-dlp_linux") +
                                               "; }\n"
                                               "location = /to-secure { return 302 /yt-dlp_linux; }",
                               .http_extra = {}});
    // Before the first client is built: the cache keeps it.
    core::http::TestHooks::trust_ca(inner_->clients(), ca.ca_cert());
    offer(good_offer());
    ASSERT_TRUE(run(tools::install_ytdlp(inner_)));
    const auto before = slurp(bin() / "yt-dlp");
    const auto real = fs::file_size("/usr/bin/yt-dlp");

    struct Case {
        const char* what;
        std::string url;
        std::optional<std::uint64_t> size;
        std::string error;  // empty: installs
    };
    // Offering one byte less than the real size tests the limit at its edge, and the last case
    // shows that the exact size still passes. Plain http addresses are accepted here when the
    // offer names them directly; what is refused is a redirect that leaves https.
    const Case cases[] = {
        {"an announced length over the offer", web_->url("/yt-dlp_linux"), real - 1,
         "the download is larger than the offered " + std::to_string(real - 1) + " bytes"},
        {"a chunked body over the offer", lying.url("/chunked"), real - 1,
         "the download is larger than the offered " + std::to_string(real - 1) + " bytes"},
        {"https on to http", secure.url("/to-plain"), real,
         "cannot reach the download server: error following redirect for url (" + web_->url("/yt-dlp_linux") +
             "): redirect to a non-https address"},
        {"https on to https", secure.url("/to-secure"), real, ""},
        {"the offered size exactly, chunked", lying.url("/chunked"), real, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only address and size are replaced. The digest stays the right one, so a refusal cannot
        // come from the checksum.
        auto o = good_offer();
        o["url"] = c.url;
        o["size"] = c.size ? nlohmann::json(*c.size) : nlohmann::json(nullptr);
        offer(o);
        auto r = run(tools::install_ytdlp(inner_));
        EXPECT_FALSE(fs::exists(bin() / "yt-dlp.download"));
        // A case that installs puts the same bytes in place again, so the saved copy stays valid
        // for comparison in later cases.
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(slurp(bin() / "yt-dlp"), before) << "the old copy is intact";
    }
}

TEST_F(ManagedTool, ASlowInstallReportsItsProgressAndRefusesASecondOne) {
    // Debian's launcher with a long comment after it: still the tool, but 600 KB, of which the server
    // sends a third and then waits for the test.
    fs::create_directories(site_.path() / "slow");
    auto slow = site_.path() / "slow" / "yt-dlp_linux";
    testservers::write_file(slow, slurp("/usr/bin/yt-dlp") + "#" + std::string(600'000, '-') + "\n");
    // Before the server: a failed assertion lets the download go on, and the install ends before its
    // thread is joined.
    std::jthread installing;
    HeldDownload held(slurp(slow), 200'000);
    auto slow_offer = good_offer();
    slow_offer["sha256"] = sha256_of(slow);
    slow_offer["url"] = held.url();
    const auto size = fs::file_size(slow);
    slow_offer["size"] = size;
    offer(slow_offer);

    std::optional<std::expected<core::ToolStatus, std::string>> first;
    installing = std::jthread([&] { first = run(tools::install_ytdlp(inner_)); });
    // The server has stopped after 200,000 of more than 600,000 bytes, so after the first progress
    // event the install is surely running and cannot finish. The busy flag and the refusal below
    // do not depend on timing.
    ASSERT_TRUE(events_->wait_count<core::CoreEvent::ToolProgress>(1));
    EXPECT_TRUE(run(tools::ytdlp_version(inner_)).busy);
    // This has to fail at once. If it queued behind the first install it would never return,
    // because the release comes only afterwards.
    auto second = run(tools::install_ytdlp(inner_));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "yt-dlp is already being installed or updated");
    held.release();
    // The result is written by the other thread without a lock, so it may be read only after the
    // join.
    installing.join();

    // Two things are checked: that the thread stored an answer at all, and that the answer is a
    // success.
    ASSERT_TRUE(first && *first) << (first ? first->error() : "no answer");
    EXPECT_FALSE((*first)->busy);
    EXPECT_EQ(slurp(bin() / "yt-dlp"), slurp(slow));
    auto progress = events_->all<core::CoreEvent::ToolProgress>();
    ASSERT_GE(progress.size(), 2u);
    std::uint64_t before = 0;
    for (const auto& p : progress) {
        EXPECT_EQ(p.tool, "yt-dlp");
        EXPECT_EQ(p.total, size);
        EXPECT_GE(p.downloaded, before) << "the count only grows";
        before = p.downloaded;
    }
    EXPECT_LT(progress.front().downloaded, size) << "the first report comes while the file is on its way";
    EXPECT_EQ(progress.back().downloaded, size);
}

TEST_F(ManagedTool, TheDailyCheckStartsOnceADayHasPassed) {
    offer(good_offer());
    ASSERT_TRUE(run(tools::install_ytdlp(inner_)));
    // The time of the last check is kept as text in milliseconds. A missing entry reads as an
    // empty string, which matches no expected stamp.
    auto stamp = [&] { return inner_->store().get_kv("ytdlp_updated_at").value_or(""); };
    auto installed_at = clock_->wall_ms();
    ASSERT_EQ(stamp(), std::to_string(installed_at));
    // A day is 86,400,000 ms. This leaves the clock 1 ms short of it, and the single step further
    // down lands exactly on it, so a check is due at a full day, not only after it.
    clock_->now += 86'399'999;
    tools::ytdlp_maybe_update(inner_, inner_->settings());
    EXPECT_EQ(stamp(), std::to_string(installed_at)) << "a day less a millisecond: nothing starts";
    clock_->now += 1;
    tools::ytdlp_maybe_update(inner_, inner_->settings());
    // Read right after the call with no waiting, so the stamp must be written before the call
    // returns and not when the update in the background ends.
    EXPECT_EQ(stamp(), std::to_string(installed_at + 86'400'000));
    // The update goes on after the call. Waiting until the busy flag clears keeps it from running
    // into the teardown, where the manager is closed.
    EXPECT_TRUE(core::testing::eventually([] { return !tools::busy.load(); }));
}

TEST_F(ManagedTool, StatusAndUpdateOfToolsJorvDidNotInstall) {
    // Saves the settings with another tool path, which the calls that follow then use in place of
    // the managed copy.
    auto use = [&](std::string path) {
        auto s = inner_->settings();
        s.ytdlp_path = std::move(path);
        inner_->save_settings(s);
    };
    use("/usr/bin/yt-dlp");
    auto status = run(tools::ytdlp_version(inner_));
    EXPECT_TRUE(status.found);
    EXPECT_FALSE(status.managed);
    EXPECT_EQ(status.version, "2023.03.04");
    auto update = run(tools::update_ytdlp(inner_));
    ASSERT_FALSE(update);
    EXPECT_EQ(
        update.error(),
        "/usr/bin/yt-dlp was not installed by Jorv; update it the way it was installed (for the system's "
        "package: sudo apt install --only-upgrade yt-dlp)");

    tests::Sandbox tools_dir;
    auto failing = tools_dir.path() / "fails";
    // Prints something that looks like a version but exits with 1. The exit status decides, so no
    // version may be reported.
    testservers::write_file(failing, "#!/bin/sh\necho 1.0\nexit 1\n");
    fs::permissions(failing, fs::perms(0755));
    use(failing.string());
    EXPECT_EQ(run(tools::ytdlp_version(inner_)).version, std::nullopt);

    auto hangs = tools_dir.path() / "hangs";
    auto pid_file = tools_dir.path() / "pid";
    // The shell writes its own process id and then becomes sleep through exec, which keeps that
    // id. The file therefore names the very process that hangs.
    testservers::write_file(hangs, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
    fs::permissions(hangs, fs::perms(0755));
    use(hangs.string());
    // The scale is changed for this one call and set back right after it, before any assertion can
    // leave the test. The script sleeps for 600 real seconds, so the call must end through its own
    // time limit.
    engine::set_time_scale(0.05);
    auto hung = run(tools::ytdlp_version(inner_));
    engine::set_time_scale(1);
    EXPECT_EQ(hung.version, std::nullopt);
    auto pid = std::stoi(slurp(pid_file));
    // A negative id addresses the whole process group, and signal 0 only asks whether it exists. A
    // nonzero result means that no process of that group is left to signal.
    EXPECT_NE(::kill(-pid, 0), 0) << "the tool's group is gone";
}

// The offer's two forms and the reader's texts for what does not fit.
TEST(ToolOffer, ArrayAndObjectFormsAndTheirErrors) {
    const std::string sum(64, 'a');
    struct Case {
        const char* json;
        std::string error;  // empty: reads
        std::optional<std::uint64_t> size = std::nullopt;
    };
    // The array order is version, sha256, size, url. An object may have its keys in any order,
    // carry unknown ones, and leave size out or set it to null. The length in an error is not
    // always the element count: two elements are reported as length 3, the same as three.
    const Case cases[] = {
        {R"(["1.0", "SUM", 42, "https://a.example/t"])", "", 42},
        {R"(["1.0", "SUM", null, "https://a.example/t"])", ""},
        {R"({"version": "1.0", "sha256": "SUM", "url": "https://a.example/t", "notes": [1]})", ""},
        {R"({"version": "1.0", "sha256": "SUM", "url": "https://a.example/t", "size": null})", ""},
        {R"({"url": "https://a.example/t", "size": 7, "sha256": "SUM", "version": "1.0"})", "", 7},
        {R"([])", "invalid length 0, expected struct YtdlpOffer with 4 elements"},
        {R"(["1.0"])", "invalid length 1, expected struct YtdlpOffer with 4 elements"},
        {R"(["1.0", "SUM"])", "invalid length 3, expected struct YtdlpOffer with 4 elements"},
        {R"(["1.0", "SUM", 42])", "invalid length 3, expected struct YtdlpOffer with 4 elements"},
        {R"(["1.0", "SUM", 42, "https://a.example/t", 1])",
         "invalid length 5, expected fewer elements in array"},
        {R"(["1.0", "SUM", "https://a.example/t", 42])",
         "invalid type: string \"https://a.example/t\", expected u64"},
        {R"(["1.0", "SUM", -1, "https://a.example/t"])", "invalid value: integer `-1`, expected u64"},
        {R"({"version": "1.0", "sha256": "SUM", "url": "u", "size": -1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"version": "1.0", "sha256": "SUM", "url": "u", "size": 1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"version": "1.0", "url": "u"})", "missing field `sha256`"},
        {R"({"version": "1.0", "sha256": "SUM", "size": 3})", "missing field `url`"},
        {R"({"version": 1, "sha256": "SUM", "url": "u"})", "invalid type: integer `1`, expected a string"},
        {R"("1.0")", "invalid type: string \"1.0\", expected struct YtdlpOffer"},
        {R"(null)", "invalid type: null, expected struct YtdlpOffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto text = std::string(c.json);
        // Puts the 64-character digest in place of the short marker that keeps the table readable.
        // The loop ends because the digest does not contain the marker.
        for (auto at = text.find("SUM"); at != std::string::npos; at = text.find("SUM"))
            text.replace(at, 3, sum);
        auto read = tools::read_offer(nlohmann::json::parse(text));
        if (!c.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->version, "1.0");
        EXPECT_EQ(read->sha256, sum);
        EXPECT_EQ(read->url, "https://a.example/t");
        EXPECT_EQ(read->size, c.size);
    }
}

}  // namespace
}  // namespace jorv::media
