// The records' index of addresses and paths: lookups stay right as records are added, renamed, moved,
// given a new address, completed and removed.
#include <gtest/gtest.h>

#include "core/manager/records.hpp"

using namespace jorv::core;

namespace {

void add(Records& r, std::uint64_t id, std::string url, std::string dir, std::string name) {
    DownloadSlot slot;
    slot.record.id = id;
    slot.record.url = std::move(url);
    slot.record.save_dir = std::move(dir);
    slot.record.file_name = std::move(name);
    slot.record.status = DownloadStatus::Stopped;
    r.slots.emplace(id, std::move(slot));
    r.refile(id);
}

TEST(RecordIndex, LookupsFollowEveryChange) {
    Records r;
    add(r, 1, "http://a/x.bin", "/dl", "x.bin");
    add(r, 2, "http://a/y.bin", "/dl", "y.bin");
    add(r, 3, "http://a/x.bin", "/other", "x.bin");
    EXPECT_EQ(r.find_by_url("http://a/x.bin"), 1u);  // the lowest id of two
    EXPECT_EQ(r.find_by_url("http://a/z.bin"), std::nullopt);
    EXPECT_TRUE(r.path_taken(std::nullopt, "/dl/x.bin"));
    EXPECT_TRUE(r.path_taken(std::nullopt, "/dl//./x.bin"));  // the same place, written otherwise
    EXPECT_FALSE(r.path_taken(1u, "/dl/x.bin"));              // its own path
    EXPECT_FALSE(r.path_taken(std::nullopt, "/dl/z.bin"));

    // Renamed and moved.
    r.find(1)->record.file_name = "renamed.bin";
    r.find(1)->record.save_dir = "/moved";
    r.mark_changed(1);
    EXPECT_FALSE(r.path_taken(std::nullopt, "/dl/x.bin"));
    EXPECT_TRUE(r.path_taken(std::nullopt, "/moved/renamed.bin"));

    // A new address and a final address after redirects.
    r.find(1)->record.url = "http://b/new.bin";
    r.find(2)->record.final_url = "http://cdn/y.bin";
    r.mark_changed(1);
    r.mark_changed(2);
    EXPECT_EQ(r.find_by_url("http://a/x.bin"), 3u);
    EXPECT_EQ(r.find_by_url("http://b/new.bin"), 1u);
    EXPECT_EQ(r.find_by_url("http://cdn/y.bin"), 2u);
    EXPECT_EQ(r.find_by_url("http://a/y.bin"), 2u);

    // A completed download holds no path; the status is read at the lookup.
    r.find(2)->record.status = DownloadStatus::Completed;
    EXPECT_FALSE(r.path_taken(std::nullopt, "/dl/y.bin"));

    r.slots.erase(3);
    r.refile(3);
    EXPECT_EQ(r.find_by_url("http://a/x.bin"), std::nullopt);
    EXPECT_FALSE(r.path_taken(std::nullopt, "/other/x.bin"));

    r.refile_all();
    EXPECT_EQ(r.find_by_url("http://cdn/y.bin"), 2u);
    EXPECT_TRUE(r.path_taken(std::nullopt, "/moved/renamed.bin"));
}

// A record is filed by its folder and name as texts, a lookup by a path: written in any of these ways, the
// place a download is saved at is found taken.
TEST(RecordIndex, ARecordIsFoundAtThePathItsFolderAndNameMake) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dl", "x.bin"},       {"/dl/", "x.bin"},   {"/dl//sub/./", "x.bin"},
        {"//dl", "x.bin"},      {"./dl", "x.bin"},   {".", "x.bin"},
        {"", "x.bin"},          {"", "./x.bin"},     {"dl", "sub/x.bin"},
        {"/dl", "/abs/x"},      {"/dl", ""},         {"/", "x.bin"},
        {"/dl/./.", "./x.bin"}, {"/dl/../b", "x y"}, {"/d\xffl", "\xfe.bin"},
    };
    for (const auto& [dir, name] : cases) {
        Records r;
        add(r, 1, "http://a/x.bin", dir, name);
        EXPECT_TRUE(r.path_taken(std::nullopt, std::filesystem::path(dir) / name))
            << "\"" << dir << "\" / \"" << name << "\"";
    }
}

}  // namespace
