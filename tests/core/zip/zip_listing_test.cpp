// The archive reader against archives made at test time by Info-ZIP's zip and python's zipfile, and
// against hand-cut damage.
#include "core/zip/zip_listing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>

#include "common/json.hpp"
#include "core/rt.hpp"
#include "tests/servers/launchers.hpp"

namespace jorv::core::zippreview {
namespace {

namespace fs = std::filesystem;

// The archives are made once for the whole suite and shared by its tests, while the runtime is
// made anew for each test. Tests may add files to the shared folder but must leave the generated
// archives as they are.
class ZipArchives : public ::testing::Test {
  protected:
    // Runs once before the first test and needs python3 on the machine; the script gets the
    // sandbox's path as its argument and writes the archives there.
    static void SetUpTestSuite() {
        dir_ = new jorv::tests::Sandbox();
        int rc = testservers::run_command({"python3",
                                           std::string(JORV_SOURCE_DIR) + "/tests/core/zip/make_archives.py",
                                           dir_->path().string()});
        ASSERT_EQ(rc, 0) << "making the archives failed";
    }
    // Deleting the sandbox here ties its end to the suite rather than to the destruction of
    // statics at program exit.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        runtime_ = rt::Runtime::create(2, 2);
        guard_.emplace(runtime_);
        // DOS times carry no zone and are read as local time, so the fixed millisecond values
        // below hold on a machine in another zone only because UTC is set first.
        use_zone("UTC");
    }
    void TearDown() override {
        // The guard was made from the runtime, so it goes before the runtime is shut down.
        guard_.reset();
        runtime_->shutdown();
    }
    // The zone belongs to the whole process. tzset makes the C library read TZ again, and SetUp
    // puts UTC back after a test that chose another zone.
    static void use_zone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

    static fs::path at(const std::string& name) { return dir_->path() / name; }

    // The reader and the size are handed over separately. The file object lives in this frame, and
    // block_on returns after the listing has ended, so the reference stays valid. fs::file_size
    // throws for a file that does not exist, so a missing file has to be tested without this
    // helper.
    std::expected<ZipListing, std::string> list_file(const fs::path& path) {
        FileRange file(path);
        auto size = fs::file_size(path);
        return rt::block_on(*runtime_, list(file, size));
    }
    std::expected<ZipListing, std::string> list_named(const std::string& name) { return list_file(at(name)); }

    // emplace keeps the first of two entries with one name, so the size of the map counts distinct
    // names, not entries.
    static std::map<std::string, ZipEntry> by_name(const ZipListing& l) {
        std::map<std::string, ZipEntry> out;
        for (const auto& e : l.entries) out.emplace(e.name, e);
        return out;
    }

