// The remote status on a fake of its mediator: reading fetched documents and versions, what the stored
// document restores, and how good documents and failed fetches move the lock.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/manager/remote_status.hpp"

using namespace jorv::core;

namespace {

// Drives RemoteStatus without a runner, so apply and note_fetch_error take the place of fetch
// results and everything happens on the test thread. The fake manager holds the stored text,
// counts the calls it receives and offers a clock the tests can move to age a notice. Tables cover
// restoring and the free functions for documents, versions, addresses and waits. The later tests
// chain calls on one object, so an expected count includes what the earlier steps added.
constexpr std::int64_t kNow = 1'780'000'000'000;
// In milliseconds, the unit of wall_ms and of the stored fetchedAt.
constexpr std::int64_t kHour = 3'600'000;

class FakeManager : public RemoteStatus::Mediator {
  public:
    std::map<std::string, std::string, std::less<>> kv;
    // Keeps each reported state in order, so {true, false} means one lock and one unlock, and an
    // empty list means no report at all.
    std::vector<bool> lock_changes;
    // Raised when restore finds a stored document that no longer locks. A lock that ends while
    // running is counted in resume_tasks instead.
    int resumes = 0;
    std::int64_t now = kNow;
    int pauses = 0;
    int pushes = 0;
    int resume_tasks = 0;
    std::vector<ServiceLock> events;

