// The address probe against the fault server and nginx, key by key, and WeTransfer links against a fake
// transfer API on 127.0.0.1 over HTTPS (a certificate from the test CA), reached through the tests' hook.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/manager/records.hpp"
#include "tests/core/manager/adds_hooks.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/test_hooks.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

// A port that takes connections into its backlog and never answers them.
class SilentPort {
  public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Value-initialised, so the port is 0 and the system picks a free one. getsockname() then
        // reads back which one it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The socket listens but nothing calls accept(). The system completes the connection by
        // itself, so a client connects, sends its request and then waits for an answer that does
        // not come.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Starting the manager is a separate step from SetUp, because a test first has to prepare its
// routes, settings and saved secrets. A test calls start() once and then probes through ok() or
// probe().
class Probe : public ::testing::Test {
  protected:
    void SetUp() override {
        adds::TestHooks::scale_probe_limits(0.02);  // 30 s become 0.6 s
    }
    void TearDown() override {
        // The hooks are set without reference to a manager, so they would outlast this test. Both
        // are put back here, also for tests that never set the API address.
        adds::TestHooks::scale_probe_limits(1.0);
        wetransfer::TestHooks::api_base(std::nullopt);
    }
    void start(Settings s) {
        // The settings go into the store before the manager is created, so that it loads them as
        // it starts.
        env.seed_settings(s);
        m.emplace(env.start());
    }
    Inner& inner() { return *m->inner(); }
    std::expected<ProbeResult, std::string> probe(ProbeRequest r) {
        // Blocks the test's thread until the probe has finished on the environment's runtime.
        return rt::block_on(*env.runtime, inner().probe_remote(std::move(r)));
    }
    // For probes that should give a result. A warning is part of a result and passes through,
    // while an error is thrown and fails the test with its text.
    ProbeResult ok(std::string url) {
        ProbeRequest r;
        r.url = std::move(url);
        auto got = probe(std::move(r));
        if (!got) throw std::runtime_error(got.error());
        return *got;
    }

