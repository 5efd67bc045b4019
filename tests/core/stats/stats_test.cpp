// The statistics state and its file, the environment's block, error categories and report bodies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/stats/categories.hpp"
#include "core/stats/crash.hpp"
#include "core/stats/report.hpp"
#include "core/stats/stats.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;

namespace {

// The strict reader wants lower case, a 4 at the start of the third group and a valid variant
// digit, here 8, at the start of the fourth. The refused ids in the file test below each break one
// of these.
constexpr const char* kId = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

// Stream buffer iterators take the bytes as they are, whitespace included, which a byte-for-byte
// comparison needs. A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held, and closes it before the statement ends, so the next read sees
// the whole text.
void spit(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// No value means the variable is unset, which differs from an empty value: an empty JORV_SELFTEST
// still blocks.
struct Env {
    const char* name;
    std::optional<std::string> value;
};

// Sets the variables for one case and puts the old values back.
class ScopedEnv {
  public:
    // List a name once only. The old values are saved one by one as the new ones are set, so a
    // second entry would save the first entry's value and the destructor would end by restoring
    // that.
    explicit ScopedEnv(std::vector<Env> vars) {
        for (auto& v : vars) {
            const char* old = std::getenv(v.name);
            // The old value is copied into a string before anything is set, since a later setenv
            // or unsetenv may invalidate the pointer from getenv.
            saved_.push_back({v.name, old ? std::optional<std::string>(old) : std::nullopt});
            if (v.value)
                ::setenv(v.name, v.value->c_str(), 1);
            else
                ::unsetenv(v.name);
        }
    }
    // A variable that did not exist before is removed again and not left empty, because the code
    // under test tells the two apart.
    ~ScopedEnv() {
        for (auto& v : saved_)
            if (v.value)
                ::setenv(v.name, v.value->c_str(), 1);
            else
                ::unsetenv(v.name);
    }

  private:
    std::vector<Env> saved_;
};

TEST(StatsBlocked, TheEnvironmentBlocksWholeRuns) {
    struct Case {
        std::optional<std::string> selftest, no_stats;
        std::optional<std::string> reason;
    };
    // The two variables follow different rules. JORV_NO_STATS blocks on "1" or "true", with case
    // and surrounding spaces ignored, while "yes", "0" and an empty text do not block.
    // JORV_SELFTEST blocks even when empty, and its reason is the one given when both are set.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},  {std::nullopt, " TRUE ", "JORV_NO_STATS is set"},
        {std::nullopt, "1", "JORV_NO_STATS is set"}, {std::nullopt, "yes", std::nullopt},
        {std::nullopt, "0", std::nullopt},           {std::nullopt, "", std::nullopt},
        {"", std::nullopt, "JORV_SELFTEST is set"},  {"1", "1", "JORV_SELFTEST is set"},
    };
    for (const auto& c : cases) {
        // The guard lives inside the loop body, so one row's variables are undone before the next
        // row sets its own.
        ScopedEnv env({{"JORV_SELFTEST", c.selftest}, {"JORV_NO_STATS", c.no_stats}});
        EXPECT_EQ(stats::blocked(), c.reason) << c.selftest.value_or("-") << "/" << c.no_stats.value_or("-");
    }
}

TEST(StatsState, TheFileIsWrittenByteForByteAndReadStrictly) {
    jorv::tests::Sandbox dir;
    StatsState s;
    s.id = kId;
    s.lang = "de";
    s.origin = StatsOrigin::New;
    s.counters.failed = 3;
    // "timeout" is given first but "dns" is written first: the map keeps its keys sorted, which
    // makes the file's bytes independent of the order of counting.
    s.counters.errors = {{"timeout", 2}, {"dns", 1}};
    auto path = dir.path() / "usage-stats.json";
    ASSERT_TRUE(stats::write_state(path, s));
    // This fixes the format exactly: two spaces of indent, null for a day not yet set, zero
    // counters written out and no newline at the end.
    EXPECT_EQ(slurp(path), std::string(R"({
  "id": ")") + kId + R"(",
  "firstRunSent": false,
  "lastDay": null,
  "lang": "de",
  "origin": "new",
  "counters": {
    "completed": 0,
    "failed": 3,
    "errors": {
      "dns": 1,
      "timeout": 2
    },
    "browserConnects": 0
  }
})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "usage-stats.json.tmp"));
    EXPECT_EQ(stats::read_state(path), s);

    struct Case {
        std::string text;
        bool accepted;
    };
    const std::string id = std::string("\"id\":\"") + kId + "\"";
    // An id is enough for a state, and an unknown key is ignored. A repeated key, a malformed id,
    // text after the object or a negative count makes the whole file unreadable, so no partly read
    // state comes back.
    const Case cases[] = {
        {"{" + id + "}", true},
        {"{" + id + ",\"extra\":[1]} \n", true},
        {"{" + id + ",\"lang\":\"en\",\"lang\":\"de\"}", false},
        {R"({"id":"0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B"})", false},
        {R"({"id":"0f1e2d3c-4b5a-3978-8a6b-5c4d3e2f1a0b"})", false},
        {R"({"id":"0f1e2d3c-4b5a-4978-7a6b-5c4d3e2f1a0b"})", false},
        {"{" + id + "} x", false},
        {"{" + id + ",\"counters\":{\"failed\":-1}}", false},
    };
    for (const auto& c : cases) {
        spit(path, c.text);
        EXPECT_EQ(stats::read_state(path).has_value(), c.accepted) << c.text;
    }
    // This text was accepted as the first row above, so the result can be used without a check.
    // The origin stays absent instead of being guessed, and the counters start at zero.
    spit(path, "{" + id + "}");
    auto bare = stats::read_state(path);
    EXPECT_FALSE(bare->origin);
    EXPECT_EQ(bare->counters, Counters{});
}