    std::shared_ptr<rt::Runtime> runtime_;
    std::optional<rt::EnterGuard> guard_;
    static jorv::tests::Sandbox* dir_;  // NOLINT(readability-identifier-naming)
};

jorv::tests::Sandbox* ZipArchives::dir_ = nullptr;  // NOLINT(readability-identifier-naming)

// The seconds are even because a DOS time counts them in steps of two; an odd second would not
// come back unchanged.
constexpr std::int64_t kMay17In2020 = 1589711408000;  // 2020-05-17 10:30:08 UTC

// Each row pairs an archive with its own checks. A failed ASSERT inside a row's function leaves
// just that function and the loop goes on to the next file, whereas an archive that cannot be
// listed at all ends the test.
TEST_F(ZipArchives, ListsWhatTheArchiversWrote) {
    struct Case {
        std::string file;
        std::function<void(const ZipListing&)> check;
    };
    const std::vector<Case> cases = {
        {"small.zip",
         [](const ZipListing& l) {
             // Fatal because the lines below index the entries.
             ASSERT_EQ(l.entries.size(), 2u);
             EXPECT_EQ(l.entries[0].name, "docs/readme.txt");
             EXPECT_EQ(l.entries[0].size, 1200u);
             // A bound instead of an exact number, since the compressed length depends on the
             // compressor.
             EXPECT_LT(l.entries[0].compressed_size, 100u);
             EXPECT_EQ(l.entries[0].modified, kMay17In2020);
             EXPECT_EQ(l.entries[1].name, "empty.txt");
             // The total adds up uncompressed sizes: 1200 for the readme and 0 for the empty file.
             EXPECT_EQ(l.total_size, 1200u);
             EXPECT_EQ(l.comment, "");
         }},
        {"long_comment.zip",
         [](const ZipListing& l) {
             EXPECT_EQ(l.entries.size(), 2u);
             // The comment's length is a 16-bit field, so 65,535 is its maximum. The end record
             // then starts 22 + 65,535 = 65,557 bytes before the end of the file, the farthest
             // back the search has to reach.
             EXPECT_EQ(l.comment, std::string(65535, 'c'));
         }},
        {"fake_end_in_comment.zip",
         [](const ZipListing& l) {
             // The entry count and the start of the comment together show which end record was
             // used: one picked out of the comment's text would not give both.
             EXPECT_EQ(l.entries.size(), 2u);
             EXPECT_TRUE(l.comment.starts_with("note:"));
         }},
        {"utf8_flag.zip", [](const ZipListing& l) { EXPECT_EQ(l.entries.at(0).name, "naïve/čaj.txt"); }},
        {"legacy_names.zip",
         [](const ZipListing& l) {
             EXPECT_EQ(l.entries.at(0).name, "ü.txt");     // byte 0x81 through code page 437
             EXPECT_EQ(l.entries.at(1).name, "café.txt");  // valid UTF-8 without the flag
         }},
        {"unicode_path.zip",
         [](const ZipListing& l) {
             // The Unicode path field replaces the header's name when the CRC it carries fits that
             // name; otherwise the header's own bytes are decoded, as for the second entry.
             EXPECT_EQ(l.entries.at(0).name, "über.txt");
             EXPECT_EQ(l.entries.at(1).name, "ü.txt");  // its field's CRC is not the name's
         }},
        {"timestamps.zip",
         [](const ZipListing& l) {
             auto e = by_name(l);
             // 1,700,000,000 seconds after 1970, which is 22:13:20 UTC on 14 November 2023, in
             // milliseconds.
             EXPECT_EQ(e.at("stamped.txt").modified, 1'700'000'000'000);
             // A date that does not exist gives no time instead of rolling over into another
             // month, and the entry itself is still listed.
             EXPECT_EQ(e.at("month0.txt").modified, std::nullopt);
             EXPECT_EQ(e.at("feb31.txt").modified, std::nullopt);
         }},
        {"folders.zip",
         [](const ZipListing& l) {
             auto e = by_name(l);
             // This name has no trailing slash, so the entry's attributes must mark it as a
             // folder. For the last two names a closing slash or backslash is enough.
             EXPECT_TRUE(e.at("dosdir").is_dir);
             EXPECT_FALSE(e.at("unixfile").is_dir);
             EXPECT_TRUE(e.at("plain/").is_dir);
             EXPECT_TRUE(e.at("win\\").is_dir);
             EXPECT_EQ(l.total_size, 1u);
         }},
        {"many.zip",
         [](const ZipListing& l) {
             // More entries than the 65,535 that the 16-bit count of the plain end record can
             // hold, so the number has to come from elsewhere. The last name proves that the
             // reading went through to the end.
             ASSERT_EQ(l.entries.size(), 70'000u);
             EXPECT_EQ(l.entries.back().name, "f69999");
         }},
        {"forced64.zip",
         [](const ZipListing& l) {
             ASSERT_EQ(l.entries.size(), 1u);
             EXPECT_EQ(l.entries[0].size, 1000u);
         }},
        {"unseekable.zip",
         [](const ZipListing& l) {
             ASSERT_EQ(l.entries.size(), 2u);
             EXPECT_EQ(l.entries[0].name, "streamed.txt");
             EXPECT_EQ(l.entries[0].size, 700u);
             EXPECT_EQ(l.total_size, 701u);
         }},
        {"infozip_tree.zip",
         [](const ZipListing& l) {
             auto e = by_name(l);
             // Four distinct names. The total of 5002 less the 5000 bytes of a/one.txt leaves 2
             // bytes for the rest.
             ASSERT_EQ(e.size(), 4u);
             EXPECT_TRUE(e.at("a/").is_dir);
             EXPECT_TRUE(e.at("a/b/").is_dir);
             EXPECT_EQ(e.at("a/one.txt").size, 5000u);
             EXPECT_EQ(l.total_size, 5002u);
         }},
        {"infozip_zip64.zip", [](const ZipListing& l) { EXPECT_EQ(l.total_size, 5002u); }},
        {"infozip_comment.zip",
         [](const ZipListing& l) {
             EXPECT_EQ(l.comment, "made by zip");
             EXPECT_EQ(l.entries.size(), 1u);
         }},
        {"infozip_stdin.zip",
         [](const ZipListing& l) {
             ASSERT_EQ(l.entries.size(), 1u);
             // Info-ZIP names an entry "-" when its data came from standard input.
             EXPECT_EQ(l.entries[0].name, "-");
             EXPECT_EQ(l.entries[0].size, 550u);
         }},
        {"sfx.exe", [](const ZipListing& l) { EXPECT_EQ(l.total_size, 5002u); }},
        {"half_zip64.zip",
         [](const ZipListing& l) {
             ASSERT_EQ(l.entries.size(), 1u);
             // Five billion does not fit in 32 bits, so it must come from the ZIP64 field. The
             // compressed size is the largest 32-bit value, which in a header normally refers to
             // that field, but here it is kept as the size itself.
             EXPECT_EQ(l.entries[0].size, 5'000'000'000u);
             EXPECT_EQ(l.entries[0].compressed_size, 4'294'967'295u);
         }},
        {"empty_end.zip",
         [](const ZipListing& l) {
             // An archive without entries is a valid listing, not an error.
             EXPECT_TRUE(l.entries.empty());
             EXPECT_EQ(l.total_size, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto l = list_named(c.file);
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(l) << l.error();
        c.check(*l);
    }
}

TEST_F(ZipArchives, DamagedArchivesEndInTheirTexts) {
    // The first file has 21 bytes, one less than the smallest end record of 22. The table of
    // contents of 67,108,865 bytes is one byte over 64 MiB.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"size21.bin", "the file is too small to be a ZIP archive"},
        {"not_zip.bin", "this is not a ZIP archive (no end-of-central-directory record)"},
        {"comment_past_end.zip", "this is not a ZIP archive (no end-of-central-directory record)"},
        {"cd_larger_than_file.zip", "damaged ZIP archive (central directory size is larger than the file)"},
        {"cd_too_large.zip", "the archive's table of contents is too large (67108865 bytes)"},
        {"header_name_too_long.zip", "damaged ZIP archive (truncated central directory)"},
        {"header_signature.zip", "damaged ZIP archive (central directory not found)"},
        {"locator_past_file.zip", "damaged ZIP64 archive (bad end-of-central-directory locator)"},
        {"locator_overflow.zip", "damaged ZIP64 archive (bad end-of-central-directory locator)"},
        {"locator_to_nothing.zip", "damaged ZIP64 archive (no ZIP64 end-of-central-directory record)"},
    };
    for (const auto& [file, text] : cases) {
        SCOPED_TRACE(file);
        auto l = list_named(file);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error(), text);
    }
    // Opening is put off: the reader can be made for a missing file, and the failure comes out of
    // the listing. The size of 100 is invented, just large enough to get past the check for files
    // that are too small.
    FileRange missing(at("no-such.zip"));
    auto gone = rt::block_on(*runtime_, list(missing, 100));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("cannot read " + at("no-such.zip").string() + ": ")) << gone.error();
}

TEST_F(ZipArchives, EveryTruncationOfTheTailFails) {
    std::ifstream in(at("small.zip"), std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), {});
    // Cuts off 1 to 199 bytes in turn. The condition adds to keep instead of subtracting from the
    // size, so it cannot wrap below zero. The archive must be longer than 220 bytes, or the last
    // cuts would run into the text for files that are too small.
    for (std::size_t keep = whole.size() - 1; keep + 200 > whole.size(); --keep) {
        SCOPED_TRACE(keep);
        auto cut = at("cut.zip");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the cut file is read.
        std::ofstream(cut, std::ios::binary | std::ios::trunc)
            .write(whole.data(), static_cast<std::streamsize>(keep));
        auto l = list_file(cut);
        ASSERT_FALSE(l);
        // This archive has no comment, so its end record is the last 22 bytes, and losing a single
        // byte already makes it incomplete.
        EXPECT_EQ(l.error(), "this is not a ZIP archive (no end-of-central-directory record)");
    }
}

TEST_F(ZipArchives, DosTimesAreTheComputersLocalTime) {
    use_zone("Europe/Berlin");
    // Packs a date as DOS does: years since 1980 from bit 9, months from bit 5, days from bit 0,
    // and likewise hours from bit 11, minutes from bit 5 and halved seconds. 1 July 2023 gives (43
    // << 9) | (7 << 5) | 1 = 22241. Nothing is checked here, so the wrong values below reach
    // dos_time_ms: month 13, day 0, hour 24 and minute 60 all fit in their fields.
    auto dos = [](int y, int mo, int d, int h, int mi, int s) {
        auto date = static_cast<std::uint16_t>(((y - 1980) << 9) | (mo << 5) | d);
        auto time = static_cast<std::uint16_t>((h << 11) | (mi << 5) | (s / 2));
        return dos_time_ms(date, time);
    };
    // Summer and winter time.
    EXPECT_EQ(dos(2023, 7, 1, 12, 0, 0), 1688205600000);  // 10:00 UTC
    EXPECT_EQ(dos(2023, 1, 1, 12, 0, 0), 1672570800000);  // 11:00 UTC
    // 02:30 on the last Sunday of October happens twice: the earlier, still in summer time.
    EXPECT_EQ(dos(2023, 10, 29, 2, 30, 0), 1698539400000);  // 00:30 UTC
    // 02:30 on the last Sunday of March never happens.
    EXPECT_EQ(dos(2023, 3, 26, 2, 30, 0), std::nullopt);
    // Midnight in Berlin is 23:00 UTC on the day before, since winter time is one hour ahead.
    EXPECT_EQ(dos(2024, 2, 29, 0, 0, 0), 1709161200000);
    // 2023 is no leap year. A plain mktime would turn this into 1 March, so the date has to be
    // checked apart from it.
    EXPECT_EQ(dos(2023, 2, 29, 0, 0, 0), std::nullopt);
    EXPECT_EQ(dos(2023, 4, 31, 0, 0, 0), std::nullopt);
    EXPECT_EQ(dos(2023, 13, 1, 0, 0, 0), std::nullopt);
    EXPECT_EQ(dos(2023, 4, 0, 0, 0, 0), std::nullopt);
    EXPECT_EQ(dos(2023, 4, 1, 24, 0, 0), std::nullopt);
    EXPECT_EQ(dos(2023, 4, 1, 23, 60, 0), std::nullopt);
    // Seconds come in twos and stop at 59.
    EXPECT_EQ(dos_time_ms(static_cast<std::uint16_t>((43 << 9) | (1 << 5) | 1), 31),
              dos_time_ms(static_cast<std::uint16_t>((43 << 9) | (1 << 5) | 1), 29).value() + 1000);
}

// A reader that hands out fewer bytes than asked, as a server that ends its answer early.
class ShortReader final : public RangeRead {
  public:
    // Ignores the offset and reports half the bytes as a success, so it is up to the caller to
    // notice the gap.
    Task<std::expected<Bytes, std::string>> read(std::uint64_t, std::uint64_t len) override {
        co_return Bytes(static_cast<std::size_t>(len / 2), 'x');
    }
};

TEST_F(ZipArchives, SpansComeFromTheTailOrTheReader) {
    ShortReader reader;
    const std::string tail = "0123456789";
    // The tail stands for the bytes 100 to 109 of the file, so 4 bytes at 103 are its characters 3
    // to 6. The reader would have answered with x's.
    auto inside = rt::block_on(*runtime_, read_span(reader, tail, 100, 103, 4));
    ASSERT_TRUE(inside);
    EXPECT_EQ(*inside, "3456");
    // Offset 50 lies before the tail, so the reader is asked; it returns 5 of the 10 bytes and the
    // shortfall becomes an error.
    auto outside = rt::block_on(*runtime_, read_span(reader, tail, 100, 50, 10));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "short read: 5 of 10 bytes at 50");
    // Offset plus length wraps around to 6 in 64 bits, which would look like an ordinary span if
    // the sum were not checked first.
    auto overflow = rt::block_on(*runtime_, read_span(reader, tail, 100, UINT64_MAX - 3, 10));
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), "damaged ZIP archive (offset out of range)");
}

