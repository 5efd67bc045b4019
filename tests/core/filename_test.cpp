/*
 * Runs the naming of downloads from end to end: a name is taken from a response header or an
 * address, cleaned, given an extension if it needs one, and then made unique in a folder. Most
 * tests are tables of input and expected output, with the input printed on failure. The tests of
 * unique names work in a real sandbox folder and combine three sources of taken paths: the disk, a
 * fake list of downloads and reservations held in memory. The threaded test joins the last two,
 * since a path must stay claimed while it passes from a reservation to the list.
 */
#include "core/filename.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <barrier>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/sandbox.hpp"

using namespace jorv::core;
namespace fs = std::filesystem;

namespace {

// The sandbox, with one-byte files made in it by name.
class Sandbox : public jorv::tests::Sandbox {
  public:
    // One byte is enough, because the naming code is tested on whether a path is there, not on its
    // content.
    void touch(const std::string& name) const { write(name, "x"); }
};

// The download manager's side: downloads with their paths and whether they are completed.
struct FakeDownloads : util::PathClaims {
    // A completed entry claims nothing here; its file on disk, if still there, keeps the name
    // taken.
    struct Entry {
        std::uint64_t id;
        fs::path path;
        bool completed;
    };
    std::vector<Entry> entries;
    mutable std::mutex mu;

    // The caller's own entry is skipped before anything else, so a download can keep the path it
    // already has. Without an own id each unfinished entry counts. The lock is needed because the
    // threaded test reads this list while other threads add to it.
    bool path_taken_by_other(std::optional<std::uint64_t> own, const fs::path& path) const override {
        std::lock_guard lock(mu);
        for (const auto& e : entries) {
            if (own && e.id == *own) continue;
            if (!e.completed && util::same_path(e.path, path)) return true;
        }
        return false;
    }
    void add(std::uint64_t id, fs::path path, bool completed = false) {
        std::lock_guard lock(mu);
        entries.push_back({id, std::move(path), completed});
    }
};

// An empty list, so that the disk and the reservations alone decide. The mutable mutex is what
// lets a const object still lock.
const FakeDownloads kNoDownloads;

// Counts copies, not bytes: 66 copies of the three-byte euro sign make 198 bytes.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// Each forbidden or control character becomes one underscore, so the seven between x and y give
// seven. White space and dots are trimmed at both ends, Unicode spaces included, and a name with
// nothing left becomes "download". Device names are matched without regard to case on the part
// before the first dot, ignoring a space at its end: "Con .log.gz" gets the underscore, while
// "console.txt" is a different word and stays.
TEST(SanitizeFileName, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a:b?c\td.txt", "a_b_c_d.txt"}, {"x\"*/<>|\\y\x7f\x01", "x_______y__"},
        {" . .. . ", "download"},        {"", "download"},
        {"...hidden", "hidden"},         {"report. ", "report"},
        {"\u3000name\u00A0", "name"},    {"..  x", "  x"},  // leading dots go, the spaces they exposed stay
        {"con.txt", "_con.txt"},         {"Con .log.gz", "_Con .log.gz"},
        {"lpt\u00B9", "_lpt\u00B9"},     {"COM0", "_COM0"},
        {"conout$.x", "_conout$.x"},     {"console.txt", "console.txt"},
        {"con_1.txt", "con_1.txt"},      {"bad\xFFutf8", "bad\uFFFDutf8"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, LengthLimitKeepsShortExtensionsAndWholeCharacters) {
    // 246 bytes of stem and ".PDF": the stem is cut to 196 and the extension lower-cased.
    std::string long_pdf = repeat("a", 246) + ".PDF";
    // The limit is 200 bytes, and the extension with its dot takes 4 of them, leaving 196.
    EXPECT_EQ(util::sanitize_file_name(long_pdf), repeat("a", 196) + ".pdf");

    // A 13-byte extension is not kept: the whole name is cut.
    std::string long_ext = repeat("b", 236) + "." + repeat("e", 13);
    // The dot stands at byte 236, past the cut, so nothing of the extension survives.
    EXPECT_EQ(util::sanitize_file_name(long_ext), repeat("b", 200));

    // Three-byte characters: 66 of them are 198 bytes; 67 would be 201.
    std::string wide = repeat("€", 100);
    EXPECT_EQ(util::sanitize_file_name(wide), repeat("€", 66));
    std::string wide_ext = repeat("€", 100) + ".zip";
    // The stem may use 196 bytes: 65 characters are 195, and a 66th would make 198. The result is
    // 199 bytes, since a character is never split to fill the last one.
    EXPECT_EQ(util::sanitize_file_name(wide_ext), repeat("€", 65) + ".zip");

    // Exactly at the limit nothing is cut.
    EXPECT_EQ(util::sanitize_file_name(repeat("c", 200)).size(), 200u);
}

// Only the last path component counts, and in it only a dot that has text on both sides, so a
// folder "a.b" or a leading dot gives no extension. Lower-casing touches ASCII letters alone:
// "ÄBC" becomes "Äbc".
TEST(ExtOf, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"archive.log.gz", "gz"}, {"Photo.JPG", "jpg"},          {".profile", ""}, {"name.", ""},
        {"README", ""},           {"C:\\docs\\file.txt", "txt"}, {"/a.b/c", ""},   {"dir.d/Ünï.ÄBC", "Äbc"},
        {"a.b/.x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(util::ext_of(c.in), c.out) << c.in;
}

// The last segment is split off first, then percent-decoded, then cleaned. That order makes
// "a%2Fb.txt" one name, "a_b.txt", instead of a folder and a file. An empty or blank segment falls
// back to the host in lower case, but "..." is not blank and cleans to "download". Text that gives
// no host, such as a mailto address, ends at "download" too.
TEST(FileNameFromUrl, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"https://example.com/files/My%20Report.pdf", "My Report.pdf"},
        {"https://example.com/files/My%20Report.pdf?x=1#frag", "My Report.pdf"},
        {"https://Example.COM/dir/", "example.com"},
        {"https://example.com", "example.com"},
        {"https://example.com/...", "download"},
        {"https://example.com/a/%20%20", "example.com"},
        {"https://example.com/%E2%82%AC.txt", "€.txt"},
        {"https://example.com/%FF.bin", "\uFFFD.bin"},
        {"https://example.com/a%2Fb.txt", "a_b.txt"},
        {"https://example.com/x/../etc/passwd", "passwd"},
        {"https://example.com/con", "_con"},
        {"not a url", "download"},
        {"", "download"},
        {"mailto:someone@example.com", "download"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::file_name_from_url(c.in), c.out) << c.in;
}