TEST(StatsState, InstallIdsAreRandomVersionFourUuids) {
    auto a = stats::new_install_id(), b = stats::new_install_id();
    // Making an id can fail, so both results are checked before they are compared.
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    StatsState s;
    s.id = *a;
    jorv::tests::Sandbox dir;
    ASSERT_TRUE(stats::write_state(dir.path() / "usage-stats.json", s));
    // The strict reader serves as the format check here: it would give nothing back for an id that
    // is not a lower-case version 4 UUID.
    EXPECT_TRUE(stats::read_state(dir.path() / "usage-stats.json"));
}

TEST(StatsState, CountersLoseOnlyWhatWasSent) {
    Counters c;
    c.completed = 5;
    c.failed = 3;
    c.errors = {{"timeout", 3}, {"dns", 1}};
    Counters sent;
    sent.completed = 7;
    sent.failed = 2;
    sent.errors = {{"timeout", 2}, {"dns", 1}, {"tls", 4}};
    // Subtraction stops at zero instead of wrapping round: 5 completed minus 7 gives 0, while 3
    // failed minus 2 gives 1. Among the errors timeout keeps 3 - 2 = 1, dns reaches 0 and its
    // entry goes, and tls, which was never counted here, is not created.
    Counters::minus(c, sent);
    EXPECT_EQ(c.completed, 0u);
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(c.errors, (std::map<std::string, std::uint64_t>{{"timeout", 1}}));
}

// Opens a Stats on a folder with the environment cleared of the blocking variables.
std::unique_ptr<Stats> open_stats(const std::filesystem::path& dir, bool on, bool used_before = false) {
    // The old environment is back once this returns, so the clearing covers the opening only, not
    // later calls on the object.
    ScopedEnv env({{"JORV_SELFTEST", std::nullopt}, {"JORV_NO_STATS", std::nullopt}});
    return Stats::open(dir, on, used_before);
}

