// Site downloads through the engine: Debian's yt-dlp against pages that nginx serves on 127.0.0.1 (the
// file it makes, the cookie kept off the command line, a user's own yt-dlp configuration ignored, a pause
// that ends the tool's group), and stand-in tools for what the real one never says on a local page.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/play/hub.hpp"
#include "core/play/server.hpp"
#include "media/media_task.hpp"
#include "media/site_play.hpp"
#include "media/site_tool.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/test_media.hpp"

namespace jorv::media {
namespace {

namespace fs = std::filesystem;
using core::DownloadStatus;
using core::testing::eventually;
using core::testing::ManagerEnv;

tests::TestMedia& media() {
    return tests::TestMedia::shared();
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every process's command line, for the test that no secret shows in one.
std::vector<std::string> command_lines() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        auto text = slurp(e.path() / "cmdline");
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

// The process groups of running yt-dlp processes whose command line holds `needle`.
std::vector<pid_t> tool_groups(std::string_view needle) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        auto text = slurp(e.path() / "cmdline");
        if (text.find("yt-dlp") == std::string::npos || text.find(needle) == std::string::npos) continue;
        auto pid = std::atoi(e.path().filename().c_str());
        if (pid > 0) out.push_back(::getpgid(pid));
    }
    return out;
}

class SiteDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.media = std::make_shared<Seam>();
        env_.play = std::make_shared<jorv::core::PlayHub>();
        env_.seed_settings(initial_settings());
        fs::create_directories(media().root() / "site");
    }

    virtual core::Settings initial_settings() { return env_.settings(); }

    core::DownloadRecord page(std::uint64_t id, std::string url, std::string name) {
        auto r = env_.download(id, std::move(url), std::move(name));
        r.kind = core::Kind::Site;
        return r;
    }

    // The records seeded, the engine started, and those records started unless `hold`.
    core::Manager& start(const std::vector<core::DownloadRecord>& records, bool hold = false) {
        for (const auto& r : records) env_.seed(r);
        manager_.emplace(env_.start());
        std::vector<std::uint64_t> ids;
        for (const auto& r : records) ids.push_back(r.id);
        if (!hold) manager_->inner()->start(ids);
        return *manager_;
    }

    core::ProbeResult probe(core::ProbeRequest req) {
        auto probed = core::rt::block_on(*env_.runtime, manager_->inner()->probe_remote(std::move(req)));
        if (!probed) throw std::runtime_error(probed.error());
        return *probed;
    }

    core::DownloadRecord finished(std::uint64_t id, std::chrono::seconds max = std::chrono::seconds(120)) {
        EXPECT_TRUE(eventually(
            [&] {
                auto s = manager_->inner()->record(id)->status;
                return s == DownloadStatus::Completed || s == DownloadStatus::Failed;
            },
            max));
        return *manager_->inner()->record(id);
    }

    bool logged(std::uint64_t id, std::string_view text) {
        auto detail = manager_->inner()->detail(id);
        for (const auto& line : detail->log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    void TearDown() override {
        if (manager_) manager_->close();
    }

    ManagerEnv env_;
    std::optional<core::Manager> manager_;
};

TEST_F(SiteDownload, APlainVideoPageIsProbedAndDownloadedWithTheRealTool) {
    media().add_file(
        "site/plain.html",
        "<html><head><title>Plain clip</title></head><body><video src=\"/src.mp4\"></video></body></html>");
    auto url = media().url("/site/plain.html");
    auto rec = page(1, url, "plain.mp4");
    auto& m = start({rec}, true);
    auto probed = probe({.url = url});
    EXPECT_EQ(probed.kind, core::Kind::Site);
    ASSERT_TRUE(probed.media) << probed.warning.value_or("");
    ASSERT_EQ(probed.media->variants.size(), 1u);
    EXPECT_EQ(probed.media->variants[0].label, "Best");
    EXPECT_TRUE(probed.file_name.starts_with("Plain clip")) << probed.file_name;
    EXPECT_FALSE(probed.needs_tool);

    m.inner()->start({1});
    auto done = finished(1);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    EXPECT_EQ(slurp(env_.downloads / done.file_name), slurp(media().root() / "src.mp4"));
    EXPECT_EQ(done.size, fs::file_size(media().root() / "src.mp4"));
    EXPECT_TRUE(logged(1, "Running yt-dlp "));
    EXPECT_FALSE(fs::exists(env_.downloads / (rec.file_name + ".jorvpart.d"))) << "the work folder goes";
}

TEST_F(SiteDownload, TheMasterPlaylistOffersItsQualitiesAndMergesBothStreams) {
    auto url = media().url("/hls/master.m3u8");
    auto rec = page(1, url, "master.mp4");
    rec.media_variant = "h180";
    auto& m = start({rec}, true);
    auto probed = probe({.url = url, .kind = core::Kind::Site});
    ASSERT_TRUE(probed.media) << probed.warning.value_or("");
    std::vector<std::string> labels;
    for (const auto& v : probed.media->variants) labels.push_back(v.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"360p", "180p"}));

    m.inner()->start({1});
    auto done = finished(1);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    EXPECT_TRUE(logged(1, "Formats: ")) << "the tool said which formats it fetches";
    std::string cmd = "ffprobe -v error -show_entries stream=codec_type,height -of csv=p=0 '" +
                      (env_.downloads / done.file_name).string() + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    EXPECT_NE(out.find("video,180"), std::string::npos) << out;
    EXPECT_NE(out.find("audio"), std::string::npos) << out;
}