// The comparison is on the text of the paths and ignores doubled slashes, inner single dots and a
// slash at the end.
TEST(SamePath, ComparesComponents) {
    EXPECT_TRUE(util::same_path("/d//a/./b.zip", "/d/a/b.zip"));
    EXPECT_TRUE(util::same_path("/d/a/", "/d/a"));
    EXPECT_TRUE(util::same_path("./a", "./a"));
    // A dot at the very start is kept as a component, so these two differ.
    EXPECT_FALSE(util::same_path("./a", "a"));
    // Parent steps are not folded: if x were a symbolic link, x/.. could be some other folder.
    EXPECT_FALSE(util::same_path("/d/x/../a", "/d/a"));
    EXPECT_FALSE(util::same_path("/d/A", "/d/a"));
}

// The suffix goes after the whole name, extension included, so a.iso and a.zip in one folder get
// different part files.
TEST(PartPath, AppendsTheSuffix) {
    EXPECT_EQ(util::part_path("/d/a.iso"), fs::path("/d/a.iso.jorvpart"));
    EXPECT_EQ(util::part_path("/d/noext"), fs::path("/d/noext.jorvpart"));
}

// Files pile up in the sandbox from step to step, so each expectation depends on those before it.
TEST(UniquePath, NumbersTakenNamesInARealFolder) {
    Sandbox dir;
    const auto& d = dir.path();
    EXPECT_EQ(util::unique_path(d, "report.pdf", kNoDownloads, std::nullopt), d / "report.pdf");

    dir.touch("report.pdf");
    EXPECT_EQ(util::unique_path(d, "report.pdf", kNoDownloads, std::nullopt), d / "report (1).pdf");
    dir.touch("report (1).pdf");
    dir.touch("report (2).pdf.jorvpart");  // a part file takes its name as well
    // Number 1 is taken by a file and number 2 by a part file alone, which makes 3 the first free
    // one.
    EXPECT_EQ(util::unique_path(d, "report.pdf", kNoDownloads, std::nullopt), d / "report (3).pdf");

    dir.touch("Photo.JPG");
    // The numbered name is put together from stem and extension, and the extension comes out in
    // lower case.
    EXPECT_EQ(util::unique_path(d, "Photo.JPG", kNoDownloads, std::nullopt), d / "Photo (1).jpg");
    dir.touch("README.jorvpart");
    EXPECT_EQ(util::unique_path(d, "README", kNoDownloads, std::nullopt), d / "README (1)");

    // A folder of that name is taken too; so is a dangling symbolic link.
    fs::create_directory(d / "sub");
    EXPECT_EQ(util::unique_path(d, "sub", kNoDownloads, std::nullopt), d / "sub (1)");
    fs::create_symlink(d / "missing", d / "link.txt");
    // A check that follows links would report this one as absent and hand out its name.
    EXPECT_EQ(util::unique_path(d, "link.txt", kNoDownloads, std::nullopt), d / "link (1).txt");
}

