#include "core/platform.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/sandbox.hpp"

using namespace jorv::core;
namespace fs = std::filesystem;

using jorv::tests::read_file;
using jorv::tests::Sandbox;

namespace {

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// NUL-separated words, as the recording scripts write them.
std::vector<std::string> read_words(const fs::path& p) {
    std::vector<std::string> out;
    std::string all = read_file(p);
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            out.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

long long mtime_seconds(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
}

// Puts a folder first on PATH for the life of the object.
class PathPrefix {
  public:
    explicit PathPrefix(const fs::path& dir, bool only = false) {
        const char* old = std::getenv("PATH");
        saved_ = old ? old : "";
        std::string value = only ? dir.string() : dir.string() + ":" + saved_;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathPrefix() { ::setenv("PATH", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

}  // namespace

TEST(FreeSpace, MeasuresTheNearestExistingFolder) {
    Sandbox dir;
    write_file(dir.path() / "file.bin", "x");
    EXPECT_GT(platform::free_space(dir.path()).value_or(0), 0u);
    EXPECT_GT(platform::free_space(dir.path() / "file.bin").value_or(0), 0u);
    EXPECT_GT(platform::free_space(dir.path() / "not" / "yet").value_or(0), 0u);
    // procfs reports no free blocks: a walk that stopped at "/" instead would give a large number.
    EXPECT_EQ(platform::free_space("/proc/self/no/such/thing"), std::optional<std::uint64_t>(0));
    EXPECT_EQ(platform::free_space("/proc/self/status"), std::optional<std::uint64_t>(0));
    // A relative path whose every folder is missing has nothing to measure.
    EXPECT_EQ(platform::free_space("jorv-no-such-folder/a/b"), std::nullopt);
    EXPECT_EQ(platform::free_space(fs::path(std::string("/tmp/a\0b", 8))), std::nullopt);
}

TEST(SplitArgs, Cases) {
    using V = std::vector<std::string>;
    struct Case {
        std::string in;
        V out;
    } cases[] = {
        {"\"/Users/ann/My Files/a.zip\"", {"/Users/ann/My Files/a.zip"}},
        {"   \t ", {}},
        {"", {}},
        {"\"\"", {""}},
        {"a\\ b", {"a\\", "b"}},
        {"x \"y", {"x", "y"}},
        {"x \"", {"x", ""}},
        {"a\"b c\"d", {"ab cd"}},
        {"  one\u00A0two\u3000three\n", {"one", "two", "three"}},
        {"\"in \u00A0side\" out", {"in \u00A0side", "out"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::split_args(c.in), c.out) << c.in;
}

TEST(AntivirusArgv, PathIsAlwaysOneArgument) {
    using V = std::vector<std::string>;
    const fs::path p = "/data/My Files/a \"b\" c.zip";
    const std::string s = p.string();
    struct Case {
        std::string args;
        fs::path file;
        V out;
    } cases[] = {
        {"\"[File]\"", p, {s}},
        {"--scan", p, {"--scan", s}},
        {"", p, {s}},
        {"[File] [File]", p, {s, s}},
        {"--file=[File] -q", p, {"--file=" + s, "-q"}},
        {"\"--in [File]\"", p, {"--in " + s}},
        {"[File]", "-rf x", {"./-rf x"}},
        {"-v", "-rf", {"-v", "./-rf"}},
        {"[File]", "/p/[File].txt", {"/p/[File].txt"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::antivirus_argv(c.args, c.file), c.out) << c.args;
}

TEST(RunAntivirus, RealProgramGetsTheExactArgumentVector) {
    Sandbox dir;
    fs::path log = dir.path() / "argv.log";
    fs::path scanner = dir.path() / "scanner";
    write_script(scanner, "printf '%s\\0' \"$@\" > '" + log.string() + "'\n");
    fs::path file = dir.path() / "-x y 'single' \"double\" $(touch pwned).bin";
    write_file(file, "data");

    ASSERT_TRUE(platform::run_antivirus("  " + scanner.string() + " ", "--scan \"[File]\" --quiet", file));
    EXPECT_EQ(read_words(log), (std::vector<std::string>{"--scan", file.string(), "--quiet"}));
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));

    ASSERT_TRUE(platform::run_antivirus(scanner.string(), "-a -b", file));
    EXPECT_EQ(read_words(log), (std::vector<std::string>{"-a", "-b", file.string()}));

    // A relative path that starts with a dash must not read as an option.
    fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    auto r = platform::run_antivirus(scanner.string(), "\"[File]\"", "-rf victim");
    fs::current_path(cwd);
    ASSERT_TRUE(r);
    EXPECT_EQ(read_words(log), (std::vector<std::string>{"./-rf victim"}));
}

TEST(RunAntivirus, ChildInheritsNoEngineDescriptors) {
    Sandbox dir;
    fs::path log = dir.path() / "fds.log";
    fs::path scanner = dir.path() / "scanner";
    int leaked = ::open((dir.path() / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);
    write_script(scanner, "if [ -e /proc/self/fd/" + std::to_string(leaked) +
                              " ]; then echo leaked; else echo clean; fi > '" + log.string() + "'\n");
    ASSERT_TRUE(platform::run_antivirus(scanner.string(), "", dir.path() / "f"));
    ::close(leaked);
    EXPECT_EQ(read_file(log), "clean\n");
}

TEST(RunAntivirus, FailuresCarryTheirTexts) {
    Sandbox dir;
    fs::path failing = dir.path() / "failing";
    write_script(failing, "exit 3\n");
    fs::path killed = dir.path() / "killed";
    write_script(killed, "kill -9 $$\n");

    auto r = platform::run_antivirus(failing.string(), "", dir.path() / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the antivirus program exited with exit status: 3");

    r = platform::run_antivirus(killed.string(), "", dir.path() / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the antivirus program exited with signal: 9 (SIGKILL)");

    r = platform::run_antivirus((dir.path() / "missing").string(), "", dir.path() / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot start the antivirus program: No such file or directory (os error 2)");
}

TEST(PowerAction, RunsSystemctlWithTheActionsArguments) {
    Sandbox dir;
    fs::path log = dir.path() / "calls.log";
    write_script(dir.path() / "systemctl", "printf '%s\\0' \"$@\" >> '" + log.string() +
                                               "'\nprintf '|\\0' >> '" + log.string() + "'\n");
    PathPrefix fake(dir.path());
    using A = WhenDoneAction;
    struct Case {
        A action;
        bool force;
        std::vector<std::string> args;
    } cases[] = {
        {A::Shutdown, false, {"poweroff"}},   {A::Shutdown, true, {"poweroff", "--ignore-inhibitors"}},
        {A::Sleep, false, {"suspend"}},       {A::Sleep, true, {"suspend"}},
        {A::Hibernate, false, {"hibernate"}},
    };
    for (const auto& c : cases) {
        fs::remove(log);
        ASSERT_TRUE(platform::power_action(c.action, c.force));
        auto words = c.args;
        words.push_back("|");
        EXPECT_EQ(read_words(log), words);
    }
    fs::remove(log);
    for (A a : {A::None, A::Exit}) {
        EXPECT_TRUE(platform::power_action(a, true));
        EXPECT_TRUE(platform::power_action(a, false));
    }
    EXPECT_FALSE(fs::exists(log));
}

TEST(PowerAction, FailuresCarryTheQuotedCommand) {
    Sandbox dir;
    write_script(dir.path() / "systemctl", "exit 1\n");
    {
        PathPrefix fake(dir.path());
        auto r = platform::power_action(WhenDoneAction::Shutdown, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "\"systemctl\" \"poweroff\" \"--ignore-inhibitors\" exited with exit status: 1");
    }
    Sandbox empty;
    PathPrefix only(empty.path(), /*only=*/true);
    auto r = platform::power_action(WhenDoneAction::Sleep, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(QuoteCommand, EscapesEachWord) {
    EXPECT_EQ(
        platform::detail::quote_command(
            {"osascript", "-e", "tell \"x\" to \u00ABevent\u00BB", "a'b\\c\t\r\n\x01"}),
        "\"osascript\" \"-e\" \"tell \\\"x\\\" to \\xc2\\xabevent\\xc2\\xbb\" \"a\\'b\\\\c\\t\\r\\n\\x01\"");
}

TEST(Quarantine, ValueForAKnownTime) {
    EXPECT_EQ(platform::quarantine_value(1700000000, "0123456789abcdef0123456789abcdef"),
              "0081;6553f100;Jorv;0123456789ABCDEF0123456789ABCDEF");
}

TEST(MarkDownloaded, WritesOriginWithoutCredentialsAndReferrer) {
    Sandbox dir;
    fs::path file = dir.path() / "f.bin";
    write_file(file, "x");
    if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
    auto get = [&](const char* name) -> std::optional<std::string> {
        char buf[512];
        ssize_t n = ::getxattr(file.c_str(), name, buf, sizeof buf);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    };

    platform::mark_downloaded(file, "https://ann:secret@example.com/dl/f.bin?x=1", std::nullopt);
    EXPECT_EQ(get("user.xdg.origin.url"), "https://example.com/dl/f.bin?x=1");
    EXPECT_EQ(get("user.xdg.referrer.url"), std::nullopt);

    platform::mark_downloaded(file, "ftp://bob@files.example.org/a", "https://ref.example/page?q");
    EXPECT_EQ(get("user.xdg.origin.url"), "ftp://files.example.org/a");
    EXPECT_EQ(get("user.xdg.referrer.url"), "https://ref.example/page?q");

    // Missing files and unparsable addresses are skipped without a word.
    platform::mark_downloaded(dir.path() / "missing", "https://example.com/", std::nullopt);
    platform::mark_downloaded(file, "not an address", std::nullopt);
    EXPECT_EQ(get("user.xdg.origin.url"), "ftp://files.example.org/a");
}

TEST(MoveFile, WithinOneVolumeRenamesAndMakesFolders) {
    Sandbox dir;
    fs::path src = dir.path() / "a.iso.jorvpart";
    fs::path dst = dir.path() / "new" / "deeper" / "a.iso";
    write_file(src, "payload");
    ASSERT_TRUE(platform::move_file(src, dst));
    EXPECT_EQ(read_file(dst), "payload");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(dst.string() + ".jorvcopy"));

    // An existing destination is replaced.
    write_file(src, "second");
    ASSERT_TRUE(platform::move_file(src, dst));
    EXPECT_EQ(read_file(dst), "second");
}

TEST(MoveFile, AcrossVolumesCopiesThroughATemporaryName) {
    Sandbox shm("/dev/shm");
    Sandbox work(fs::temp_directory_path());
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(work.path().c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev) << "the test needs two file systems";

    fs::path src = shm.path() / "big.bin";
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
    write_file(src, payload);
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    platform::set_mtime(src, "Wed, 21 Oct 2015 07:28:00 GMT");

    fs::path dst = work.path() / "in" / "big.bin";
    fs::create_directories(dst.parent_path());
    write_file(dst, "old contents");  // replaced, not kept
    ASSERT_TRUE(platform::move_file(src, dst));
    EXPECT_EQ(read_file(dst), payload);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(dst.string() + ".jorvcopy"));
    EXPECT_EQ(fs::status(dst).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(mtime_seconds(dst), 1445412480);
}

TEST(MoveFile, RetriesFiveTimesWithGrowingWaitsThenFails) {
    Sandbox dir;
    fs::path src = dir.path() / "f";
    write_file(src, "x");
    fs::path dst = dir.path() / "busy";
    fs::create_directories(dst / "inside");  // renaming a file over a folder fails every time
    std::vector<long> waits;
    auto r = platform::detail::move_file_with(
        src, dst, [&](std::chrono::milliseconds d) { waits.push_back(d.count()); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Is a directory (os error 21)");
    EXPECT_EQ(waits, (std::vector<long>{200, 400, 600, 800, 1000}));
    EXPECT_EQ(read_file(src), "x");

    // A destination folder that cannot be made is reported before anything moves.
    write_file(dir.path() / "plain", "");
    r = platform::move_file(src, dir.path() / "plain" / "sub" / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Not a directory (os error 20)");
    EXPECT_EQ(read_file(src), "x");
}

// Unasked, what is at the destination stays as it was, whichever way the file system lets a rename refuse
// to replace; the source stays too, and no copy is left behind.
TEST(PlaceFile, NeverReplacesUnasked) {
    Sandbox shm("/dev/shm");
    Sandbox dir;
    using Rename = int (*)(const fs::path&, const fs::path&);
    struct Case {
        const char* what;
        bool folder;
        Rename rename;  // none: place_file itself, within a volume and across
    };
    const Case cases[] = {
        {"a file", false, nullptr},
        {"a file by rename", false, platform::rename_no_replace},
        {"a file by link", false, platform::detail::link_no_replace},
        {"a file by placeholder", false, platform::detail::claim_then_rename},
        {"a folder by rename", true, platform::rename_no_replace},
        {"a folder by placeholder", true, platform::detail::claim_then_rename},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& from_dir : {dir.path(), shm.path()}) {
            if (c.rename && from_dir == shm.path()) continue;
            auto src = from_dir / ("src-" + std::to_string(++n));
            auto dst = dir.path() / ("dst-" + std::to_string(n));
            if (c.folder) {
                fs::create_directories(src);
                write_file(src / "inside", "payload");
                fs::create_directories(dst);  // an empty folder is someone's too
            } else {
                write_file(src, "payload");
                write_file(dst, "the user's own");
            }
            int err = 0;
            if (c.rename) {
                err = c.rename(src, dst);
            } else {
                auto placed = platform::place_file(src, dst, platform::Replace::No);
                ASSERT_FALSE(placed);
                EXPECT_EQ(placed.error().text, "File exists (os error 17)");
                err = EEXIST;
            }
            EXPECT_EQ(err, EEXIST);
            EXPECT_EQ(read_file(c.folder ? src / "inside" : src), "payload");
            if (c.folder)
                EXPECT_TRUE(fs::is_empty(dst));
            else
                EXPECT_EQ(read_file(dst), "the user's own");
            EXPECT_FALSE(fs::exists(dst.string() + ".jorvcopy"));

            // A free destination is taken, and asked, a file is replaced.
            fs::remove_all(dst);
            if (c.rename) {
                EXPECT_EQ(c.rename(src, dst), 0);
            } else {
                write_file(dst, "the user's own");
                auto placed = platform::place_file(src, dst, platform::Replace::Yes);
                ASSERT_TRUE(placed) << placed.error();
                EXPECT_EQ(*placed,
                          from_dir == shm.path() ? platform::Placed::Copied : platform::Placed::Renamed);
            }
            EXPECT_EQ(read_file(c.folder ? dst / "inside" : dst), "payload");
        }
    }
}

TEST(SetMtime, HttpDatesOnly) {
    Sandbox dir;
    fs::path f = dir.path() / "f";
    write_file(f, "x");
    struct stat before {};
    ::stat(f.c_str(), &before);

    platform::set_mtime(f, "  Wed, 21 Oct 2015 07:28:00 GMT ");
    struct stat after {};
    ::stat(f.c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_sec, 1445412480);
    EXPECT_EQ(after.st_mtim.tv_nsec, 0);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(read_file(f), "x");

    for (const char* bad : {"", "yesterday", "Wed, 21 Oct 2015 07:28:00", "Thu, 21 Oct 2015 07:28:00 GMT"}) {
        platform::set_mtime(f, bad);
        EXPECT_EQ(mtime_seconds(f), 1445412480) << bad;
    }
    platform::set_mtime(dir.path() / "missing", "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}