    // Declared before the manager, so the store folder, runtime and secrets are still there while
    // the manager is being destroyed.
    ManagerEnv env;
    // Optional because the manager can only be made once the test has stored its settings.
    std::optional<Manager> m;
};

TEST_F(Probe, HttpAnswersKeyByKey) {
    ts::FaultServer server;
    server.route("/dl", {.content = std::string(5000, 'x'),
                         .extra_headers = {{"Content-Disposition", "attachment; filename=\"report.pdf\""}}});
    server.route("/hop", {.redirect = std::pair{302, std::string("/dl")}});
    server.route("/page", {.content = "<html></html>", .content_type = "text/html; charset=utf-8"});
    // Sends neither a length nor any sign of range support, which are the facts behind the size
    // and resumable fields.
    server.route("/whole",
                 {.content = "abc", .ranges = false, .accept_ranges_header = false, .send_length = false});
    server.route("/forbidden", {.script = {{403, {}, "no"}}});
    // The 500 is scripted four times, so a probe that repeats its request still meets the same
    // answer.
    server.route("/broken", {.script = {{500, {}, "x"}, {500, {}, "x"}, {500, {}, "x"}, {500, {}, "x"}}});
    SilentPort silent;
    start(env.settings());

    auto file = ok(server.url("/dl"));
    EXPECT_EQ(file.url, server.url("/dl"));
    EXPECT_EQ(file.final_url, server.url("/dl"));
    // The name comes from the Content-Disposition header, not from the "/dl" in the address. The
    // category follows the name as well, since the server's type is the general
    // application/octet-stream.
    EXPECT_EQ(file.file_name, "report.pdf");
    EXPECT_EQ(file.size, 5000u);
    EXPECT_TRUE(file.resumable);
    EXPECT_EQ(file.mime, "application/octet-stream");
    EXPECT_EQ(file.kind, Kind::Http);
    EXPECT_EQ(file.category, "documents");
    EXPECT_EQ(file.save_dir, env.downloads.string());
    EXPECT_FALSE(file.warning);
    EXPECT_FALSE(file.duplicate_of);
    EXPECT_FALSE(file.file_exists);

    auto hop = ok(server.url("/hop"));
    // The address that was asked for is kept, and the end of the redirect is reported beside it.
    // Name and size describe the file at the end.
    EXPECT_EQ(hop.url, server.url("/hop"));
    EXPECT_EQ(hop.final_url, server.url("/dl"));
    EXPECT_EQ(hop.file_name, "report.pdf");

    // The request itself succeeds, so a web page is reported as a normal result with a warning and
    // the user can still decide to download it.
    auto page = ok(server.url("/page"));
    EXPECT_EQ(page.warning,
              "The server returned a web page, not a file. The link may need a login or may have expired.");
    EXPECT_EQ(page.kind, Kind::Http);
    EXPECT_FALSE(page.needs_tool);

    auto whole = ok(server.url("/whole"));
    EXPECT_FALSE(whole.size);
    EXPECT_FALSE(whole.resumable);

    struct Failing {
        std::string url;
        std::string warning;
    };
    // A server that fails or stays silent gives a result with a warning, not an error. The first
    // address has no route and so gets the 404. The timeout text keeps its 30 seconds although the
    // scaled limit is 0.6 s.
    const Failing failing[] = {
        {server.url("/nothing-here.bin"), "HTTP 404 Not Found"},
        {server.url("/forbidden"), "HTTP 403 Forbidden"},
        {server.url("/broken"), "HTTP 500 Internal Server Error"},
        {silent.url("/never.iso"), "the server did not answer within 30 seconds"},
    };
    for (const auto& f : failing) {
        auto r = ok(f.url);
        EXPECT_EQ(r.warning, f.warning) << f.url;
        EXPECT_EQ(r.final_url, f.url);
        EXPECT_FALSE(r.size);
        EXPECT_FALSE(r.resumable);
        EXPECT_EQ(r.kind, Kind::Http);
    }
    // Without any answer the name is taken from the end of the address.
    EXPECT_EQ(ok(silent.url("/never.iso")).file_name, "never.iso");

    // An address of a kind that cannot be downloaded is an error rather than a warning, so there
    // is no result to show.
    ProbeRequest bad;
    bad.url = "javascript:void(0)";
    EXPECT_EQ(probe(bad).error(), "javascript:// addresses cannot be downloaded");
}

TEST_F(Probe, DuplicatesExistingFilesAndSavedLogins) {
    ts::FaultServer server;
    ts::Login login{.user = "ann", .password = "pw"};
    server.route("/locked.zip", {.content = "zipzip", .login = login});
    auto s = env.settings();
    // The login entry holds the host and user name, while the password is stored apart, under
    // "login:" and the entry's id. Both parts must be in place before the start.
    s.site_logins = {SiteLogin{"l1", "127.0.0.1", "ann", ""}};
    env.secrets->set("login:l1", "pw");
    start(s);

    auto saved = ok(server.url("/locked.zip"));
    EXPECT_FALSE(saved.warning) << *saved.warning;
    // The six bytes of "zipzip". The size is known only because the saved login for this host was
    // sent without being asked for.
    EXPECT_EQ(saved.size, 6u);
    EXPECT_EQ(saved.category, "compressed");

    // The request's own user with the saved password, and a wrong password of its own.
    ProbeRequest own;
    own.url = server.url("/locked.zip");
    own.user = "ann";
    EXPECT_FALSE(probe(own)->warning);
    // A password in the request goes before the saved one. The saved "pw" would have worked, so
    // the 401 proves that "wrong" was the one sent.
    own.password = "wrong";
    EXPECT_EQ(probe(own)->warning, "HTTP 401: the server rejected the user name or password");

    AddRequest add;
    add.url = server.url("/locked.zip");
    auto id = inner().add(add);
    ASSERT_TRUE(id);
    // The file is written after the add, so the next probe meets both conditions at once. They are
    // reported separately: the id of the earlier download, and the fact that the file exists.
    ts::write_file(env.downloads / "locked.zip", "old");
    auto again = ok(server.url("/locked.zip"));
    EXPECT_EQ(again.duplicate_of, *id);
    EXPECT_TRUE(again.file_exists);
}

// The name "New name" would save under: the first free one, past files and other downloads' paths, and
// none when nothing is in the way.
TEST_F(Probe, ATakenNameComesWithTheNameARenameWouldGive) {
    ts::FaultServer server;
    server.route("/notes.txt", {.content = "abc"});
    server.route("/other.txt", {.content = "abc"});
    start(env.settings());
    // The target folder is taken from a probe, so the files below are written exactly where the
    // download would be saved.
    auto folder = ok(server.url("/notes.txt")).save_dir;

    EXPECT_FALSE(ok(server.url("/notes.txt")).free_name);
    ts::write_file(fs::path(folder) / "notes.txt", "old");
    // The number goes before the extension. With "notes (1).txt" taken too, the search moves on to
    // 2.
    EXPECT_EQ(ok(server.url("/notes.txt")).free_name, "notes (1).txt");
    ts::write_file(fs::path(folder) / "notes (1).txt", "old");
    EXPECT_EQ(ok(server.url("/notes.txt")).free_name, "notes (2).txt");

    // Already in the list, with no file yet: the download's own path counts as taken.
    AddRequest add;
    add.url = server.url("/other.txt");
    ASSERT_TRUE(inner().add(add));
    auto listed = ok(server.url("/other.txt"));
    EXPECT_TRUE(listed.duplicate_of);
    EXPECT_EQ(listed.free_name, "other (1).txt");
}

// ---- WeTransfer -----------------------------------------------------------------------------------

class WeTransfer : public Probe {
  protected:
    // The order matters. The file server's addresses are written into the nginx configuration,
    // nginx must be up before its address can serve as the API base, and the test CA can be
    // trusted only once the manager and its HTTP clients exist.
    void SetUp() override {
        Probe::SetUp();
        // Sent in chunks without a length, so the size must come from the transfer API. That API
        // says 4321 while the body has 777 bytes, which makes it plain which of the two was used.
        files.route("/direct.mkv", {.content = std::string(777, 'v'), .ranges = false, .chunked = true});
        files.route("/sized.mkv", {.content = std::string(888, 'v')});
        // Wraps a JSON body in single quotes, so that nginx reads it as one argument of its return
        // directive. The bodies must not contain a single quote themselves.
        auto body = [](const std::string& s) { return "'" + s + "'"; };
        // One exact location for each call of the fake API. t1 has a single segment with the
        // file's address. t2 has two segments, so its file is reached through the separate
        // download call. loop names its own link as the file. gone, shut and down answer with 404,
        // 403 and 500.
        std::string extra =
            "location = /api/v4/transfers/t1/waybill { default_type application/json; return 200 " +
            body(R"({"filename":"movie.mkv","segments":[{"url":")" + files.url("/direct.mkv") +
                 R"(","size":4321}]})") +
            "; }\n"
            "location = /api/v4/transfers/t2/waybill { default_type application/json; return 200 " +
            body(R"({"filename":"two.mkv","segments":[{"url":"a"},{"url":"b"}]})") + "; }\n" +
            "location = /api/v4/transfers/t2/download { default_type application/json; return 200 " +
            body(R"({"direct_link":")" + files.url("/sized.mkv") + R"("})") + "; }\n" +
            "location = /api/v4/transfers/loop/waybill { default_type application/json; return 200 " +
            body(R"({"segments":[{"url":"https://wetransfer.com/downloads/loop/h1"}]})") + "; }\n" +
            "location = /api/v4/transfers/gone/waybill { return 404 'gone'; }\n"
            "location = /api/v4/transfers/shut/waybill { default_type application/json; return 403 " +
            body(R"({"message":"not for you"})") + "; }\n" +
            "location = /api/v4/transfers/down/waybill { default_type text/html; return 500 '<html>'; }\n";
        web.emplace(ts::Nginx::Options{.root = root.path(), .https = true, .ca = &ca, .server_extra = extra});
        wetransfer::TestHooks::api_base(web->url("/api/v4"));
        start(env.settings());
        http::TestHooks::trust_ca(inner().clients(), ca.ca_cert());
    }

    ts::FaultServer files;
    jorv::tests::Sandbox root;
    jorv::tests::Sandbox ca_dir;
    // The CA and the folders are declared before the nginx that uses them, so they are destroyed
    // after it.
    ts::TestCa ca{ca_dir.path()};
    std::optional<ts::Nginx> web;
};