// nginx serves the page and its video only to a request carrying the cookie.
class CookiePage : public SiteDownload {
  protected:
    void SetUp() override {
        SiteDownload::SetUp();
        home_ = sandbox_.path() / "home";
        fs::create_directories(home_ / ".config" / "yt-dlp");
        // A user's own configuration that would rename the output and silence the marker lines.
        testservers::write_file(home_ / ".config" / "yt-dlp" / "config",
                                "-o renamed.%(ext)s\n--no-progress\n");
        for (const char* var : {"HOME", "XDG_CONFIG_HOME"}) {
            if (const char* old = ::getenv(var)) saved_.emplace_back(var, old);
        }
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        web_ = std::make_unique<testservers::Nginx>(testservers::Nginx::Options{
            .root = media().root(),
            .server_extra =
                "location /site/ { if ($http_cookie !~ \"session=s3cret-value\") { return 403; } }\n"
                "location = /site/src.mp4 { if ($http_cookie !~ \"session=s3cret-value\") "
                "{ return 403; } alias " +
                (media().root() / "src.mp4").string() + "; limit_rate 16k; }\n"});
        media().add_file(
            "site/private.html",
            "<html><head><title>Private</title></head><video src=\"/site/src.mp4\"></video></html>");
    }
    void TearDown() override {
        SiteDownload::TearDown();
        ::unsetenv("XDG_CONFIG_HOME");
        for (const auto& [var, value] : saved_) ::setenv(var.c_str(), value.c_str(), 1);
    }

    tests::Sandbox sandbox_;
    fs::path home_;
    std::vector<std::pair<std::string, std::string>> saved_;
    std::unique_ptr<testservers::Nginx> web_;
};

TEST_F(CookiePage, TheCookieReachesTheServerButNoCommandLineAndAPauseEndsTheToolsGroup) {
    auto rec = page(1, web_->url("/site/private.html"), "private.mp4");
    rec.cookies = "session=s3cret-value";
    auto& m = start({rec});
    // While the tool runs, its cookie is in no process's command line.
    ASSERT_TRUE(eventually([] { return !tool_groups("private.html").empty(); }, std::chrono::seconds(30)));
    for (const auto& line : command_lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
    // Caught halfway: the tool has part of the video in the work folder.
    auto work = env_.downloads / "private.mp4.jorvpart.d";
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(work, ec))
                if (e.path().extension() == ".part" && e.file_size(ec) > 0) return true;
            return false;
        },
        std::chrono::seconds(30)));
    auto groups = tool_groups("private.html");
    m.inner()->pause({1});
    ASSERT_TRUE(eventually([&] { return m.inner()->record(1)->status == DownloadStatus::Stopped; }));
    // The whole group was killed; a member the tool started is reaped by init, which may take a moment.
    for (auto g : groups)
        EXPECT_TRUE(eventually([g] { return ::kill(-g, 0) != 0; }, std::chrono::seconds(10)))
            << "group " << g << " still has a process";
    auto name = m.inner()->record(1)->file_name;

    m.inner()->start({1});
    auto done = finished(1);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    EXPECT_EQ(done.file_name, name) << "the resumed run keeps its names";
    EXPECT_EQ(slurp(env_.downloads / done.file_name), slurp(media().root() / "src.mp4"));
    EXPECT_FALSE(fs::exists(env_.downloads / "renamed.mp4"));
    auto configs = site::secret_folder(env_.data);
    EXPECT_TRUE(!fs::exists(configs) || fs::is_empty(configs)) << "no config file is left";
}