    std::optional<std::string> stored(std::string_view key) override {
        auto it = kv.find(key);
        if (it == kv.end()) return std::nullopt;
        return it->second;
    }
    std::int64_t wall_ms() override { return now; }
    void lock_changed(bool locked) override { lock_changes.push_back(locked); }
    void resume_paused_downloads() override { ++resumes; }
    void store(std::string_view key, std::string_view value) override { kv[std::string(key)] = value; }
    void pause_work() override { ++pauses; }
    void push_config() override { ++pushes; }
    void emit(ServiceLock view) override { events.push_back(std::move(view)); }
    void spawn_status_resume() override { ++resume_tasks; }
};

// Builds the stored form: the document under "doc" and the time it was fetched beside it. Without
// a minimum version the key is left out, not written as null.
std::string persisted(const std::string& status, std::int64_t fetched_at,
                      std::optional<std::string> min_version = std::nullopt) {
    nlohmann::json doc{{"status", status}, {"title", "Down for a while"}};
    if (min_version) doc["minVersion"] = *min_version;
    return nlohmann::json{{"doc", doc}, {"fetchedAt", fetched_at}}.dump();
}

TEST(RemoteStatus, RestoreLocksOnlyWhatTheStoredDocumentStillLocks) {
    struct Case {
        const char* what;
        std::optional<std::string> entry;
        bool locked;
        int resumes;
        std::optional<LockReason> reason;
    };
    // A maintenance notice holds for 72 hours from fetchedAt: at 71 it still locks, at 73 it has
    // lapsed and paused downloads are resumed. A version requirement has no age limit, so 1.2.1
    // locks 1.2.0 even after 500 hours, while 1.2 equals 1.2.0 and does not.
    const Case cases[] = {
        {"nothing stored", std::nullopt, false, 0, std::nullopt},
        {"not JSON", "{", false, 0, std::nullopt},
        {"switched off", "{}", false, 0, std::nullopt},
        {"maintenance 71 h ago", persisted("maintenance", kNow - 71 * kHour), true, 0,
         LockReason::Maintenance},
        {"maintenance 73 h ago", persisted("maintenance", kNow - 73 * kHour), false, 1, std::nullopt},
        {"ok", persisted("ok", kNow - kHour), false, 1, std::nullopt},
        {"newer version needed", persisted("ok", kNow - 500 * kHour, "1.2.1"), true, 0, LockReason::Update},
        {"older version needed", persisted("ok", kNow - kHour, "1.2"), false, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto fake = std::make_unique<FakeManager>();
        // Taken before the move below; the object stays alive inside remote, so the pointer
        // remains usable for the whole case.
        auto* m = fake.get();
        if (c.entry) m->kv["remote_status"] = *c.entry;
        RemoteStatus remote(std::move(fake), "1.2.0");
        remote.restore();
        EXPECT_EQ(remote.locked(), c.locked) << c.what;
        // The state begins unlocked, so a restore that does not lock reports nothing, not even
        // false.
        EXPECT_EQ(m->lock_changes, c.locked ? std::vector<bool>{true} : std::vector<bool>{}) << c.what;
        EXPECT_EQ(m->resumes, c.resumes) << c.what;
        auto view = remote.view();
        EXPECT_EQ(view.locked, c.locked) << c.what;
        EXPECT_EQ(view.reason, c.reason) << c.what;
        EXPECT_EQ(view.app_version, "1.2.0");
        // Any valid stored document fills the view, even one whose notice has lapsed. No entry,
        // broken JSON and "{}" leave it without a check time.
        if (c.resumes || c.locked) {
            EXPECT_EQ(view.title, "Down for a while") << c.what;
            EXPECT_TRUE(view.checked_at) << c.what;
        } else {
            EXPECT_FALSE(view.checked_at) << c.what;
        }
    }
}

TEST(RemoteStatus, ParseReadsOnlyValidDocuments) {
    struct Case {
        std::string text;
        std::optional<bool> maintenance;  // none: not valid
    };
    // The status is trimmed and compared without regard to case. A missing, unknown or non-text
    // status makes the whole document invalid, as does an array at the top. The last text is
    // well-formed but longer than 65,536 bytes, so it is refused for its size.
    const Case cases[] = {
        {R"({"status":"  MAINTENANCE "})", true},
        {R"({"status":"Ok"})", false},
        {R"({"status":"down"})", std::nullopt},
        {R"({"title":"x"})", std::nullopt},
        {R"({"status":1})", std::nullopt},
        {R"(["status","ok"])", std::nullopt},
        {"", std::nullopt},
        {R"({"status":"ok","pad":")" + std::string(65'536, 'x') + R"("})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto doc = remote_status::parse(c.text);
        // An assertion, because the comparison below reads the expected value, which is present
        // only if both sides agree. The text is shortened to keep the oversized case out of the
        // failure message.
        ASSERT_EQ(doc.has_value(), c.maintenance.has_value()) << c.text.substr(0, 40);
        if (doc) {
            EXPECT_EQ(doc->maintenance, *c.maintenance) << c.text;
        }
    }
}

TEST(RemoteStatus, ParseCutsAndChecksTheFields) {
    struct Case {
        nlohmann::json value;
        std::optional<std::uint32_t> minutes;
    };
    // Numbers are rounded and then held between 1 and 60: 0.4 becomes 0 and is raised to 1, 2.5
    // becomes 3, 600 is lowered to 60. Text and null give no value instead of a bound.
    const Case minutes[] = {
        {0, 1}, {0.4, 1}, {2.5, 3}, {600, 60}, {-3, 1}, {"5", std::nullopt}, {nullptr, std::nullopt}};
    for (const auto& c : minutes) {
        nlohmann::json d{{"status", "ok"}, {"checkMinutes", c.value}};
        // Reads the result without checking it, which relies on the valid status in every one of
        // these documents.
        EXPECT_EQ(remote_status::parse(d.dump())->check_minutes, c.minutes) << c.value;
    }
    std::string title;
    for (int i = 0; i < 250; ++i) title += "\u00e9";  // two bytes each: cut by characters
    nlohmann::json d{{"status", "ok"},
                     {"title", title},
                     {"message", "  "},
                     {"minVersion", "abc"},
                     {"updateUrl", "ftp://h/x"}};
    auto doc = remote_status::parse(d.dump());
    ASSERT_TRUE(doc);
    // The limit is 200 characters, here 400 bytes. A cut at 200 bytes would keep only 100 of them.
    EXPECT_EQ(doc->title, title.substr(0, 400));
    // A blank message, a version without a leading number and an ftp address are each dropped on
    // their own; the document stays valid.
    EXPECT_FALSE(doc->message);
    EXPECT_FALSE(doc->min_version);
    EXPECT_FALSE(doc->update_url);
    // The unreadable minimum version was dropped, so even 0.1 is not locked out.
    EXPECT_FALSE(remote_status::locks(*doc, "0.1"));
    // Surrounding spaces go and the scheme is matched in either case, but the address itself keeps
    // its capitals.
    d["updateUrl"] = " HTTPS://example.com/get ";
    d["minVersion"] = "v2.0";
    doc = remote_status::parse(d.dump());
    EXPECT_EQ(doc->update_url, "HTTPS://example.com/get");
    EXPECT_EQ(doc->min_version, "v2.0");
}

TEST(RemoteStatus, VersionsCompareAsDottedNumbers) {
    using V = std::vector<std::uint64_t>;
    // Spaces and any leading v are skipped, and reading stops at "-" or "+", so suffixes have no
    // part in comparisons.
    EXPECT_EQ(remote_status::parse_version("  v1.2.3-beta "), (V{1, 2, 3}));
    // A later part that is not a number counts as 0, whereas the first part must be one, or there
    // is no version at all.
    EXPECT_EQ(remote_status::parse_version("1.x"), (V{1, 0}));
    EXPECT_EQ(remote_status::parse_version("VV4+build.7"), (V{4}));
    EXPECT_FALSE(remote_status::parse_version("x.1"));
    // Too large for 64 bits: refused, not wrapped round to a small number.
    EXPECT_FALSE(remote_status::parse_version("99999999999999999999999.1"));
    struct Case {
        const char* a;
        const char* b;
        bool older;
    };
    // Missing parts count as 0, so 1.2.0 equals 1.2, and parts compare as numbers, so 9 comes
    // before 10. If either side cannot be read the answer is false, which keeps a malformed
    // version from locking anyone out.
    const Case cases[] = {
        {"1.2.0", "1.2", false}, {"1.9.9", "1.10", true}, {"1.9", "v2.0.0-rc1", true},
        {"2.0", "1.9", false},   {"1.2", "x", false},     {"x", "1.2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote_status::version_older(c.a, c.b), c.older) << c.a << " " << c.b;
}

TEST(RemoteStatus, UrlsAndLoopbackHosts) {
    // The result is the normalised address: trimmed, with the host in lower case.
    EXPECT_EQ(remote_status::validate_url(" https://Example.com/s.json ", false),
              "https://example.com/s.json");
    EXPECT_EQ(remote_status::validate_url("http://127.0.0.1:8/s", true), "http://127.0.0.1:8/s");
    auto refused = remote_status::validate_url("http://127.0.0.1:8/s", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the status URL must use https:// (http:// only for 127.0.0.1 / localhost in tests)");
    // The flag admits plain http for loopback hosts only; any other host needs https even with it
    // set.
    EXPECT_FALSE(remote_status::validate_url("http://example.com/", true));
    EXPECT_EQ(remote_status::validate_url("ftp://h/s", false).error(),
              "unsupported status URL scheme ftp://");
    EXPECT_TRUE(remote_status::validate_url("::", false).error().starts_with("invalid status URL: "));
    for (auto host : {"http://LOCALHOST/", "http://127.1.2.3/", "http://[::1]:9/", "http://2130706433/"})
        EXPECT_TRUE(remote_status::is_loopback(host)) << host;
    // The whole host name has to match, so localhost.example does not pass, and an address without
    // a host is not loopback either.
    for (auto host : {"http://128.0.0.1/", "http://localhost.example/", "mailto:x@y", "http://192.0.2.1/"})
        EXPECT_FALSE(remote_status::is_loopback(host)) << host;
}

TEST(RemoteStatus, PollWaitsFollowTheDocument) {
    using namespace std::chrono;
    // No document and a document without checkMinutes lead to the same wait of five minutes.
    EXPECT_EQ(remote_status::poll_wait(std::nullopt), seconds(300));
    StatusDoc d;
    EXPECT_EQ(remote_status::poll_wait(d), minutes(5));
    d.check_minutes = 0;
    EXPECT_EQ(remote_status::poll_wait(d), seconds(60));
    d.check_minutes = 15;
    EXPECT_EQ(remote_status::poll_wait(d), minutes(15));
    d.check_minutes = 600;  // a stored document is not re-read through parse
    EXPECT_EQ(remote_status::poll_wait(d), minutes(60));
}

// m points into the mediator that remote owns. Nothing is restored, so each test starts unlocked
// and without a document.
struct Remote {
    FakeManager* m;
    std::unique_ptr<RemoteStatus> remote;
    Remote() {
        auto fake = std::make_unique<FakeManager>();
        m = fake.get();
        remote = std::make_unique<RemoteStatus>(std::move(fake), "1.2.0");
    }
};

// Every call gives an equal document, so applying it twice is the case where nothing changed.
StatusDoc maintenance() {
    StatusDoc d;
    d.maintenance = true;
    d.title = "Maintenance";
    return d;
}

TEST(RemoteStatus, GoodDocumentsLockAndUnlockOnceAndEmitOnlyChanges) {
    Remote r;
    r.remote->apply(StatusDoc{});
    EXPECT_EQ(r.m->events.size(), 1u);  // the first document is news
    r.remote->apply(StatusDoc{});
    EXPECT_EQ(r.m->events.size(), 1u);
    // Compared as whole text: absent fields are written as null, in this order, beside the clock's
    // time at the apply.
    EXPECT_EQ(r.m->kv["remote_status"],
              R"({"doc":{"status":"ok","title":null,"message":null,"minVersion":null,"updateUrl":null,)"
              R"("checkMinutes":null},"fetchedAt":)" +
                  std::to_string(kNow) + "}");

    r.remote->apply(maintenance());
    EXPECT_TRUE(r.remote->locked());
    EXPECT_EQ(r.m->pauses, 1);
    EXPECT_EQ(r.m->lock_changes, std::vector<bool>{true});
    EXPECT_EQ(r.m->events.size(), 2u);
    EXPECT_TRUE(r.m->events.back().locked);
    r.remote->apply(maintenance());
    EXPECT_EQ(r.m->pauses, 1);
    EXPECT_EQ(r.m->events.size(), 2u);

    // A failed fetch while locked is shown once; a good document after it clears it and says so.
    r.remote->note_fetch_error("status server answered HTTP 503 Service Unavailable");
    r.remote->note_fetch_error("status server answered HTTP 503 Service Unavailable");
    EXPECT_EQ(r.m->events.size(), 3u);
    EXPECT_EQ(r.m->events.back().last_error, "status server answered HTTP 503 Service Unavailable");
    r.remote->apply(maintenance());
    EXPECT_EQ(r.m->events.size(), 4u);
    EXPECT_FALSE(r.m->events.back().last_error);

    // The maintenance flag is off here, but 1.3 is above the running 1.2.0. The lock passes from
    // one reason to the other without an unlock between, as the list {true, false} further down
    // confirms.
    StatusDoc old_version;
    old_version.min_version = "1.3";
    r.remote->apply(old_version);
    EXPECT_TRUE(r.remote->locked());
    EXPECT_EQ(r.remote->view().reason, LockReason::Update);
    r.remote->apply(StatusDoc{});
    EXPECT_FALSE(r.remote->locked());
    EXPECT_EQ(r.m->lock_changes, (std::vector<bool>{true, false}));
    // Ending the lock spawns one resume task; the documents that kept the lock spawned none.
    EXPECT_EQ(r.m->resume_tasks, 1);
    EXPECT_FALSE(r.m->events.back().locked);
}

TEST(RemoteStatus, AMaintenanceNoticeLapsesAfterSeventyTwoHoursOfFailedFetches) {
    // The limit is inclusive: at exactly 72 hours the notice still locks, one millisecond later it
    // has lapsed.
    for (std::int64_t extra : {0, 1}) {
        Remote r;
        r.remote->apply(maintenance());
        // Moved after apply, which dated the notice kNow. The age is checked when the failed fetch
        // is noted, so the new time must be set before that call.
        r.m->now = kNow + 72 * kHour + extra;
        r.remote->note_fetch_error("cannot reach the status server: refused");
        EXPECT_EQ(r.remote->locked(), extra == 0) << extra;
        // The stored copy keeps the notice: the next start applies the rule again.
        EXPECT_NE(r.m->kv["remote_status"].find("maintenance"), std::string::npos);
    }
    Remote r;
    auto d = maintenance();
    // Two reasons to lock at once: after 100 hours the maintenance has lapsed, and the version
    // requirement is what remains.
    d.min_version = "9.0";
    r.remote->apply(d);
    r.m->now = kNow + 100 * kHour;
    r.remote->note_fetch_error("down");
    EXPECT_TRUE(r.remote->locked());  // an update lock never lapses
    EXPECT_EQ(r.remote->view().reason, LockReason::Update);
}

TEST(RemoteStatus, SwitchingOffForgetsTheDocumentAndEndsTheLock) {
    Remote r;
    EXPECT_TRUE(r.remote->start("https://status.example/s.json"));
    // The first start wins; a second one is refused whatever its address.
    EXPECT_FALSE(r.remote->start("https://other.example/"));
    r.remote->apply(maintenance());
    EXPECT_TRUE(r.remote->view().enabled);
    r.remote->disable();
    EXPECT_FALSE(r.remote->locked());
    // An empty object is what restore takes as switched off, so the lock does not come back at the
    // next start.
    EXPECT_EQ(r.m->kv["remote_status"], "{}");
    auto v = r.remote->view();
    EXPECT_FALSE(v.enabled);
    EXPECT_FALSE(v.checked_at);
    EXPECT_FALSE(v.title);
    EXPECT_FALSE(r.remote->address());
}

}  // namespace
