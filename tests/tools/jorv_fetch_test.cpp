// jorv-fetch as other checks use it: one JSON line on stdout, the body in -o, exit 0; or exit 1 with
// the error's text on stderr.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "tests/core/net/http_test_support.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/files.hpp"

using namespace jorv::testservers;
using jorv::tests::Sandbox;

using jorv::tests::read_file;

namespace {

struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class FetchTool : public ::testing::Test {
  protected:
    Sandbox dir;
    FaultServer server;

    Outcome run(const std::vector<std::string>& args) {
        std::string cmd = quote(std::string(JORV_BINARY_DIR) + "/bin/jorv-fetch");
        for (const auto& a : args) cmd += " " + quote(a);
        cmd += " > " + quote((dir.path() / "out").string()) + " 2> " + quote((dir.path() / "err").string());
        int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir.path() / "out"),
                read_file(dir.path() / "err")};
    }
};

}  // namespace

TEST_F(FetchTool, WholeFileAndRange) {
    const std::string content = jorv::tests::pattern(70000);
    server.route(
        "/file.bin",
        {.content = content, .etag = "\"e1\"", .extra_headers = {{"Content-Disposition", "attachment"}}});
    auto out = (dir.path() / "body").string();

    auto whole = run({"-o", out, "--header", "X-Check: yes", server.url("/file.bin")});
    ASSERT_EQ(whole.code, 0) << whole.err;
    ASSERT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), 1);
    auto meta = nlohmann::json::parse(whole.out);
    EXPECT_EQ(meta["status"], 206);
    EXPECT_EQ(meta["totalSize"], 70000);
    EXPECT_EQ(meta["resumable"], true);
    EXPECT_EQ(meta["finalUrl"], server.url("/file.bin"));
    EXPECT_EQ(meta["fileName"], "attachment");
    EXPECT_EQ(meta["mimeType"], "application/octet-stream");
    EXPECT_EQ(meta["etag"], "\"e1\"");
    EXPECT_TRUE(meta["lastModified"].is_null());
    EXPECT_TRUE(read_file(out) == content);
    EXPECT_EQ(server.requests("/file.bin")[0].header("X-Check"), "yes");

    auto part = run({"--range", "100-199", "-o", out, server.url("/file.bin")});
    ASSERT_EQ(part.code, 0) << part.err;
    EXPECT_EQ(nlohmann::json::parse(part.out)["status"], 206);
    EXPECT_TRUE(read_file(out) == content.substr(100, 100));
    EXPECT_EQ(server.requests("/file.bin").back().header("Range"), "bytes=100-199");

    auto tail = run({"--range", "69990-", server.url("/file.bin")});  // body discarded
    EXPECT_EQ(tail.code, 0) << tail.err;
}

TEST_F(FetchTool, FailuresAndSettings) {
    auto missing = run({server.url("/nothing")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "HTTP 404 Not Found\n");

    EXPECT_EQ(run({"--range", "9-3", server.url("/x")}).code, 1);
    EXPECT_EQ(run({}).code, 1);

    // The settings file shapes the requests; user info in the address becomes the login.
    server.route("/private", {.content = "secret data", .login = Login{.user = "me", .password = "p@ss"}});
    write_file(dir.path() / "settings.json", R"({"userAgent": "Custom/2", "proxy": {"mode": "none"}})");
    auto ok = run({"--settings", (dir.path() / "settings.json").string(),
                   "http://me:p%40ss@127.0.0.1:" + std::to_string(server.port()) + "/private"});
    ASSERT_EQ(ok.code, 0) << ok.err;
    auto reqs = server.requests("/private");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("User-Agent"), "Custom/2");
    EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(ok.out)["finalUrl"].get<std::string>().find("p%40ss"), std::string::npos);

    write_file(dir.path() / "bad.json", "{\"timeoutSecs\": -1}");
    auto bad = run({"--settings", (dir.path() / "bad.json").string(), server.url("/x")});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err, "");
}

TEST_F(FetchTool, LongBodiesArriveWholeAndAFullDiskFailsTheFetch) {
    const std::string content = jorv::tests::pattern(12 << 20);
    server.route("/length", {.content = content});
    server.route("/chunked", {.content = content, .chunked = true});
    auto out = (dir.path() / "body").string();
    for (std::string path : {"/length", "/chunked"}) {
        auto r = run({"-o", out, server.url(path)});
        ASSERT_EQ(r.code, 0) << path << ": " << r.err;
        auto got = read_file(out);
        EXPECT_TRUE(got == content) << path << " got " << got.size() << " bytes";
    }
    auto full = run({"-o", "/dev/full", server.url("/length")});
    EXPECT_EQ(full.code, 1);
    EXPECT_EQ(full.err, "write failed: No space left on device\n");
}