// The real tool with a page's cookie: the page gets it, the video that the page names on another host of the
// same machine does not (a cookie header on the tool's command went to every address it fetched).
TEST_F(SiteDownload, ThePagesCookieGoesToThePagesHostOnly) {
    testservers::FaultServer server;
    server.route("/page.html", {.content = "<html><head><title>Elsewhere</title></head><body><video src=\"" +
                                           server.url("/v.mp4", "localhost") + "\"></video></body></html>",
                                .content_type = "text/html"});
    server.route("/v.mp4", {.content = slurp(media().root() / "src.mp4"), .content_type = "video/mp4"});
    auto rec = page(1, server.url("/page.html"), "elsewhere.mp4");
    rec.cookies = "session=s3cret";
    start({rec});
    auto done = finished(1);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    EXPECT_EQ(slurp(env_.downloads / done.file_name), slurp(media().root() / "src.mp4"));
    auto pages = server.requests("/page.html");
    ASSERT_FALSE(pages.empty());
    for (const auto& req : pages) EXPECT_EQ(req.header("Cookie"), "session=s3cret");
    auto videos = server.requests("/v.mp4");
    ASSERT_FALSE(videos.empty());
    for (const auto& req : videos) {
        EXPECT_EQ(req.header("Host").value_or("").rfind("localhost", 0), 0u);
        EXPECT_FALSE(req.header("Cookie").has_value()) << req.method << " " << req.target;
    }
}

// What the tool would expand in its output template or folder options ("$VAR", "${VAR}", a leading "~")
// must name the file as it reads: with HOME and XDG_DATA_HOME pointing at a folder of the test's, a
// title that names them once put the video there.
class ExpandingNames : public SiteDownload {
  protected:
    void SetUp() override {
        SiteDownload::SetUp();
        for (const char* var : {"HOME", "XDG_DATA_HOME"}) {
            if (const char* old = ::getenv(var)) saved_.emplace_back(var, old);
        }
        home_ = sandbox_.path() / "home";
        fs::create_directories(home_ / ".local" / "share");
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / ".local" / "share").c_str(), 1);
        media().add_file("site/plain.html",
                         "<html><head><title>Plain clip</title></head><body><video src=\"/src.mp4\"></video>"
                         "</body></html>");
    }
    void TearDown() override {
        SiteDownload::TearDown();
        ::unsetenv("XDG_DATA_HOME");
        for (const auto& [var, value] : saved_) ::setenv(var.c_str(), value.c_str(), 1);
    }
    // Every file under the test's home, which nothing may write to.
    std::vector<fs::path> in_home() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(home_))
            if (!e.is_directory()) out.push_back(e.path());
        return out;
    }

    tests::Sandbox sandbox_;
    fs::path home_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ExpandingNames, TitlesAndFoldersNameTheFileAsTheyRead) {
    struct Case {
        std::string name;
        std::string folder;  // under the downloads folder
    };
    const Case cases[] = {
        {"$HOME.mp4", ""},     {"${HOME}.mp4", ""},   {"$XDG_DATA_HOME.mp4", ""}, {"~.mp4", ""},
        {"~", "bare"},         {"%(title)s.mp4", ""}, {"-o x.mp4", ""},           {"--help.mp4", ""},
        {"clip.mp4", "$HOME"}, {"clip.mp4", "~"},     {"$$HOME $PATH.mp4", ""},
    };
    auto url = media().url("/site/plain.html");
    std::vector<core::DownloadRecord> records;
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        auto r = page(id++, url, c.name);
        if (!c.folder.empty()) r.save_dir = (env_.downloads / c.folder).string();
        records.push_back(std::move(r));
    }
    start(records);
    const auto want = slurp(media().root() / "src.mp4");
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].save_dir + " / " + records[i].file_name);
        auto done = finished(records[i].id);
        ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
        EXPECT_EQ(fs::path(done.save_dir), fs::path(records[i].save_dir));
        // A name without an extension gets the tool's.
        auto expected = cases[i].name == "~" ? std::string("~.mp4") : cases[i].name;
        EXPECT_EQ(done.file_name, expected);
        EXPECT_EQ(slurp(fs::path(records[i].save_dir) / done.file_name), want);
        EXPECT_FALSE(fs::exists(fs::path(records[i].save_dir) / (expected + ".jorvpart.d")));
    }
    EXPECT_EQ(in_home(), std::vector<fs::path>{}) << "nothing is written to the expanded folders";
}

