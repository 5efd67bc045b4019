// The built programs and the outside services: a build from this repository names none and says so, and
// `jorv --report-uninstall` sends the uninstall report (ending by its own limit when the service never
// answers).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/services.hpp"
#include "core/stats/report.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/servers/raw_server.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace ts = jorv::testservers;
using namespace jorv::core;

constexpr const char* kId = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

// The status stays -1 when the command could not be started or its shell did not exit normally, so
// a check for 0 fails in those cases too.
struct Ran {
    int status = -1;
    std::string output;
};

// Runs a shell command line with a clean statistics environment; its exit status and everything it wrote.
Ran run(const std::string& line) {
    Ran out;
    // env drops the two variables inherited from the test's caller before it applies the
    // assignments that follow, so a line may begin with its own, such as "JORV_NO_STATS=1 ", and
    // that one counts. The line has to go on with a program, not a shell builtin or a pipeline,
    // because env covers a single command.
    auto full = "env -u JORV_NO_STATS -u JORV_SELFTEST DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent " +
                line + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    // Reading goes on until fread gives 0, before pclose waits for the command: a command with
    // more output than the pipe holds would otherwise be stuck writing. Appending by count keeps
    // zero bytes.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.output.append(buf, n);
    int st = ::pclose(p);
    // pclose gives a wait status, not an exit code: on Linux an exit with 3 arrives as 768, and
    // WEXITSTATUS turns it back into 3. A shell ended by a signal has no exit code and gives -1.
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string program(const char* name) {
    return std::string(JORV_BINARY_DIR) + "/bin/" + name;
}

// Checks the same fact twice: in the services linked into this test, and in what the built command
// program prints about itself when it starts on a fresh data folder.
TEST(OutsideServices, ABuildFromThisRepositoryNamesNoServiceAndSaysSo) {
    EXPECT_EQ(services::current().status_url, "");
    EXPECT_EQ(services::current().stats_url, "");
    EXPECT_FALSE(services::remote_status_config());
    jorv::tests::Sandbox dir;
    auto ran =
        run("sh -c 'echo | " + program("jorv-cmd") + " --data " + (dir.path() / "data").string() + "'");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("remote status: no status URL in this build; switch off"), std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("usage statistics: no statistics address in this build; nothing is sent"),
              std::string::npos)
        << ran.output;
}