TEST_F(WeTransfer, ALinkIsProbedAsTheFileBehindIt) {
    const std::string link = "https://wetransfer.com/downloads/t1/h1";
    auto r = ok(link);
    EXPECT_EQ(r.url, link);
    EXPECT_EQ(r.file_name, "movie.mkv");
    EXPECT_EQ(r.size, 4321u);  // the file server sends no length: the service's size stands
    EXPECT_EQ(r.final_url, files.url("/direct.mkv"));
    EXPECT_EQ(r.kind, Kind::Http);
    EXPECT_EQ(r.category, "video");
    EXPECT_FALSE(r.warning);

    // The www host is recognised as well. The name comes from the first API call, the address from
    // the second, and the size of 888 from the file server, since this time the API gives none.
    auto two = ok("https://www.wetransfer.com/downloads/t2/h2");
    EXPECT_EQ(two.file_name, "two.mkv");
    EXPECT_EQ(two.size, 888u);
}

TEST_F(WeTransfer, ServiceRefusalsAreWarningsAndLoopsStop) {
    struct Case {
        std::string id;
        std::string warning;
    };
    // The reason given by the service is shown when there is one, as in "not for you". The 500
    // answer is HTML without such a message, so the HTTP status is shown in its place.
    const Case cases[] = {
        {"gone", "This transfer is no longer on WeTransfer (it expired or was deleted)"},
        {"shut", "WeTransfer refused the download: not for you"},
        {"down", "WeTransfer refused the download: HTTP 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        auto r = ok("https://wetransfer.com/downloads/" + c.id + "/h1");
        EXPECT_EQ(r.warning, c.warning) << c.id;
        // No name came from the service, so the last part of the link is used.
        EXPECT_EQ(r.file_name, "h1");
        EXPECT_FALSE(r.resumable);
    }
    ProbeRequest loop;
    // The fake API answers this link with the link itself. Following it has to stop after a
    // limited number of steps, and unlike the refusals above it ends as an error, because there is
    // no file to describe.
    loop.url = "https://wetransfer.com/downloads/loop/h1";
    auto looped = probe(loop);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), "too many nested links");
}

TEST_F(WeTransfer, ADownloadOfALinkFetchesTheFileUnderTheServiceName) {
    AddRequest add;
    add.url = "https://wetransfer.com/downloads/t2/h2";
    add.start_now = true;
    auto id = inner().add(add);
    ASSERT_TRUE(id);
    // The transfer runs in the background, so the test polls the record until it is complete.
    ASSERT_TRUE(eventually([&] { return inner().record(*id)->status == DownloadStatus::Completed; }));
    auto rec = *inner().record(*id);
    // The file server knows the file as "sized.mkv", but the name given by the service wins and is
    // locked against later change. The record keeps the WeTransfer link as its address, not the
    // direct one behind it.
    EXPECT_EQ(rec.file_name, "two.mkv");
    EXPECT_TRUE(rec.name_locked);
    EXPECT_EQ(rec.url, add.url);
    EXPECT_EQ(fs::file_size(env.downloads / "two.mkv"), 888u);
}

}  // namespace