// An ffmpeg in a folder named "$HOME" is the one that merges, not a program at the expanded path.
TEST_F(ExpandingNames, AnFfmpegPathWithADollarIsTheOneThatRuns) {
    auto tools = sandbox_.path() / "$HOME";
    fs::create_directories(tools);
    fs::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
    auto marker = sandbox_.path() / "wrong-ffmpeg-ran";
    testservers::write_file(home_ / "ffmpeg", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    fs::permissions(home_ / "ffmpeg", fs::perms(0755));
    auto settings = env_.settings();
    settings.ffmpeg_path = (tools / "ffmpeg").string();
    env_.seed_settings(settings);
    auto rec = page(1, media().url("/hls/master.m3u8"), "master.mp4");
    rec.media_variant = "h180";
    start({rec});
    auto done = finished(1);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    EXPECT_TRUE(logged(1, "Formats: ")) << "two formats, merged";
    EXPECT_FALSE(fs::exists(marker));
    auto links = site::secret_folder(env_.data);
    EXPECT_TRUE(!fs::exists(links) || fs::is_empty(links)) << "the links go with the run";
}

// A save folder relative to the program's working folder ("reldl") is that folder, not one inside it.
TEST_F(SiteDownload, ARelativeSaveFolderHoldsTheFile) {
    tests::Sandbox here;
    auto old = fs::current_path();
    fs::current_path(here.path());
    media().add_file("site/plain.html",
                     "<html><head><title>Plain clip</title></head><body><video src=\"/src.mp4\"></video>"
                     "</body></html>");
    auto rec = page(1, media().url("/site/plain.html"), "clip.mp4");
    rec.save_dir = "reldl";
    start({rec});
    auto done = finished(1);
    fs::current_path(old);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    EXPECT_EQ(slurp(here.path() / "reldl" / "clip.mp4"), slurp(media().root() / "src.mp4"));
    EXPECT_FALSE(fs::exists(here.path() / "reldl" / "reldl"));
    EXPECT_FALSE(fs::exists(here.path() / "reldl" / "clip.mp4.jorvpart.d"));
}

// A site video that finishes while the download list cannot be saved, then a quit before there is room:
// the next start ends with one file under the download's own name, not a second one beside it.
TEST_F(SiteDownload, AFinishWhileTheDataDiskIsFullThenAQuitLeavesOneFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    tests::SmallDisk data(env_.data, 4 << 20);
    if (!data.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    env_.seed_settings(initial_settings());
    media().add_file("site/plain.html",
                     "<html><head><title>Plain clip</title></head><body><video src=\"/src.mp4\"></video>"
                     "</body></html>");
    {
        auto& m = start({page(1, media().url("/site/plain.html"), "clip.mp4")}, true);
        auto& inner = *m.inner();
        tests::DiskFiller fill(env_.data / "filler");
        ASSERT_TRUE(fill.filled());
        ASSERT_TRUE(core::testing::add_until_saving_fails(inner));
        inner.start({1});
        finished(1);
        // A quit while the disk is still full: what the store kept is lost with it.
        manager_->close();
        manager_.reset();
    }
    manager_.emplace(env_.start());
    if (manager_->inner()->record(1)->status != DownloadStatus::Completed) manager_->inner()->start({1});
    auto done = finished(1);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    EXPECT_EQ(done.file_name, "clip.mp4");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(env_.downloads))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"clip.mp4"});
    EXPECT_EQ(slurp(env_.downloads / "clip.mp4"), slurp(media().root() / "src.mp4"));
}