// Nothing is written to the folder here, so the list of downloads alone decides each result.
TEST(UniquePath, OtherDownloadsTakeTheirPaths) {
    Sandbox dir;
    const auto& d = dir.path();
    FakeDownloads downloads;
    downloads.add(1, d / "a.zip");                      // running: taken
    downloads.add(2, d / "b.zip", /*completed=*/true);  // completed with no file: free
    downloads.add(3, d / "." / "c.zip");                // compared component by component

    EXPECT_EQ(util::unique_path(d, "a.zip", downloads, std::nullopt), d / "a (1).zip");
    EXPECT_EQ(util::unique_path(d, "a.zip", downloads, 1), d / "a.zip");  // its own path
    // Id 9 matches no entry, so it exempts nothing and the running download still blocks the name.
    EXPECT_EQ(util::unique_path(d, "a.zip", downloads, 9), d / "a (1).zip");
    EXPECT_EQ(util::unique_path(d, "b.zip", downloads, std::nullopt), d / "b.zip");
    // The empty component leaves a slash at the end of the folder, and the entry was recorded with
    // an extra dot. Comparing plain strings would miss that both mean the same c.zip.
    EXPECT_EQ(util::unique_path(d / "", "c.zip", downloads, std::nullopt), d / "c (1).zip");
}

// Every candidate is refused, so the search through numbers has to give up at some point and turn
// to a random name.
TEST(UniquePath, RandomPrefixWhenAllNumbersAreTaken) {
    struct AllTaken : util::PathClaims {
        bool path_taken_by_other(std::optional<std::uint64_t>, const fs::path&) const override {
            return true;
        }
    } all;
    Sandbox dir;
    fs::path p = util::unique_path(dir.path(), "x.bin", all, std::nullopt);
    EXPECT_EQ(p.parent_path(), dir.path());
    std::string name = p.filename().string();
    // Eight digits, a dash and the five characters of "x.bin" make 14. This is an assertion that
    // stops the test, because the substr below would throw on a name shorter than eight.
    ASSERT_EQ(name.size(), 8 + 1 + 5u);
    // The first character that is not a lower-case hex digit is the dash at index 8, which proves
    // the eight before it are.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 8u);
    EXPECT_EQ(name.substr(8), "-x.bin");
}

TEST(NameReservations, ConcurrentNamingNeverSharesAPath) {
    Sandbox dir;
    FakeDownloads downloads;
    util::NameReservations reservations;
    constexpr int kThreads = 16;
    // Holds all threads until the last one arrives, so that their claims really overlap.
    std::barrier start(kThreads);
    // Sized beforehand: each thread writes its own slot, so the vector needs no lock.
    std::vector<fs::path> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The counter is captured by value, since the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Ids differ between threads, so no thread is let past another's claim as if it were
            // its own.
            auto id = static_cast<std::uint64_t>(100 + t);
            auto r = reservations.claim_unique(dir.path(), "same.iso", downloads, id);
            got[t] = r.path();
            std::this_thread::yield();
            // The manager records the name, then lets the reservation go.
            downloads.add(id, r.path());
        });
    }
    for (auto& th : threads) th.join();
    // A path given out twice would collapse into one element and make the set smaller than 16.
    std::set<fs::path> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
    EXPECT_TRUE(distinct.count(dir.path() / "same.iso"));
    // With 16 threads the names run from the plain one to number 15, so a higher number would mean
    // some were skipped.
    EXPECT_TRUE(distinct.count(dir.path() / ("same (" + std::to_string(kThreads - 1) + ").iso")));
}