// The steps build on each other: every opening finds the folder as the step before left it, so
// their order must stay.
TEST(StatsObject, OpeningKeepsReplacesOrDeletesTheState) {
    jorv::tests::Sandbox dir;
    auto path = dir.path() / "usage-stats.json";
    auto crashes = dir.path() / "crashes";

    // With no file and no earlier use the state is marked new, and it is on disk as soon as the
    // opening returns.
    auto fresh = open_stats(dir.path(), true, false);
    auto made = fresh->snapshot();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->origin, StatsOrigin::New);
    EXPECT_EQ(stats::read_state(path), made);
    auto again = open_stats(dir.path(), true, true);
    EXPECT_EQ(again->snapshot(), made);  // read as it is, the origin kept

    // The upper-case id makes the file unreadable to the strict reader, so it is replaced by a
    // state with a fresh id. The origin now comes from the earlier use passed in.
    spit(path, R"({"id":"0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B"})");
    auto replaced = open_stats(dir.path(), true, true)->snapshot();
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->id, made->id);
    EXPECT_EQ(replaced->origin, StatsOrigin::Existing);

    std::filesystem::create_directories(crashes);
    spit(crashes / "1-00000000.json", "{}");
    {
        ScopedEnv env(std::vector<Env>{{"JORV_NO_STATS", "1"}});
        // Blocked and switched off at once: the block wins. There is no state to work with, but
        // nothing on disk is deleted either.
        auto blocked = Stats::open(dir.path(), false, true);
        EXPECT_FALSE(blocked->snapshot());
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::exists(crashes));
    }
    // Without the block, opening with statistics off deletes both the state file and the crash
    // records.
    auto off = open_stats(dir.path(), false);
    EXPECT_FALSE(off->snapshot());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(crashes));

    // Switching on later makes a new state whose origin is existing, although this object was
    // opened with no earlier use. The result tells whether the call changed anything, so repeating
    // it below gives false.
    EXPECT_TRUE(off->set_enabled(true));
    auto on = off->snapshot();
    ASSERT_TRUE(on);
    EXPECT_EQ(on->origin, StatsOrigin::Existing);
    EXPECT_FALSE(on->first_run_sent);
    EXPECT_FALSE(off->set_enabled(true));
}

TEST(StatsObject, CountingWritesTheFileAndReportsSubtractWhatTheyCarried) {
    jorv::tests::Sandbox dir;
    auto s = open_stats(dir.path(), true);
    s->note_failed("timeout");
    s->note_failed("timeout");
    s->note_failed("dns");
    s->note_completed();
    s->note_browser_connected();
    s->set_lang("pt-BR");
    s->set_lang("de");
    auto snap = s->snapshot();
    ASSERT_TRUE(snap);
    // No call to save is needed: each change has already reached the file, and the last language
    // set is the one kept.
    EXPECT_EQ(stats::read_state(dir.path() / "usage-stats.json"), snap);
    EXPECT_EQ(snap->lang, "de");
    EXPECT_EQ(snap->counters.errors, (std::map<std::string, std::uint64_t>{{"dns", 1}, {"timeout", 2}}));
    // This failure comes after the snapshot, as if it happened while a report was under way, and
    // must outlive the subtraction.
    s->note_failed("timeout");
    // A report sent under another id must not touch this state, so the first-run mark stays unset.
    s->mark_report_sent("2026-12-18", "someone-else", snap->counters, true);
    EXPECT_FALSE(s->snapshot()->first_run_sent);
    // With the right id only the snapshot's counts are taken off: timeout 3 - 2 = 1, failed 4 - 3
    // = 1, and dns 1 - 1 = 0 removes its entry.
    s->mark_report_sent("2026-12-18", snap->id, snap->counters, true);
    auto after = s->snapshot();
    EXPECT_TRUE(after->first_run_sent);
    EXPECT_EQ(after->last_day, "2026-12-18");
    EXPECT_EQ(after->counters.errors, (std::map<std::string, std::uint64_t>{{"timeout", 1}}));
    EXPECT_EQ(after->counters.failed, 1u);
    EXPECT_EQ(after->counters.browser_connects, 0u);
}