// nginx asks for a login, given in the page's address; the Referer carries a token in its query. Neither
// shows on a command line while the tool runs, and the tool still logs in.
class LoginPage : public SiteDownload {
  protected:
    void SetUp() override {
        SiteDownload::SetUp();
        std::string hash;
        if (FILE* p = ::popen("openssl passwd -apr1 'pw-s3cret'", "r")) {
            char buf[256];
            if (std::fgets(buf, sizeof buf, p)) hash = buf;
            ::pclose(p);
        }
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        ASSERT_FALSE(hash.empty());
        auto users = sandbox_.path() / "htpasswd";
        testservers::write_file(users, "viewer:" + hash + "\n");
        auto login = "auth_basic \"jorv\"; auth_basic_user_file " + users.string() + ";";
        web_ = std::make_unique<testservers::Nginx>(testservers::Nginx::Options{
            .root = media().root(),
            .server_extra = "location /site/ { " + login + " }\n" + "location = /site/login.mp4 { " + login +
                            " alias " + (media().root() / "src.mp4").string() + "; limit_rate 16k; }\n"});
        media().add_file(
            "site/login.html",
            "<html><head><title>Login</title></head><video src=\"/site/login.mp4\"></video></html>");
    }
    tests::Sandbox sandbox_;
    std::unique_ptr<testservers::Nginx> web_;
};

TEST_F(LoginPage, TheLoginAndTheReferersQueryStayOffEveryCommandLine) {
    auto address = web_->url("/site/login.html");
    address.insert(address.find("://") + 3, "viewer:pw-s3cret@");
    auto rec = page(1, address, "login.mp4");
    rec.referer = "http://127.0.0.1/list?token=t0ken-s3cret";
    start({rec});
    auto work = env_.downloads / "login.mp4.jorvpart.d";
    // The tool has the page (so it logged in) and is on its way through the video.
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(work, ec))
                if (e.path().extension() == ".part" && e.file_size(ec) > 0) return true;
            return false;
        },
        std::chrono::seconds(30)));
    for (const auto& line : command_lines()) {
        EXPECT_EQ(line.find("pw-s3cret"), std::string::npos);
        EXPECT_EQ(line.find("t0ken-s3cret"), std::string::npos);
    }
    auto done = finished(1);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    EXPECT_EQ(slurp(env_.downloads / done.file_name), slurp(media().root() / "src.mp4"));
}

// A page whose picture and sound are separate plain files (a DASH manifest of two whole files): the tool
// writes them as two growing files, and the player reads each through its own address while they grow.
TEST_F(SiteDownload, SeparatePictureAndSoundPlayAsTwoGrowingTracks) {
    tests::Sandbox site;
    const auto dir = site.path().string();
    const std::string ff = "ffmpeg -hide_banner -nostdin -loglevel error -y ";
    ASSERT_EQ(std::system((ff +
                           "-f lavfi -i testsrc=size=640x360:rate=24:duration=20 -c:v libx264 -preset "
                           "ultrafast -pix_fmt yuv420p -g 24 -b:v 1500k -movflags +faststart '" +
                           dir + "/video.mp4'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system((ff +
                           "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=20 -c:a aac -b:a 64k "
                           "-movflags +faststart '" +
                           dir + "/audio.m4a'")
                              .c_str()),
              0);
    site.write("manifest.mpd", jorv::tests::read_file(fs::path(JORV_SOURCE_DIR) /
                                                      "tests/fixtures/manifests/on-demand-two-files.mpd"));
    testservers::Nginx web({.root = site.path(),
                            .https = false,
                            .ca = nullptr,
                            .server_extra = "limit_rate 256k;",
                            .http_extra = {}});
    auto rec = page(1, web.url("/manifest.mpd"), "tracks.mp4");
    rec.play_while_downloading = true;
    auto& m = start({rec}, true);
    auto inner = m.inner();
    ASSERT_TRUE(core::play::play_address(inner));
    ASSERT_TRUE(inner->play_open(1));  // which starts it

    std::optional<core::PlayInfo> info;
    ASSERT_TRUE(eventually(
        [&] {
            auto got = core::play::play_urls(inner, 1);
            if (got && got->mode != core::PlayMode::Preparing) info = *got;
            return info.has_value();
        },
        std::chrono::seconds(90)));
    EXPECT_NE(inner->record(1)->status, DownloadStatus::Completed) << "played before the end";
    ASSERT_EQ(info->mode, core::PlayMode::Tracks);
    ASSERT_TRUE(info->external && info->external_audio);
    EXPECT_TRUE(info->external->ends_with("/1/track/video")) << *info->external;
    EXPECT_TRUE(info->external_audio->ends_with("/1/track/audio")) << *info->external_audio;

    // Each address answers with its whole file, the picture's waiting for the bytes still to come.
    auto fetch = [](const std::string& url) {
        return tests::command_output("curl -s --max-time 120 '" + url + "'");
    };
    std::string video;
    std::thread reader([&] { video = fetch(*info->external); });
    auto audio = fetch(*info->external_audio);
    reader.join();
    EXPECT_EQ(tests::sha256_hex(audio), tests::sha256_hex(slurp(site.path() / "audio.m4a")));
    EXPECT_EQ(tests::sha256_hex(video), tests::sha256_hex(slurp(site.path() / "video.mp4")));
    auto done = finished(1);
    EXPECT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    inner->play_close(1);
}