TEST(NameReservations, HeldUntilReleasedAndOwnReservationIsNoObstacle) {
    Sandbox dir;
    util::NameReservations reservations;
    auto first = reservations.claim_unique(dir.path(), "f.txt", kNoDownloads, 1);
    EXPECT_EQ(first.path(), dir.path() / "f.txt");
    // This reservation is a temporary and ends with the statement, which is why "f (1).txt" is on
    // offer again further down.
    EXPECT_EQ(reservations.claim_unique(dir.path(), "f.txt", kNoDownloads, std::nullopt).path(),
              dir.path() / "f (1).txt");
    // Id 1 already holds f.txt and gets it again. The end of this second reservation does not free
    // the first, as the next claim by id 2 shows.
    EXPECT_EQ(reservations.claim_unique(dir.path(), "f.txt", kNoDownloads, 1).path(), dir.path() / "f.txt");
    // The hold moves along with the object; the emptied one must not let it go.
    util::NameReservations::Reservation moved = std::move(first);
    EXPECT_EQ(reservations.claim_unique(dir.path(), "f.txt", kNoDownloads, 2).path(),
              dir.path() / "f (1).txt");
    // Gives the name back before the object is destroyed, so id 2 can have it at once.
    moved.release();
    EXPECT_EQ(reservations.claim_unique(dir.path(), "f.txt", kNoDownloads, 2).path(), dir.path() / "f.txt");
}

// The header value is decoded first and cleaned last, so an escaped quote in "q\"uote.txt" ends as
// an underscore. The repair of UTF-8 read as ISO 8859-1 needs each character to fit in one byte
// and the bytes to form valid UTF-8: C3 A9 becomes é, while a name that also holds the euro sign
// stays as it is. In the raw header a lone E9 makes the whole text ISO 8859-1, and it blocks that
// repair as well.
TEST(ContentDisposition, Cases) {
    struct Case {
        std::string header;
        // No value means the header names nothing, as with "dir/", whose last component is empty.
        // That differs from "...", which is a name and cleans to "download".
        std::optional<std::string> name;
    } cases[] = {
        {"attachment; filename=\"a;b.txt\"", "a;b.txt"},
        {"attachment; filename=plain.zip", "plain.zip"},
        {"attachment; FILENAME = \"sp ace.txt\" ", "sp ace.txt"},
        {"attachment; filename=\"q\\\"uote.txt\"", "q_uote.txt"},
        {"inline", std::nullopt},
        {"attachment; name=x.txt", std::nullopt},
        // The extended value wins in either order.
        {"attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf; filename=rates.pdf", "€ rates.pdf"},
        {"attachment; filename=rates.pdf; filename*=UTF-8''%E2%82%AC%20rates.pdf", "€ rates.pdf"},
        {"attachment; filename*=\"utf-8'en'%C3%A9t%C3%A9.txt\"", "été.txt"},
        {"attachment; filename*=iso-8859-1''caf%E9.txt", "café.txt"},
        {"attachment; filename*=UTF-8''bad%FF%zz.txt", "bad\uFFFD%zz.txt"},
        {"attachment; filename*=unknown-cs''na%C3%AFve.txt", "naïve.txt"},
        // Without apostrophes it gives nothing and hides an earlier extended value, not a plain one.
        {"attachment; filename*=UTF-8''first.txt; filename*=noquotes.txt", std::nullopt},
        {"attachment; filename*=noquotes.txt; filename=plain.txt", "plain.txt"},
        // An empty extended value means no name at all.
        {"attachment; filename=plain.txt; filename*=UTF-8''", std::nullopt},
        // Encoded words: white space between two words is dropped.
        {"attachment; filename=\"=?UTF-8?B?SGVsbG8g?= =?UTF-8?B?V29ybGQudHh0?=\"", "Hello World.txt"},
        {"attachment; filename=\"=?iso-8859-1?Q?caf=E9_cr=E8me.txt?=\"", "café crème.txt"},
        {"attachment; filename=\"x-=?utf-8?q?a=3Db?=-y.txt\"", "x-a=b-y.txt"},
        // A word that does not decode leaves the raw value, which is then cleaned.
        {"attachment; filename=\"=?UTF-8?B?SGVsbG8?=\"", "=_UTF-8_B_SGVsbG8_="},
        {"attachment; filename=\"=?UTF-8?Q?a=ZZ?=\"", "=_UTF-8_Q_a=ZZ_="},
        // Percent-encoded UTF-8 in a plain value, and UTF-8 that travelled as ISO 8859-1.
        {"attachment; filename=%E2%82%AC.txt", "€.txt"},
        {"attachment; filename=100%25%FF.txt", "100%25%FF.txt"},
        {"attachment; filename=\"\u00C3\u00A9t\u00C3\u00A9.txt\"", "été.txt"},
        {"attachment; filename=\"\u00C3\u00A9\u20AC.txt\"", "\u00C3\u00A9\u20AC.txt"},
        {"attachment; filename=\"caf\u00E9.txt\"", "café.txt"},
        // Raw header bytes that are not UTF-8 are read as ISO 8859-1 first.
        {"attachment; filename=\"\xC3\xA9t\xE9.txt\"", "\u00C3\u00A9t\u00E9.txt"},
        // Only the last component is kept.
        {"attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"attachment; filename=\"C:\\\\Users\\\\me\\\\x.pdf\"", "x.pdf"},
        {"attachment; filename=\"dir/\"", std::nullopt},
        {"attachment; filename=\"  \"", std::nullopt},
        {"attachment; filename=\"...\"", "download"},
    };
    for (const auto& c : cases) EXPECT_EQ(filename::from_content_disposition(c.header), c.name) << c.header;
}