// What the pages are told of the statistics follows what the run can send: nothing without an address or
// while the statistics are blocked, so no window speaks of a report that never goes out.
TEST(OutsideServices, ThePagesAreToldWhetherThisRunSendsAReport) {
    jorv::tests::Sandbox dir;
    auto file = dir.path() / "services.json";
    std::ofstream(file) << R"({"statsUrl":"https://127.0.0.1:9/stats"})";
    auto ask = dir.path() / "ask.jsonl";
    std::ofstream(ask) << R"({"id":1,"cmd":"app_info"})"
                       << "\n";
    // The parts are joined into one command line without separators, so env has to end with a
    // space and switches has to begin with one. An empty string leaves that part out.
    struct Case {
        const char* what;
        std::string env;
        std::string switches;
        bool sends;
    } cases[] = {
        {"a build from this repository", "", "", false},
        {"a build with a statistics address", "", " --test-services " + file.string(), true},
        {"the statistics blocked", "JORV_NO_STATS=1 ", " --test-services " + file.string(), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, data1 to data3, keeps the state one run leaves from changing the
        // answer of the next.
        auto data = dir.path() / ("data" + std::to_string(++n));
        auto ran =
            run(c.env + program("jorv-cmd") + " --data " + data.string() + c.switches + " < " + ask.string());
        ASSERT_EQ(ran.status, 0) << ran.output;
        std::optional<bool> told;
        std::istringstream lines(ran.output);
        for (std::string line; std::getline(lines, line);) {
            // run mixes the error stream into the output, so some lines may not be JSON. With
            // exceptions turned off, parse gives a discarded value for those, which is not an
            // object, and the loop moves on.
            auto j = nlohmann::json::parse(line, nullptr, false);
            // When the answer lacks sendsStats, the default is the opposite of what the case
            // expects, so a missing key fails the comparison below instead of passing as false.
            // When no line answers request 1, told stays empty and the assertion after the loop
            // prints the whole output.
            if (j.is_object() && j.value("id", 0) == 1 && j.contains("ok"))
                told = j["ok"].value("sendsStats", !c.sends);
        }
        ASSERT_TRUE(told) << ran.output;
        EXPECT_EQ(*told, c.sends);
    }
}

// Prepares the stored statistics of an installation that has been in use, then runs the real
// program against them. The sandbox, the state file and the in-memory state are made anew for each
// test.
class UninstallReport : public ::testing::Test {
  protected:
    void SetUp() override {
        // uninstall passes no data folder on the command line; it points XDG_DATA_HOME at the
        // sandbox. This folder name therefore has to be the one the program looks for there, or
        // the stored state would not be found.
        data = dir.path() / "com.jorv.app";
        std::filesystem::create_directories(data);
        state.id = kId;
        state.lang = "de";
        state.first_run_sent = true;
        // A counter above zero gives the later check that the report has no "downloads" something
        // to catch.
        state.counters.completed = 9;
        ASSERT_TRUE(stats::write_state(data / "usage-stats.json", state));
    }
    Ran uninstall(const std::string& stats_url, double scale) {
        auto file = dir.path() / "services.json";
        // The address is pasted into the JSON without escaping, so it must not contain a quote or
        // a backslash. The scale is written as a bare number.
        std::ofstream(file) << R"({"statsUrl":")" << stats_url << R"(","timeScale":)" << scale << "}";
        return run("HOME=" + dir.path().string() + " XDG_DATA_HOME=" + dir.path().string() + " " +
                   program("jorv") + " --test-services " + file.string() + " --report-uninstall");
    }
    jorv::tests::Sandbox dir;
    std::filesystem::path data;
    // Holds the same values as the file written in SetUp, so a test can build the expected report
    // from it.
    StatsState state;
};

TEST_F(UninstallReport, TheReportGoesOutAndTheProgramEnds) {
    ts::FaultServer server;
    server.route("/stats", {.content = ""});
    auto ran = uninstall(server.url("/stats"), 1.0);
    EXPECT_EQ(ran.status, 0) << ran.output;
    auto sent = server.requests("/stats");
    ASSERT_EQ(sent.size(), 1u);
    auto body = nlohmann::json::parse(sent[0].body);
    auto platform = Platform::current();
    ASSERT_TRUE(platform);
    // The app value is taken from the received body because the test has no other source for it,
    // so this comparison does not check it. The rest is rebuilt from the state and compared as
    // text, which makes key order and spacing count as well.
    EXPECT_EQ(sent[0].body, stats::build_report(state, stats::ReportEvent::Uninstall,
                                                body["app"].get<std::string>(), *platform, "de")
                                .dump());
    EXPECT_FALSE(body.contains("downloads"));
    EXPECT_FALSE(body.contains("origin"));
    // Sending the report must leave the stored state in place.
    EXPECT_TRUE(std::filesystem::exists(data / "usage-stats.json"));
}

TEST_F(UninstallReport, AServiceThatNeverAnswersDoesNotHoldTheProgram) {
    // The service takes the report and never answers; it holds the connection until the program lets go.
    std::uint16_t port = 0;
    // listen_loopback fills in the port by reference; the address given to the program below is
    // built from it.
    int fd = ts::listen_loopback(port);
    bool reported = false, let_go = false;
    // The thread writes both flags and the test reads them after join, which orders the accesses,
    // so they need no atomics.
    std::thread service([&] {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        reported = ts::read_request_head(c).starts_with("POST /stats ");
        char buf[4096];
        ssize_t n;
        // Reads past whatever follows the head and then blocks, sending nothing, until the
        // connection ends.
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
        }
        // A result of 0 means the other side closed the connection in order. A reset gives -1 and
        // leaves the flag false.
        let_go = n == 0;
        ::close(c);
    });
    auto started = std::chrono::steady_clock::now();
    // Its limit at this scale: 1 s.
    auto ran = uninstall("http://127.0.0.1:" + std::to_string(port) + "/stats", 0.25);
    auto took = std::chrono::steady_clock::now() - started;
    // A program that never connected leaves the service waiting for it.
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above has to come first: it wakes an accept that is still waiting, and without
    // it a program that never connected would leave this join blocked forever.
    service.join();
    ::close(fd);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_TRUE(reported);
    EXPECT_TRUE(let_go) << "the program ended with the report unanswered";
    // A lower bound is enough to show that the program waited for its limit instead of giving up
    // at once. The measured time includes starting the process, so it can be longer.
    EXPECT_GE(took, std::chrono::seconds(1)) << "the service had the program's time limit to answer";
}

}  // namespace
