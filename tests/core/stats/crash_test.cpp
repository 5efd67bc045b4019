// Crash records: redaction, the record's limits, the folder's cap and what a reader accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/stats/crash.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;

namespace {

// The temporary stream is closed at the end of the statement, so the bytes are on disk before a
// reader opens the file. Opening truncates, which lets the loops below reuse one path for case
// after case.
void spit(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Each row pairs a text with its exact redacted form. A path takes its trailing colon with it,
// "password=" keeps its name while the value goes, and both words after "Authorization:" collapse
// into one mark. Project sources are the exception: they stay readable from their top folder on,
// with line and column, so "/work/jorv/core/net/http.cpp:88:3." becomes "core/net/http.cpp:88:3".
TEST(CrashRedact, PersonalDataLeavesMessagesOurSourcesStay) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    const Case cases[] = {
        {"cannot open /home/alice/Videos/film.mkv: gone", "cannot open <path> gone"},
        {"cannot open C:\\Users\\alice\\film.mkv", "cannot open <path>"},
        {"fetch https://user:pw@example.com/a?b=c failed", "fetch <url> failed"},
        {"host cdn.example.org refused", "host <url> refused"},
        {"mail alice@example.com now", "mail <email> now"},
        {"peer 192.168.1.20 gone", "peer <ip> gone"},
        {"login password=hunter2 refused", "login password=<secret> refused"},
        {"Authorization: Bearer abc.def", "Authorization: <secret>"},
        {"check failed at core/manager/runs.cpp:120:7", "check failed at core/manager/runs.cpp:120:7"},
        {"at /work/jorv/core/net/http.cpp:88:3.", "at core/net/http.cpp:88:3"},
        {"at /home/alice/x.cpp:1", "at <path>"},
        {"line\nbreak   and\ttabs", "line break and tabs"},
    };
    for (const auto& c : cases) EXPECT_EQ(crash::redact(c.text), c.redacted) << c.text;
}

// A path that contains a project folder such as core or app is cut to start there, with
// backslashes turned into slashes and a leading "../" dropped. Other paths keep their last three
// parts, as in "12/bits/stl_vector.h", but one under a home folder keeps the file name alone,
// behind "<path>".
TEST(CrashRedact, SourcePathsAreShortened) {
    EXPECT_EQ(crash::normalize_file("/work/wt/x/core/stats/crash.cpp"), "core/stats/crash.cpp");
    EXPECT_EQ(crash::normalize_file("/build/app/main.cpp"), "app/main.cpp");
    EXPECT_EQ(crash::normalize_file("/usr/include/c++/12/bits/stl_vector.h"), "12/bits/stl_vector.h");
    EXPECT_EQ(crash::normalize_file("/home/alice/thing.cpp"), "<path>/thing.cpp");
    EXPECT_EQ(crash::normalize_file("core\\net\\http.cpp"), "core/net/http.cpp");
    EXPECT_EQ(crash::normalize_file("../app/main.cpp"), "app/main.cpp");
}

TEST(CrashRecord, TextsAreCutToTheirLengths) {
    // 301 characters is one more than a recorded message may have, so this is the shortest text
    // that must be cut.
    std::string message(301, 'm');
    crash::SourceLocation where{"/x/core/" + std::string(250, 'f') + ".cpp", 12, 3};
    auto p = crash::crash_from_panic(message, where, std::string("worker"), "2.0.0", 1'780'000'000);
    // The ellipsis counts towards the limit: 299 letters and one mark make 300 characters. The
    // limit is in characters and not bytes, since the mark takes three bytes in UTF-8.
    EXPECT_EQ(p.crash.message, std::string(299, 'm') + "\u2026");
    // A location loses its beginning instead of its end, because the file's ending and the line
    // and column are what finds the place. Here "core/", 250 letters and ".cpp:12:3" make 264
    // characters.
    ASSERT_TRUE(p.crash.location.starts_with("\u2026"));
    EXPECT_TRUE(p.crash.location.ends_with(".cpp:12:3"));
    // Cutting to 200 again must change nothing, which holds only if the location already fits in
    // 200 characters.
    EXPECT_EQ(crash::cut_chars(p.crash.location, 200, false), p.crash.location);
    EXPECT_EQ(p.crash.thread, "worker");
    // A missing location or thread gets a placeholder word, never an empty text; the reader
    // refuses a record whose thread is empty.
    auto bare = crash::crash_from_panic("x", std::nullopt, std::nullopt, "2.0.0", 5);
    EXPECT_EQ(bare.crash.location, "unknown");
    EXPECT_EQ(bare.crash.thread, "unnamed");
}

// The spaces matter: redaction working word by word takes "/home/alice/Videos/My" for the path and
// leaves "Holiday" standing.
const std::filesystem::path kHoliday = "/home/alice/Videos/My Holiday 2024.mkv";
constexpr const char* kLeftOut = "message left out: it named a file, an address or a secret";

// E is taken by value and the exception pointer holds an object of exactly that type, so pass the
// concrete type; a derived exception passed through a base reference would be sliced and recorded
// under the wrong name.
template <class E>
std::exception_ptr thrown(E e) {
    return std::make_exception_ptr(std::move(e));
}

// The exception's text may hold the user's names in any form (a path with spaces in brackets, a quoted
// name); the record is made of its type and, for a system error, its code's text.
TEST(CrashRecord, AnExceptionIsRecordedByItsTypeNeverByItsText) {
    // The generic category supplies the system's wording for the code, so the expected text does
    // not depend on what the exception itself says.
    const auto gone = std::make_error_code(std::errc::no_such_file_or_directory);
    struct Case {
        std::exception_ptr failure;
        const char* message;
    };
    // The expected names are those of libstdc++, hence the "__cxx11" part. An exception that
    // carries an error code adds the code's text after its type, the others give the type alone,
    // even a plain int. A null pointer stands for terminate being called with nothing thrown.
    const Case cases[] = {
        {thrown(std::filesystem::filesystem_error("cannot open", kHoliday, gone)),
         "std::filesystem::__cxx11::filesystem_error: No such file or directory"},
        {thrown(std::filesystem::filesystem_error("cannot rename", kHoliday,
                                                  "/home/alice/Tax Return 2024.pdf",
                                                  std::make_error_code(std::errc::permission_denied))),
         "std::filesystem::__cxx11::filesystem_error: Permission denied"},
        {thrown(std::runtime_error("bad name \"Tax Return 2024.pdf\"")), "std::runtime_error"},
        {thrown(std::system_error(gone, "opening /home/alice/notes")),
         "std::system_error: No such file or directory"},
        {thrown(std::invalid_argument("Tax Return")), "std::invalid_argument"},
        {thrown(42), "int"},
        {nullptr, "terminate called without an exception"},
    };
    for (const auto& c : cases) {
        auto message = crash::exception_message(c.failure);
        EXPECT_EQ(message, c.message);
        // The message made from the exception goes through the panic path as well, whose own
        // filter must not mistake "::" or the system's wording for something of the user's.
        auto record = crash::crash_from_panic(message, std::nullopt, std::string("main"), "2.0.0", 5);
        EXPECT_EQ(record.crash.message, c.message);
    }
}

TEST(CrashRecord, AMessageThatNamedTheUsersThingsIsLeftOutWhenWrittenAndWhenRead) {
    struct Case {
        std::string message;
        std::string recorded;
    };
    // One find condemns the whole message, not just the word that was found. Shortening a project
    // source path or collapsing whitespace also alters the text, yet does not count as a find.
    const Case cases[] = {
        // What std::filesystem_error and a quoting message say; redaction alone would keep "Holiday" and
        // "Tax Return".
        {"filesystem error: cannot open: No such file or directory [" + kHoliday.string() + "]", kLeftOut},
        {"bad name \"Tax Return 2024.pdf\"", kLeftOut},
        {"fetch https://example.com/a failed", kLeftOut},
        {"peer 10.1.2.3 gone", kLeftOut},
        {"a check failed at core/manager/runs.cpp:120:7", "a check failed at core/manager/runs.cpp:120:7"},
        {"a check failed at /work/jorv/core/net/http.cpp:88:3", "a check failed at core/net/http.cpp:88:3"},
        {"line\nbreak   and\ttabs", "line break and tabs"},
        {"fatal signal SIGSEGV", "fatal signal SIGSEGV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(crash::crash_from_panic(c.message, std::nullopt, std::nullopt, "2.0.0", 5).crash.message,
                  c.recorded);
        // What gets recorded must itself pass the text check, and that includes the replacement
        // sentence.
        EXPECT_EQ(crash::is_safe_text(c.recorded), true);
    }
    // A thread name is held to the same rule, but falls back to the word used for a thread without
    // a name.
    EXPECT_EQ(
        crash::crash_from_panic("x", std::nullopt, std::string("alice@example.com"), "2.0.0", 5).crash.thread,
        "unnamed");

    // Records an older version wrote with what redaction left of a name are not sent.
    jorv::tests::Sandbox dir;
    struct Stored {
        std::string message;
        std::string thread;
        bool accepted;
    };
    // The tripled backslashes leave an escaped quote in the JSON, so that row is refused for its
    // text and not for broken syntax. The last two rows show that the surrounding record is
    // acceptable.
    const Stored stored[] = {
        {"filesystem error: cannot open: No such file or directory [<path> Holiday <url>]", "main", false},
        {"bad name \\\"Tax Return <url>\\\"", "main", false},
        {"cannot open /home/alice/film.mkv", "main", false},
        {"std::runtime_error", "<path>", false},
        {"std::runtime_error", "main", true},
        {"fatal signal SIGSEGV", "unnamed", true},
    };
    for (const auto& c : stored) {
        SCOPED_TRACE(c.message + " / " + c.thread);
        // The record is put together by hand because crash_from_panic would replace the very texts
        // that the reader has to refuse.
        spit(dir.path() / "one.json", R"({"app":"2.0.0","crash":{"kind":"panic","message":")" + c.message +
                                          R"(","location":"unknown","thread":")" + c.thread +
                                          R"(","at":1}})");
        EXPECT_EQ(crash::read_pending(dir.path() / "one.json").has_value(), c.accepted);
    }
}