TEST(Unquote, Cases) {
    EXPECT_EQ(filename::unquote("  \"a\\\"b\"  "), "a\"b");
    // The last quote is taken as the closing one, and the backslash then left with nothing after
    // it is dropped.
    EXPECT_EQ(filename::unquote("\"ends with \\\""), "ends with ");
    EXPECT_EQ(filename::unquote("\"\""), "");
    // A single mark cannot both open and close a string, so it stays.
    EXPECT_EQ(filename::unquote("\""), "\"");
    // Outside quotes a backslash is an ordinary character.
    EXPECT_EQ(filename::unquote(" bare\\x "), "bare\\x");
}

TEST(DecodeCharset, LabelsAndMarks) {
    EXPECT_EQ(filename::decode_charset("caf\xE9", "iso-8859-1"), "café");
    // A lone E9 is not valid UTF-8, so it turns into the replacement character.
    EXPECT_EQ(filename::decode_charset("caf\xE9", ""), "caf\uFFFD");
    // With a UTF-8 label the byte order mark stays in the text. The literals are split because a
    // hex escape would otherwise swallow the letter a as one more digit.
    EXPECT_EQ(filename::decode_charset("\xEF\xBB\xBF"
                                       "a",
                                       "utf-8"),
              "\uFEFF"
              "a");
    // The mark outranks the label: the bytes are read as UTF-8, and this time the mark is removed.
    EXPECT_EQ(filename::decode_charset("\xEF\xBB\xBF"
                                       "a",
                                       "windows-1252"),
              "a");
    // FF FE announces little-endian UTF-16, in which 62 00 is the letter b. The length is given
    // because the text holds a zero byte.
    EXPECT_EQ(filename::decode_charset(std::string("\xFF\xFE"
                                                   "b\0",
                                                   4),
                                       "latin1"),
              "b");
}

// Parameters, outer spaces and letter case do not matter. The general binary type says nothing
// about the kind of file, so it yields no extension.
TEST(ExtForMime, Cases) {
    EXPECT_EQ(filename::ext_for_mime(" Application/PDF ; name=a"), "pdf");
    EXPECT_EQ(filename::ext_for_mime("application/x-mpegURL"), "m3u8");
    EXPECT_EQ(filename::ext_for_mime("audio/x-wav"), "wav");
    EXPECT_EQ(filename::ext_for_mime("application/octet-stream"), std::nullopt);
    EXPECT_EQ(filename::ext_for_mime(""), std::nullopt);
}