// Stand-in tools: shell scripts that say what the real tool says on the sites it knows.
class StandInTool : public SiteDownload {
  protected:
    core::Settings initial_settings() override {
        auto s = env_.settings();
        s.ytdlp_path = (sandbox_.path() / "yt-dlp").string();
        return s;
    }
    void tool(const std::string& body) {
        auto path = sandbox_.path() / "yt-dlp";
        testservers::write_file(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms(0755));
    }
    tests::Sandbox sandbox_;
};

TEST_F(StandInTool, WhatTheToolReportsBecomesTheRunsOutcome) {
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    };
    std::string out = (env_.downloads / "clip").string();
    std::vector<std::string> many;
    std::string lines;
    for (int i = 1; i <= 41; ++i) lines += "echo line" + std::to_string(i) + " >&2\n";
    const Case cases[] = {
        {"live", "echo 'JORVLIVE True'\nexit 0\n", "live streams are not supported yet"},
        {"unavailable", "echo 'ERROR: [youtube] abc123: Video unavailable' >&2\nexit 1\n",
         "Video unavailable"},
        {"DRM", "echo 'ERROR: [x] 1: This video is DRM protected' >&2\nexit 1\n",
         "this video is DRM-protected; Jorv does not download protected videos"},
        {"no file", "exit 0\n", "yt-dlp finished but the file is missing"},
        {"a file outside the folder",
         "echo x > /tmp/jorv-outside.mp4\necho 'JORVFILE /tmp/jorv-outside.mp4'\n",
         "yt-dlp finished but the file is missing"},
        {"41 error lines", lines + "exit 1\n", "line41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tool(c.body);
        start({page(1, "https://video.example/watch/1", "clip.mp4")});
        auto done = finished(1, std::chrono::seconds(30));
        EXPECT_EQ(done.status, DownloadStatus::Failed);
        EXPECT_EQ(done.error, c.error);
        if (std::string(c.what) == "41 error lines") {
            EXPECT_TRUE(logged(1, "yt-dlp: line1"));
        }
        manager_->close();
        manager_.reset();
        env_.with_store([](core::Store& st) { st.delete_download(1); });
    }
    fs::remove("/tmp/jorv-outside.mp4");
}

TEST_F(StandInTool, APauseKillsAToolThatIgnoresSigtermWithItsChild) {
    auto pid_file = sandbox_.path() / "child.pid";
    tool("trap '' TERM\nsleep 600 &\necho $! > '" + pid_file.string() +
         "'\necho 'JORVP downloading 10 100 NA 18'\nwhile :; do sleep 1; done\n");
    auto& m = start({page(1, "https://video.example/watch/2", "clip.mp4")});
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    pid_t child = std::atoi(slurp(pid_file).c_str());
    auto asked = std::chrono::steady_clock::now();
    m.inner()->pause({1});
    ASSERT_TRUE(eventually([&] { return m.inner()->record(1)->status == DownloadStatus::Stopped; }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2900)) << "3 s of grace";
    EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }, std::chrono::seconds(10)))
        << "the tool's own child went with its group";
}