TEST(StatsCategories, FailureTextsFallIntoTheirCategories) {
    struct Case {
        std::string text;
        // Set when the failure concerns a site's video. Text that matches nothing then becomes
        // "site_video" instead of "other", but a full disk or an ffmpeg failure keeps its own
        // category.
        bool site;
        const char* category;
    };
    // The rows also fix which sign wins. An "os error" number beats the words, so 110 beside
    // "connection reset" is a timeout, and ffmpeg beats an HTTP status. Addresses and paths do not
    // count as words, so "tls" in a host or folder name is ignored. A number too large for an int
    // must end in "other", not in an exception.
    const Case cases[] = {
        {"error sending request for url (https://tls.example.com/f): connection reset by peer", false,
         "connection_reset"},
        {"Permission denied (os error 13)", false, "permission_denied"},
        {"cannot open file (os error 1)", false, "permission_denied"},
        {"No space left on device (os error 28)", false, "disk_full"},
        {"write failed (os error 122)", false, "disk_full"},
        {"busy (os error 16)", false, "file_in_use"},
        {"busy (os error 26)", false, "file_in_use"},
        {"read (os error 32)", false, "connection_reset"},
        {"read (os error 103)", false, "connection_reset"},
        {"read (os error 104)", false, "connection_reset"},
        {"connecting (os error 101)", false, "connect"},
        {"connecting (os error 111)", false, "connect"},
        {"connecting (os error 113)", false, "connect"},
        {"waiting (os error 110) connection reset", false, "timeout"},
        {"something (os error 61)", false, "other"},
        {"something (os error 99999999999)", false, "other"},
        {"cannot open /tmp/tls-notes/file.txt", false, "other"},
        {"HTTP error 404", false, "http_404"},
        {"http 404", false, "http_404"},
        {"HTTP: 404", false, "http_404"},
        {"HTTP error 418", false, "http_4xx"},
        {"HTTP 503", false, "http_5xx"},
        {"HTTP 302", false, "other"},
        {"HTTP 429 too many", false, "http_429"},
        {"ERROR: [youtube] abc: Postprocessing: ffprobe not found", true, "ffmpeg"},
        {"ffmpeg exited: HTTP error 404", false, "ffmpeg"},
        {"Sign in to confirm you're not a bot", true, "site_video"},
        {"Sign in to confirm you're not a bot", false, "other"},
        {"yt-dlp: no space left on device", true, "disk_full"},
        {"The handshake failed", false, "tls"},
        {"operation timed out", false, "timeout"},
        {"getaddrinfo failed", false, "dns"},
        {"ÉCHEC: CONNECTION REFUSED", false, "connect"},
        {"", false, "other"},
        {"", true, "site_video"},
    };
    for (const auto& c : cases) EXPECT_EQ(stats::categorize(c.text, c.site), c.category) << c.text;
}