TEST(CrashRecord, TheFolderHoldsTwentyAndTheReaderChecksEachRecord) {
    jorv::tests::Sandbox dir;
    auto crashes = dir.path() / "crashes";
    auto record = crash::crash_from_panic("boom", std::nullopt, std::string("main"), "2.0.0", 1'780'000'000);
    // The same record is written again and again, so equal content and an equal time must still
    // end up in separate files.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(crash::write_pending(crashes, record));
    // An unfinished temporary file is neither listed nor counted: with it in the folder, the
    // twentieth record still fits.
    spit(crashes / "9-leftover.json.tmp", "{");
    EXPECT_EQ(crash::pending(crashes).size(), 19u);
    EXPECT_TRUE(crash::write_pending(crashes, record));
    // A full folder refuses the new record and reports false; the count stays at twenty.
    EXPECT_FALSE(crash::write_pending(crashes, record));
    auto files = crash::pending(crashes);
    ASSERT_EQ(files.size(), 20u);
    // All twenty records are equal, so the check does not depend on the order of the listing.
    EXPECT_EQ(crash::read_pending(files[0]), record);

    struct Case {
        std::string json;
        bool accepted;
    };
    // The values are pasted in without escaping, so a row may use only text that needs none in
    // JSON.
    auto with = [](std::string app, std::string kind, std::string message, std::string thread, long at) {
        return R"({"app":")" + app + R"(","crash":{"kind":")" + kind + R"(","message":")" + message +
               R"(","location":"unknown","thread":")" + thread + R"(","at":)" + std::to_string(at) + "}}";
    };
    // Most refused rows spoil a single value of the first row, so the refusal points at that
    // value: an unknown kind, an empty thread, a message of 301 characters, a version of four
    // parts or in words, a time of zero. Whitespace after the record is allowed, any other
    // trailing text is not.
    const Case cases[] = {
        {with("2.0.0", "panic", "m", "t", 1), true},
        {with("2.0", "panic", "m", "t", 1) + " \n", true},
        {with("2.0.0", "oops", "m", "t", 1), false},
        {with("2.0.0", "panic", "m", "", 1), false},
        {with("2.0.0", "panic", std::string(301, 'm'), "t", 1), false},
        {with("1.2.3.4", "panic", "m", "t", 1), false},
        {with("two", "panic", "m", "t", 1), false},
        {with("2.0.0", "panic", "m", "t", 0), false},
        {R"({"app":"2.0.0"})", false},
        {with("2.0.0", "panic", "m", "t", 1) + "x", false},
    };
    for (const auto& c : cases) {
        spit(dir.path() / "one.json", c.json);
        EXPECT_EQ(crash::read_pending(dir.path() / "one.json").has_value(), c.accepted) << c.json;
    }
    // Clearing removes the folder itself, and listing a folder that does not exist gives an empty
    // list instead of an error.
    crash::clear(crashes);
    EXPECT_FALSE(std::filesystem::exists(crashes));
    EXPECT_TRUE(crash::pending(crashes).empty());
}

}  // namespace
