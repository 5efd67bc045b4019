/*
 * Checks how leftover download parts are found, measured and deleted, using real files and links
 * in a sandbox folder. A scan turns a list of folders into entries, each a path and whether it is
 * a folder; describing an entry adds its size and time. Deleting takes two steps: a path given as
 * text is looked up among the scanned entries, and only the entry found there is passed on for
 * removal. Symbolic links run through the tests, since neither scanning, measuring nor deleting
 * may follow one out of the folder.
 */
#include "core/store/orphans.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;
namespace orphans = jorv::core::orphans;
using jorv::core::OrphanPart;
using orphans::Found;

namespace {

// Tests scan dl_, while root_ around it holds what must stay out of reach: link targets, files
// outside and links that lead back in.
class OrphansTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = box_.path();
        dl_ = root_ / "dl";
        fs::create_directories(dl_);
    }

    // Makes the missing parent folders too, so a test can name a deep path in one call. The size
    // is the exact byte count that the size checks add up.
    fs::path file(const fs::path& p, std::size_t size = 1) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    }
    fs::path dir(const fs::path& p) {
        fs::create_directories(p);
        return p;
    }
    // The scan's result relative to root_, sorted (the listing order is the file system's).
    std::vector<std::string> relative(const std::vector<Found>& found) {
        std::vector<std::string> out;
        // The added slash marks an entry found as a folder, so one list of strings checks both the
        // paths and their kind.
        for (const auto& f : found)
            out.push_back(fs::relative(f.path, root_).string() + (f.is_dir ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    jorv::tests::Sandbox box_;
    fs::path root_, dl_;
};

TEST_F(OrphansTest, ScanFindsPartFilesAndWorkFoldersOneLevelDown) {
    file(dl_ / "a.iso.jorvpart");
    file(dir(dl_ / "b.jorvpart.d") / "inside.jorvpart");  // a work folder is not searched
    file(dl_ / "c.iso");
    // A name that is nothing but the suffix belongs to no download and is not reported.
    file(dl_ / ".jorvpart");
    file(dir(dl_ / ".jorvpart.d") / "inner.jorvpart");  // just a subfolder with that name
    file(dl_ / "sub" / "d.jorvpart");
    // Two levels below the given folder, so out of the scan's reach.
    file(dl_ / "sub" / "deeper" / "e.jorvpart");
    dir(dl_ / "sub" / "w.jorvpart.d");
    // This link and the two below have fitting names or targets, yet none of them may appear in
    // the result.
    fs::create_symlink(dl_ / "a.iso.jorvpart", dl_ / "link.jorvpart");
    file(root_ / "elsewhere" / "f.jorvpart");
    fs::create_directory_symlink(root_ / "elsewhere", dl_ / "linked-folder");
    fs::create_directory_symlink(root_ / "elsewhere", dl_ / "linked.jorvpart.d");

    std::vector<fs::path> folders{dl_};
    EXPECT_EQ(relative(orphans::scan(folders)),
              (std::vector<std::string>{"dl/.jorvpart.d/inner.jorvpart", "dl/a.iso.jorvpart",
                                        "dl/b.jorvpart.d/", "dl/sub/d.jorvpart", "dl/sub/w.jorvpart.d/"}));
}

TEST_F(OrphansTest, EachFolderAndEntryIsScannedOnce) {
    file(dl_ / "a.jorvpart");
    file(dl_ / "cat" / "b.jorvpart");
    file(dl_ / "cat" / "deep" / "c.jorvpart");  // found only because cat is given as a folder too
    fs::create_directory_symlink(dl_, root_ / "dl-link");

    // Three of these spell the same folder, once through a link, and one does not exist.
    // b.jorvpart is reached both from dl and from cat but must be listed once, which leaves three
    // entries.
    std::vector<fs::path> folders{dl_, root_ / "dl-link", dl_ / "." / "cat", dl_, root_ / "missing"};
    auto found = orphans::scan(folders);
    EXPECT_EQ(found.size(), 3u);
    std::vector<std::string> names;
    for (const auto& f : found) names.push_back(f.path.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.jorvpart", "b.jorvpart", "c.jorvpart"}));

    std::vector<fs::path> none{root_ / "missing"};
    EXPECT_TRUE(orphans::scan(none).empty());
}

TEST_F(OrphansTest, DirSizeCountsRegularFilesFourLevelsDown) {
    auto work = dir(dl_ / "v.jorvpart.d");
    file(work / "a", 10);
    file(work / "s" / "b", 5);
    EXPECT_EQ(orphans::dir_size(work), 15u);

    file(work / "1" / "2" / "3" / "4" / "level4", 100);
    file(work / "1" / "2" / "3" / "4" / "5" / "level5", 1000);
    file(root_ / "big", 5000);
    fs::create_symlink(root_ / "big", work / "link-to-big");
    fs::create_directory_symlink(root_, work / "link-to-root");
    // 10 + 5 + 100 = 115: the file inside folder 4 still counts, the 1000 bytes one folder deeper
    // do not, and neither link adds its target's size.
    EXPECT_EQ(orphans::dir_size(work), 115u);
    EXPECT_EQ(orphans::dir_size(root_ / "missing"), 0u);
}

TEST_F(OrphansTest, DescribeGivesSizeAndTime) {
    auto part = file(dl_ / "a.jorvpart", 42);
    // The second value is the modification time. Its 123456 microseconds are cut to 123
    // milliseconds, which gives 1700000000123.
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 123456}};
    ASSERT_EQ(::utimes(part.c_str(), times), 0);
    EXPECT_EQ(orphans::describe({part, false}), (OrphanPart{part.string(), 42, 1700000000123}));

    auto work = dir(dl_ / "m.jorvpart.d");
    file(work / "seg1", 7);
    file(work / "x" / "seg2", 8);
    auto d = orphans::describe({work, true});
    EXPECT_EQ(d.size, 15u);
    EXPECT_TRUE(d.modified.has_value());

    // An entry that vanished after the scan is described with size 0 and no time, not reported as
    // an error.
    EXPECT_EQ(orphans::describe({dl_ / "gone.jorvpart", false}),
              (OrphanPart{(dl_ / "gone.jorvpart").string(), 0, {}}));
    EXPECT_EQ(jorv::common::json::write(OrphanPart{"/d/a.jorvpart", 3, {}}),
              R"({"path":"/d/a.jorvpart","size":3,"modified":null})");
}

TEST_F(OrphansTest, PathComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // A doubled slash makes no difference, but a slash at the end does, and a relative path never
    // equals an absolute one.
    for (const auto& c :
         {Case{"/a/b", "/a/b", true}, Case{"/a//b", "/a/b", true}, Case{"/a/b", "/a/c", false},
          Case{"a/b", "/a/b", false}, Case{"/a/b/", "/a/b", false}}) {
        EXPECT_EQ(orphans::same_path(c.a, c.b), c.same) << c.a << " " << c.b;
    }
    // A path that cannot be resolved comes back as it was given; "missing/.." is not shortened by
    // its text alone.
    EXPECT_EQ(orphans::canonical(root_ / "missing" / ".."), root_ / "missing" / "..");
    EXPECT_EQ(orphans::canonical(dl_ / ".." / "dl"), orphans::canonical(dl_));
}

TEST_F(OrphansTest, DeletionGoesThroughAFreshScan) {
    // The byte FF cannot occur in valid UTF-8, so this name cannot be shown as it is.
    auto bad_name = file(dl_ / "bad\xFF.jorvpart", 3);
    auto keep = file(dl_ / "keep.iso");
    auto work = dir(dl_ / "w.jorvpart.d");
    file(work / "nested" / "seg", 4);
    auto outside = file(root_ / "outside" / "precious", 5);
    fs::create_directory_symlink(root_ / "outside", work / "nested" / "link-out");
    fs::create_directory_symlink(dl_, root_ / "dl-link");

    std::vector<fs::path> folders{dl_};
    auto fresh = orphans::scan(folders);
    ASSERT_EQ(fresh.size(), 2u);

    // The shown text of a name that is not UTF-8 leads back to the real entry.
    const std::string shown = (dl_ / "bad").string() + "\xEF\xBF\xBD.jorvpart";
    // The three bytes in the shown text are the replacement character U+FFFD, which stands in for
    // the bad byte. The entry found must carry the real name, or the removal would miss the file.
    auto hit = orphans::find_entry(fresh, shown);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->path, bad_name);
    ASSERT_TRUE(orphans::remove_entry(*hit));
    EXPECT_FALSE(fs::exists(bad_name));

    // Paths the scan did not find are never touched, however they are written.
    for (const auto& text :
         {keep.string(), outside.string(), (dl_ / "nothing.jorvpart").string(), std::string()})
        EXPECT_FALSE(orphans::find_entry(fresh, text)) << text;

    // The same entry through a link matches; removing a work folder does not follow links inside it.
    hit = orphans::find_entry(fresh, (root_ / "dl-link" / "w.jorvpart.d").string());
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->path, work);
    ASSERT_TRUE(orphans::remove_entry(*hit));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(keep));
}

// The scan's result is out of date by the time of removal, so remove_entry has to look again at
// what is on disk.
TEST_F(OrphansTest, AnEntrySwappedForALinkIsNotDeleted) {
    auto work = dir(dl_ / "w.jorvpart.d");
    auto part = file(dl_ / "p.jorvpart");
    std::vector<fs::path> folders{dl_};
    auto fresh = orphans::scan(folders);
    ASSERT_EQ(fresh.size(), 2u);

    auto target = dir(root_ / "target");
    file(target / "keep", 1);
    fs::remove_all(work);
    fs::create_directory_symlink(target, work);
    fs::remove(part);
    fs::create_symlink(target / "keep", part);

    // Both paths still match the scan, but links now stand there. Removal must refuse and leave
    // the links as well as their targets.
    for (const auto& entry : fresh) EXPECT_FALSE(orphans::remove_entry(entry)) << entry.path;
    EXPECT_TRUE(fs::exists(target / "keep"));
    EXPECT_TRUE(fs::is_symlink(work));
    EXPECT_TRUE(fs::is_symlink(part));
}

}  // namespace