// A failure of a kind is counted by its kind, whatever its words say or leave out.
TEST(StatsCategories, AFailureOfAKindFallsIntoItsKindsCategory) {
    struct Case {
        Failure failure;
        // With a kind the flag also claims HTTP answers: a 404 becomes "site_video", while a local
        // failure such as a missing permission keeps its category.
        bool site;
        const char* category;
    };
    // For an HTTP kind the status comes from the "code" parameter, so 410 gives "http_410" and 418
    // "http_4xx". Without a code the words may supply the number, as in "HTTP 503 timeout", and
    // with neither the kind has its own default: HttpNotFound gives "http_404". A kind that has no
    // category of its own ends in "other" even if its words would match one.
    const Case cases[] = {
        {Failure(FailureKind::Refused, "Could not connect to the server"), false, "connect"},
        {Failure(FailureKind::NameNotFound, "Could not resolve host: nowhere.invalid"), false, "dns"},
        {Failure(FailureKind::TlsUntrusted, "the peer was not verified"), false, "tls"},
        {Failure(FailureKind::TimedOut, "no answer"), false, "timeout"},
        {Failure(FailureKind::HttpNotFound, "gone", {{"code", "410"}}), false, "http_410"},
        {Failure(FailureKind::HttpStatus, "I'm a teapot", {{"code", "418"}}), false, "http_4xx"},
        {Failure(FailureKind::HttpServerError, "Bad Gateway", {{"code", "502"}}), false, "http_5xx"},
        {Failure(FailureKind::HttpServerError, "HTTP 503 timeout"), false, "http_5xx"},  // no code: its words
        {Failure(FailureKind::NoSpace, "cannot write to disk: error 28"), false, "disk_full"},
        {Failure(FailureKind::NoPermission, "cannot create /x"), true, "permission_denied"},
        {Failure(FailureKind::HttpNotFound, "HTTP 404", {{"code", "404"}}), true, "site_video"},
        // The words never overrule the kind: they are read only for a failure of no kind.
        {Failure(FailureKind::NoSpace, "ffmpeg failed: write error"), false, "disk_full"},
        {Failure(FailureKind::TimedOut, "ffmpeg timed out"), false, "timeout"},
        {Failure(FailureKind::FileChanged, "connection reset by peer"), false, "other"},
        {Failure(FailureKind::FileNotFound, "FTP: file not found (550 No space left)"), false, "other"},
        {Failure(FailureKind::HttpNotFound, "the server timed out"), false, "http_404"},
        {Failure(FailureKind::HttpUnauthorized, "proxy login", {{"code", "407"}}), false, "http_4xx"},
        {Failure::words("operation timed out"), false, "timeout"},
        {Failure::words("ffmpeg failed: No space left on device (os error 28)"), false, "ffmpeg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stats::categorize_failure(c.failure, c.site), c.category) << c.failure.text;
}

TEST(StatsPlatform, TheSystemVersionIsNormalised) {
    EXPECT_EQ(stats::os_version_from("15"), "15.0");
    EXPECT_EQ(stats::os_version_from(" 14.6.1\n"), "14.6.1");
    EXPECT_EQ(stats::os_version_from("1.2.3.4"), "1.2.3");
    EXPECT_FALSE(stats::os_version_from("12.a"));
    EXPECT_FALSE(stats::os_version_from(""));
    auto p = stats::platform_from("NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n", "x86_64");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->os, "linux");
    EXPECT_EQ(p->os_version, "12.0");
    EXPECT_EQ(p->os_release, "debian");
    EXPECT_EQ(p->arch, "x86_64");
    // A system that names no numeric version, as rolling distributions do, gives no platform
    // instead of one with a made-up version.
    EXPECT_FALSE(stats::platform_from("ID=arch\n", "x86_64"));
    EXPECT_FALSE(stats::platform_from("ID=x\nVERSION_ID=rolling\n", "x86_64"));
}

TEST(StatsReports, EachKindCarriesItsMembersOnly) {
    StatsState s;
    s.id = kId;
    s.origin = StatsOrigin::New;
    s.counters.completed = 7;
    s.counters.failed = 250'003;
    // Each entry tests one rule of the daily report: timeout is capped at 100000, dns is left out
    // because it is zero, and made_up because it is no known category. The total of 250003
    // failures is not capped.
    s.counters.errors = {{"timeout", 250'000}, {"dns", 0}, {"made_up", 3}};
    s.counters.browser_connects = 2;
    // The member without a value is left out of the report's text, not written as null.
    Platform p{"linux", "12.0", "debian", std::nullopt, "x86_64"};
    auto id = std::string(kId);
    // Comparing the dumped text fixes the order of the members as well as their values. The
    // unknown language "xx" is sent as "en", and the counters stay out although they are not zero.
    EXPECT_EQ(stats::build_report(s, stats::ReportEvent::FirstRun, "2.0.0", p, "xx").dump(),
              R"({"v":1,"id":")" + id +
                  R"(","event":"first_run","origin":"new","app":"2.0.0","os":"linux","os_version":"12.0",)"
                  R"("os_release":"debian","arch":"x86_64","lang":"en"})");
    // The two browser connections are sent only as true, not as a number, and the origin belongs
    // to the first-run report alone.
    EXPECT_EQ(stats::build_report(s, stats::ReportEvent::Daily, "2.0.0", p, "de").dump(),
              R"({"v":1,"id":")" + id +
                  R"(","event":"daily","app":"2.0.0","os":"linux","os_version":"12.0","os_release":"debian",)"
                  R"("arch":"x86_64","lang":"de","browser_integration":true,"downloads":{"completed":7,)"
                  R"("failed":250003},"errors":{"timeout":100000}})");
    s.counters = {};
    auto daily = stats::build_report(s, stats::ReportEvent::Daily, "2.0.0", p, "de");
    // With nothing counted the errors member is missing altogether, whereas the browser member
    // stays and says false.
    EXPECT_FALSE(daily.contains("errors"));
    EXPECT_EQ(daily["browser_integration"], false);
    auto alive = stats::build_report(s, stats::ReportEvent::Alive, "2.0.0", p, "de");
    for (auto key : {"origin", "downloads", "errors", "browser_integration", "crash"})
        EXPECT_FALSE(alive.contains(key)) << key;
    // A state without an origin, such as one read from a file that names none, is reported as
    // existing.
    s.origin.reset();
    EXPECT_EQ(stats::build_report(s, stats::ReportEvent::FirstRun, "2.0.0", p, "de")["origin"], "existing");
}

}  // namespace
