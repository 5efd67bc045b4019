// The plan of a change as a table: what a patch makes of a record, and what it asks to happen around it.
#include <functional>

#include <gtest/gtest.h>

#include "core/manager/change_plan.hpp"

namespace {

using namespace jorv::core;
using jorv::common::json::Clearable;
namespace fs = std::filesystem;

DownloadRecord base_record() {
    DownloadRecord r;
    r.id = 7;
    r.url = "http://127.0.0.1:9/f.bin";
    r.final_url = "http://127.0.0.1:9/final.bin";
    r.file_name = "f.bin";
    r.save_dir = "/dl";
    r.category = "general";
    r.max_connections = 8;
    r.referer = "http://127.0.0.1/page";
    r.user = "me";
    r.speed_limit = 100;
    return r;
}

Settings base_settings() {
    Settings s;
    s.categories = settings::default_categories("/dl", true);
    return s;
}

TEST(ChangePlan, Table) {
    struct Case {
        const char* what;
        std::function<void(DownloadPatch&)> patch;
        bool running;
        DownloadStatus status;
        std::function<void(DownloadRecord&)> expect;  // the base record as the change should leave it
        std::optional<fs::path> place;
        std::uint64_t run_rate;
        std::uint32_t run_connections;
    };
    auto none = [](DownloadRecord&) {};
    const auto stopped = DownloadStatus::Stopped;
    const Case cases[] = {
        {"an empty patch changes nothing", [](DownloadPatch&) {}, false, stopped, none, std::nullopt, 102400,
         8},
        {"a new address is trimmed and forgets the old final address",
         [](DownloadPatch& p) { p.url = "  http://127.0.0.1:9/g.bin "; }, false, stopped,
         [](DownloadRecord& r) {
             r.url = "http://127.0.0.1:9/g.bin";
             r.final_url.reset();
         },
         std::nullopt, 102400, 8},
        {"the same or a blank address keeps the final address", [](DownloadPatch& p) { p.url = " "; }, false,
         stopped, none, std::nullopt, 102400, 8},
        {"a name is cleaned and chosen, and the part file follows it",
         [](DownloadPatch& p) { p.file_name = "a:b.bin"; }, false, stopped,
         [](DownloadRecord& r) {
             r.file_name = "a_b.bin";
             r.name_locked = true;
         },
         fs::path("/dl/a_b.bin"), 102400, 8},
        {"a folder alone moves to the same name there", [](DownloadPatch& p) { p.save_dir = "/other"; },
         false, stopped, [](DownloadRecord& r) { r.save_dir = "/other"; }, fs::path("/other/f.bin"), 102400,
         8},
        {"a blank name is no change", [](DownloadPatch& p) { p.file_name = "  "; }, false, stopped, none,
         std::nullopt, 102400, 8},
        {"a running download keeps its name and folder",
         [](DownloadPatch& p) {
             p.file_name = "x.bin";
             p.save_dir = "/other";
         },
         true, DownloadStatus::Downloading, none, std::nullopt, 102400, 8},
        {"a finished download is renamed without a place to move to",
         [](DownloadPatch& p) { p.file_name = "done.bin"; }, false, DownloadStatus::Completed,
         [](DownloadRecord& r) {
             r.file_name = "done.bin";
             r.name_locked = true;
         },
         std::nullopt, 102400, 8},
        {"connections: 0 is one", [](DownloadPatch& p) { p.max_connections = 0; }, false, stopped,
         [](DownloadRecord& r) { r.max_connections = 1; }, std::nullopt, 102400, 1},
        {"connections: above the cap is the cap", [](DownloadPatch& p) { p.max_connections = 99; }, false,
         stopped, [](DownloadRecord& r) { r.max_connections = 32; }, std::nullopt, 102400, 32},
        {"speed limit: 0 removes it", [](DownloadPatch& p) { p.speed_limit = Clearable<std::uint64_t>(0); },
         false, stopped, [](DownloadRecord& r) { r.speed_limit.reset(); }, std::nullopt, 0, 8},
        {"speed limit: null removes it",
         [](DownloadPatch& p) { p.speed_limit = Clearable<std::uint64_t>::cleared(); }, false, stopped,
         [](DownloadRecord& r) { r.speed_limit.reset(); }, std::nullopt, 0, 8},
        {"speed limit: a number sets it and the run's rate",
         [](DownloadPatch& p) { p.speed_limit = Clearable<std::uint64_t>(5); }, true,
         DownloadStatus::Downloading, [](DownloadRecord& r) { r.speed_limit = 5; }, std::nullopt, 5120, 8},
        {"an unknown category is ignored, a known one taken",
         [](DownloadPatch& p) { p.category = "no-such-category"; }, false, stopped, none, std::nullopt,
         102400, 8},
        {"a known category is taken", [](DownloadPatch& p) { p.category = "video"; }, false, stopped,
         [](DownloadRecord& r) { r.category = "video"; }, std::nullopt, 102400, 8},
        {"an empty referrer or user clears like null",
         [](DownloadPatch& p) {
             p.referer = Clearable<std::string>("");
             p.user = Clearable<std::string>::cleared();
         },
         false, stopped,
         [](DownloadRecord& r) {
             r.referer.reset();
             r.user.reset();
         },
         std::nullopt, 102400, 8},
        {"a description is stored as sent, also empty", [](DownloadPatch& p) { p.description = ""; }, false,
         stopped, none, std::nullopt, 102400, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = base_record();
        rec.status = c.status;
        DownloadPatch patch;
        c.patch(patch);
        auto planned = changes::apply(rec, patch, base_settings(), c.running);
        auto want = rec;
        c.expect(want);
        EXPECT_EQ(planned.record, want);
        EXPECT_EQ(planned.effects.place, c.place);
        EXPECT_EQ(planned.effects.run_rate, c.run_rate);
        EXPECT_EQ(planned.effects.run_connections, c.run_connections);
        EXPECT_FALSE(planned.effects.password);
    }
}

// The finished file's own move: planned only when its path changes, and never for a file still fetched.
TEST(ChangePlan, AFinishedFileMovesOnlyToAnotherPath) {
    struct Case {
        const char* what;
        DownloadStatus status;
        std::optional<std::string> name, folder;
        std::optional<fs::path> finished_place;
    } cases[] = {
        {"renamed", DownloadStatus::Completed, "done.bin", std::nullopt, fs::path("/dl/done.bin")},
        {"to another folder", DownloadStatus::Completed, std::nullopt, "/other", fs::path("/other/f.bin")},
        {"to the path it has", DownloadStatus::Completed, "f.bin", "/dl", std::nullopt},
        {"a blank name and folder", DownloadStatus::Completed, " ", " ", std::nullopt},
        {"still fetched", DownloadStatus::Stopped, "done.bin", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = base_record();
        rec.status = c.status;
        DownloadPatch patch;
        patch.file_name = c.name;
        patch.save_dir = c.folder;
        auto planned = changes::apply(rec, patch, base_settings(), false);
        EXPECT_EQ(planned.effects.finished_place, c.finished_place);
        if (c.status == DownloadStatus::Completed) {
            EXPECT_FALSE(planned.effects.place);
        }
    }
}

TEST(ChangePlan, APasswordIsAnEffectNotPartOfTheRecord) {
    auto rec = base_record();
    struct Case {
        Clearable<std::string> given;
        std::optional<std::string> stored;
    };
    const Case cases[] = {{Clearable<std::string>("pw"), "pw"},
                          {Clearable<std::string>(""), ""},
                          {Clearable<std::string>::cleared(), std::nullopt},
                          {Clearable<std::string>(), std::nullopt}};
    for (const auto& c : cases) {
        DownloadPatch patch;
        patch.password = c.given;
        auto planned = changes::apply(rec, patch, base_settings(), false);
        EXPECT_EQ(planned.effects.password, c.stored);
        EXPECT_EQ(planned.record, rec);
    }
}

}  // namespace