// A page's description is often larger than a megabyte (every format's address, the captions): it is read
// whole, not cut to its last bytes.
TEST_F(StandInTool, AProbeReadsADescriptionOfSeveralMegabytes) {
    std::string padding(3 << 20, 'x');
    auto answer = sandbox_.path() / "answer.json";
    testservers::write_file(
        answer, R"({"title":"Long talk","description":")" + padding +
                    R"(","formats":[{"format_id":"18","ext":"mp4","url":"https://video.example/18.mp4",)"
                    R"("height":360,"vcodec":"avc1","acodec":"mp4a"}]})");
    tool("cat '" + answer.string() + "'\n");
    start({}, true);
    auto probed = probe({.url = "https://www.youtube.com/watch?v=abc123"});
    ASSERT_TRUE(probed.media) << probed.warning.value_or("");
    ASSERT_EQ(probed.media->variants.size(), 1u);
    EXPECT_EQ(probed.media->variants[0].label, "360p");
    EXPECT_TRUE(probed.file_name.starts_with("Long talk")) << probed.file_name;
}

// Which words of a run go to its config file instead of the command line.
TEST(SiteTool, LoginsCookiesAndReferersGoToTheConfigFile) {
    using Args = std::vector<std::string>;
    struct Case {
        Args given;        // after the base options
        Args kept;         // what stays on the command line after them
        std::string file;  // the config file's text
    };
    const Case cases[] = {
        {{"--add-header", "Referer:https://r.example/?t=1", "--", "https://h.example/v"},
         {"--", "https://h.example/v"},
         "--add-header 'Referer:https://r.example/?t=1'\n"},
        {{"--add-header", "X-Other:v", "--", "https://u:p@h.example/v"},
         {"--add-header", "X-Other:v"},
         "'https://u:p@h.example/v'\n"},
        {{"--", "ftp://it's@h.example/"}, {}, "'ftp://it'\\''s@h.example/'\n"},
        {{"--", "https://h.example/a@b"}, {"--", "https://h.example/a@b"}, ""},
        {{"--", "https://h.example/?q=a@b"}, {"--", "https://h.example/?q=a@b"}, ""},
        {{"--", "https://h.example#@x"}, {"--", "https://h.example#@x"}, ""},
        {{"--", "-https://u:p@h.example/"}, {"--", "-https://u:p@h.example/"}, ""},
    };
    tests::Sandbox data;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.back());
        core::proc::Command command;
        command.args = c.given;
        auto secrets = site::prepare(command, data.path());
        ASSERT_TRUE(secrets);
        Args args = command.args;
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args.front(), "--ignore-config");
        args.erase(args.begin());
        std::string file;
        if (!args.empty() && args.front() == "--config-locations") {
            file = slurp(args[1]);
            struct stat st {};
            ASSERT_EQ(::stat(args[1].c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            args.erase(args.begin(), args.begin() + 2);
        }
        EXPECT_EQ(args, c.kept);
        EXPECT_EQ(file, c.file);
    }
}

