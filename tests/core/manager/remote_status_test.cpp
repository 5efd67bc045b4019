// The remote status on a fake of its mediator: what the document stored by the last run restores.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/manager/remote_status.hpp"

using namespace jorv::core;

namespace {

constexpr std::int64_t kNow = 1'780'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

class FakeManager : public RemoteStatus::Mediator {
  public:
    std::map<std::string, std::string, std::less<>> kv;
    std::vector<bool> lock_changes;
    int resumes = 0;

    std::optional<std::string> stored(std::string_view key) override {
        auto it = kv.find(key);
        if (it == kv.end()) return std::nullopt;
        return it->second;
    }
    std::int64_t wall_ms() override { return kNow; }
    void lock_changed(bool locked) override { lock_changes.push_back(locked); }
    void resume_paused_downloads() override { ++resumes; }
};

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
        auto* m = fake.get();
        if (c.entry) m->kv["remote_status"] = *c.entry;
        RemoteStatus remote(std::move(fake), "1.2.0");
        remote.restore();
        EXPECT_EQ(remote.locked(), c.locked) << c.what;
        EXPECT_EQ(m->lock_changes, c.locked ? std::vector<bool>{true} : std::vector<bool>{}) << c.what;
        EXPECT_EQ(m->resumes, c.resumes) << c.what;
        auto view = remote.view();
        EXPECT_EQ(view.locked, c.locked) << c.what;
        EXPECT_EQ(view.reason, c.reason) << c.what;
        EXPECT_EQ(view.app_version, "1.2.0");
        if (c.resumes || c.locked) {
            EXPECT_EQ(view.title, "Down for a while") << c.what;
            EXPECT_TRUE(view.checked_at) << c.what;
        } else {
            EXPECT_FALSE(view.checked_at) << c.what;
        }
    }
}

}  // namespace