// The extension must match as a whole and follow a stem, so "x.phps" and ".php" do not count.
TEST(IsScriptName, Cases) {
    for (auto n : {"get.php", "x.ASPX", "run.action", "a.pl", "b.do", "c.jsp", "d.cgi", "e.asp"})
        EXPECT_TRUE(filename::is_script_name(n)) << n;
    for (auto n : {"php", "x.phps", "a.pdf", ".php"}) EXPECT_FALSE(filename::is_script_name(n)) << n;
}

// A usable header name comes first, then the first address unless it names a script, then the
// second. The media type supplies an extension only where there is none or a script's: "invoice"
// becomes "invoice.pdf" and "get.php" becomes "get.pdf", but "photo.webp" stays although the type
// is image/jpeg.
TEST(Resolve, Cases) {
    struct Case {
        std::optional<std::string> cd;
        std::string first, second;
        std::optional<std::string> mime;
        std::string out;
    } cases[] = {
        {std::nullopt, "https://h/download.php?id=7", "https://h/report.pdf", "application/pdf",
         "report.pdf"},
        {std::nullopt, "https://h/get.php", "https://h/get.php", "application/pdf", "get.pdf"},
        {"attachment; filename=invoice", "https://h/x", "https://h/x", "application/pdf", "invoice.pdf"},
        {"attachment; filename=photo.webp", "https://h/x", "https://h/x", "image/jpeg", "photo.webp"},
        {"attachment; filename=\"  \"", "https://h/a.zip", "https://h/b.zip", std::nullopt, "a.zip"},
        {std::nullopt, "https://h/dl.cgi", "https://h/", std::nullopt, "h"},
        {std::nullopt, "https://h/dl.cgi", "https://h/", "application/zip", "h.zip"},
        {std::nullopt, "https://h/file", "https://h/file", "application/octet-stream", "file"},
        {std::nullopt, "not a url", "also not", "text/plain", "download.txt"},
        {"attachment; filename=page.ASP", "https://h/x", "https://h/x", "text/html", "page.html"},
    };
    for (const auto& c : cases) {
        // The views borrow the strings of the case, which outlive the call.
        std::optional<std::string_view> cd, mime;
        if (c.cd) cd = *c.cd;
        if (c.mime) mime = *c.mime;
        EXPECT_EQ(filename::resolve(cd, c.first, c.second, mime), c.out) << c.first;
    }
}

// These controls are removed, not replaced. With U+202E left in, "invoice", the control and
// "fdp.exe" would be displayed as "invoiceexe.pdf", hiding the real extension. Removal comes
// before the check for an empty name, so a lone control gives "download".
TEST(SanitizeFileName, BidiControlsFromServersAreDropped) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"\u200Ea\u200Fb\u202Ac\u202Bd\u202Ce\u202Df.txt", "abcdef.txt"},
        {"\u2066x\u2067y\u2068z\u2069.pdf", "xyz.pdf"},
        {"\u2065\u206A\u200D\u202F.txt", "\u2065\u206A\u200D\u202F.txt"},  // neighbours stay
        {"\u202E", "download"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::sanitize_file_name(c.in), c.out) << c.in;
}

TEST(PathIsFree, ADanglingLinkIsATakenPath) {
    Sandbox dir;
    FakeDownloads none;
    // A link planted where the file or its part file would go points at a place outside the folder.
    fs::create_symlink(dir.path() / "elsewhere" / "target", dir.path() / "report.pdf");
    fs::create_symlink(dir.path() / "elsewhere" / "other", dir.path() / "notes.txt.jorvpart");
    // The question is about the link itself, not its target, because opening the path for writing
    // would follow it.
    EXPECT_FALSE(util::path_is_free(dir.path() / "report.pdf", none, std::nullopt));
    // Nothing is called notes.txt; the link at its part path is enough to refuse the name.
    EXPECT_FALSE(util::path_is_free(dir.path() / "notes.txt", none, std::nullopt));
    EXPECT_TRUE(util::path_is_free(dir.path() / "fresh.bin", none, std::nullopt));
    EXPECT_EQ(util::unique_path(dir.path(), "report.pdf", none, std::nullopt), dir.path() / "report (1).pdf");
}