// The answer is sized by the program: at most so many entries and so many bytes of names, the cut said in
// the listing; an archive within both is listed whole.
TEST_F(ZipArchives, AListingStopsAtItsBoundsAndSaysSo) {
    struct Case {
        std::string file;
        std::size_t listed;
        std::string last;
        std::uint64_t total;
        bool limited;
    };
    // An escaped name is "020" plus 65,532 control characters, each written as a six-byte escape:
    // 3 + 65,532 × 6 = 393,195 bytes of JSON. The number in it counts from 0, so "020" is the 21st
    // name.
    const Case cases[] = {
        {"over_entries.zip", kListedEntries, "f99999", 0, true},
        {"long_names.zip", 129, std::string(128, 'm'), 129, true},
        // Six bytes written for each of a name's characters: 21 names of 65,535 fill the budget.
        {"escaped_names.zip", 21, "020" + std::string(65'532, '\x01'), 21, true},
        {"many.zip", 0, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto l = list_named(c.file);
        ASSERT_TRUE(l) << l.error();
        EXPECT_EQ(l->entries_limited, c.limited);
        // For an archive within both bounds the flag is all that is compared; the other columns of
        // its row are unused.
        if (!c.limited) continue;
        ASSERT_EQ(l->entries.size(), c.listed);
        EXPECT_EQ(l->entries.back().name, c.last);
        EXPECT_EQ(l->total_size, c.total);
        std::size_t names = 0;
        for (const auto& e : l->entries) names += e.name.size();
        EXPECT_LE(names, kListedNameBytes);
        const auto answer = common::json::write(*l);
        // The names' budget plus an allowance of 100 bytes for the other fields of a listed entry
        // bounds the whole answer.
        EXPECT_LT(answer.size(), kListedNameBytes + 100 * kListedEntries);
        EXPECT_TRUE(answer.ends_with(",\"entriesLimited\":true}"));
    }
}

TEST_F(ZipArchives, HostileHeadersStayWithinTheirBytes) {
    // A header whose extra area claims fields longer than itself, and a count far beyond what is there.
    std::string cd(46, '\0');
    // The fixed part of a central directory header is 46 bytes and starts with this signature.
    cd[0] = 'P', cd[1] = 'K', cd[2] = 1, cd[3] = 2;
    cd[28] = 1;  // name length 1
    cd[30] = 8;  // extra length 8
    cd += "n";
    // The field with id 1 claims 65,535 bytes while 4 are left. The length of 8 is given because
    // the literal contains zero bytes and would otherwise end at the first of them.
    cd += std::string("\x01\x00\xff\xff\x00\x00\x00\x00", 8);
    // The announced number of entries is the largest possible. It must not decide how much memory
    // is reserved, which the capacity check below confirms.
    auto parsed = parse_central_directory(cd, UINT64_MAX);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].name, "n");
    EXPECT_LE(parsed->capacity(), kReservedEntries);
    // One byte short of a header gives an empty list, not an error, although three entries were
    // announced.
    EXPECT_TRUE(parse_central_directory(std::string(45, 'P'), 3)->empty());
}

}  // namespace
}  // namespace jorv::core::zippreview