// A site's description gives its cookie for the address of its first stream: a stream of the same page on
// another origin is read without it.
// A cookie reaches the tool only as a cookie file for the page it was given for: that host alone, and
// over https alone when the page is https; without its page it goes nowhere.
TEST(SiteTool, ACookieBecomesACookieFileForItsPageOnly) {
    struct Case {
        std::optional<std::string> page;
        std::string file;  // empty: no cookie file
    } cases[] = {
        {"https://H.example:8443/v",
         "h.example\tFALSE\t/\tTRUE\t0\ta\t1\nh.example\tFALSE\t/\tTRUE\t0\tb\t2=3\n"},
        {"http://127.0.0.1:8080/v",
         "127.0.0.1\tFALSE\t/\tFALSE\t0\ta\t1\n127.0.0.1\tFALSE\t/\tFALSE\t0\tb\t2=3\n"},
        {"ftp://h.example/v", ""},
        {std::nullopt, ""},
    };
    tests::Sandbox data;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page.value_or("(no page)"));
        site::SiteOptions o{{{"Cookie", " a=1; b=2=3;bad; =x; c=x\ty"}}, std::nullopt, c.page};
        auto command = site::base_command("yt-dlp", o);
        command.args.insert(command.args.end(), {"--", "https://other.example/"});
        auto secrets = site::prepare(command, data.path());
        ASSERT_TRUE(secrets);
        const auto& a = command.args;
        std::string everything;
        for (const auto& w : a) everything += w + " ";
        EXPECT_EQ(everything.find("a=1"), std::string::npos) << everything;
        EXPECT_EQ(everything.find("jorv-cookies-for"), std::string::npos) << everything;
        auto at = std::find(a.begin(), a.end(), "--cookies");
        if (c.file.empty()) {
            EXPECT_EQ(at, a.end()) << everything;
            continue;
        }
        ASSERT_NE(at, a.end()) << everything;
        ASSERT_NE(at + 1, a.end());
        EXPECT_EQ(slurp(*(at + 1)), "# Netscape HTTP Cookie File\n" + c.file);
        struct stat st {};
        ASSERT_EQ(::stat((at + 1)->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto path = *(at + 1);
        secrets = {};
        EXPECT_FALSE(fs::exists(path)) << "the cookie file goes with the run";
    }
}

TEST(SitePlay, TheDescriptionsCookieStaysOnTheOriginItWasGivenFor) {
    testservers::FaultServer first, other;
    auto playlist = [](const char* piece) {
        return std::string("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n") + piece + "\n#EXT-X-ENDLIST\n";
    };
    first.route("/video.m3u8", {.content = playlist("v0.ts")});
    other.route("/audio.m3u8", {.content = playlist("a0.ts")});
    std::vector<site::SiteStream> streams(2);
    streams[0].source = site::SiteStream::Hls{first.url("/video.m3u8")};
    streams[1].source = site::SiteStream::Hls{other.url("/audio.m3u8")};
    streams[1].audio_only = true;
    core::http::HeaderMap headers;
    headers.set("Cookie", "session=s3cret");
    auto client = *core::http::ClientBuilder().no_proxy().build();
    auto owner = *common::url::parse(first.url("/video.m3u8"));
    auto rt = core::rt::Runtime::create(1, 1);
    auto plan = core::rt::block_on(*rt, site_task::plan_site_streams(client, streams, headers, owner));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->tracks.size(), 2u);
    ASSERT_EQ(first.requests("/video.m3u8").size(), 1u);
    EXPECT_EQ(first.requests("/video.m3u8")[0].header("Cookie"), "session=s3cret");
    ASSERT_EQ(other.requests("/audio.m3u8").size(), 1u);
    EXPECT_FALSE(other.requests("/audio.m3u8")[0].header("Cookie").has_value());
}

TEST(SitePlay, HeadersThatCanBeSentAndTheFinishedFilesExtension) {
    auto sent = site_task::play_headers({{"Referer", "https://a.example/"},
                                         {"X-Tab", "one\ttwo"},
                                         {"X-Line", "one\r\nInjected: yes"},
                                         {"X-Delete", std::string("a\x7f")},
                                         {"Bad Name", "x"},
                                         {"Cookie", "a=1; b=2"}});
    std::vector<std::pair<std::string, std::string>> items(sent.begin(), sent.end());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                         {"Referer", "https://a.example/"}, {"X-Tab", "one\ttwo"}, {"Cookie", "a=1; b=2"}}));

    struct Case {
        std::optional<std::string> ext;
        bool audio_only;
        const char* want;
    };
    const Case cases[] = {
        {"webm", false, "webm"}, {"mkv", false, "mkv"}, {"m4a", true, "m4a"},         {"mp4", true, "mp4"},
        {"flv", false, "mp4"},   {"flv", true, "m4a"},  {std::nullopt, false, "mp4"}, {"WEBM", false, "mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext.value_or("(none)"));
        EXPECT_EQ(site_task::play_extension(c.ext, c.audio_only), c.want);
    }
}

}  // namespace
}  // namespace jorv::media
