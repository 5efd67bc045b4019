// List files: the export forms, recognising an imported file, the size limits on real files, the dropped-
// files bundle and the merging of one import.
#include "core/adds/importexport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/files.hpp"

namespace jorv::core::importexport {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

DownloadRecord record(std::string url) {
    DownloadRecord r;
    r.url = std::move(url);
    r.file_name = "f.bin";
    r.save_dir = "/tmp/d";
    return r;
}

ParsedList parsed(std::string_view name, std::string_view bytes) {
    auto r = parse_list(name, bytes);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? std::move(*r) : ParsedList{};
}

TEST(Ef2, WrittenWithCrLfAUserNameAndNoControlCharacters) {
    auto a = record("https://old:secret@h.example/a b");
    a.user = "us er@x";
    a.referer = "https://ref.example/\r\n>\r\n<\r\nhttps://evil.example/";
    a.cookies = "c=1";
    a.post_data = "p=2";
    a.user_agent = "UA\x01";
    auto b = record("not an address");
    b.user = "u";
    auto text = write_ef2(std::vector{a, b});
    EXPECT_EQ(text,
              "<\r\nhttps://us%20er%40x@h.example/a%20b\r\n"
              "referer: https://ref.example/  >  <  https://evil.example/\r\ncookie: c=1\r\npd: p=2\r\n"
              "User-Agent: UA \r\n>\r\n"
              "<\r\nnot an address\r\n>\r\n");
    EXPECT_EQ(text.find("secret"), std::string::npos);
    auto back = parse_ef2(text);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].url, "https://us%20er%40x@h.example/a%20b");
    EXPECT_EQ(back[0].referer, "https://ref.example/  >  <  https://evil.example/");
    EXPECT_EQ(back[0].post_data, "p=2");
    EXPECT_TRUE(write_ef2({}).empty());
}

TEST(Ef2, ReadingRules) {
    auto records = parse_ef2(
        "junk\n < \nreferer: R\nhttp://a/1\nCOOKIE: c\nUSER-AGENT: u\n  pd: ignored\n>\n"
        "<\ncookie: x\n>\n"  // a cookie line before the address is the address
        "<\n\nhttp://a/3\nreferer: 1\nReferer: 2\n>\n"
        "<\nreferer: only\n>\n"  // no address: dropped
        "<<\nhttp://a/no\n>\n"   // "<<" opens nothing
        "<\nhttp://a/lost\n<\nhttp://a/4\r\r\n>\r\n"
        "<\nhttp://a/unclosed\n");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].url, "http://a/1");
    EXPECT_EQ(records[0].referer, "R");
    EXPECT_EQ(records[0].cookie, "c");
    EXPECT_EQ(records[0].user_agent, "u");
    EXPECT_FALSE(records[0].post_data);
    EXPECT_EQ(records[1].url, "cookie: x");
    EXPECT_EQ(records[2].url, "http://a/3");
    EXPECT_EQ(records[2].referer, "2");
    EXPECT_EQ(records[3].url, "http://a/4");
}

TEST(JsonExportForm, PrettyInTheKeyOrderAndReadBack) {
    auto a = record("https://h.example/a");
    a.description = "Desc \"q\"";
    a.category = "Music";
    a.size = 12;
    a.status = DownloadStatus::Completed;
    a.referer = "https://r.example/";
    EXPECT_EQ(
        write_json(std::vector{a}),
        "{\n  \"app\": \"Jorv\",\n  \"version\": 1,\n  \"downloads\": [\n    {\n"
        "      \"url\": \"https://h.example/a\",\n      \"fileName\": \"f.bin\",\n      \"saveDir\": "
        "\"/tmp/d\",\n"
        "      \"referer\": \"https://r.example/\",\n      \"description\": \"Desc \\\"q\\\"\",\n"
        "      \"category\": \"Music\",\n      \"size\": 12,\n      \"completed\": true\n    }\n  ]\n}");
    EXPECT_EQ(write_json({}), "{\n  \"app\": \"Jorv\",\n  \"version\": 1,\n  \"downloads\": []\n}");
    EXPECT_THAT(parsed("x.json", write_json(std::vector{a})).links,
                ElementsAre(Pair("https://h.example/a", "Desc \"q\"")));
    // The three-element array form, and items without the fields a link does not need.
    EXPECT_THAT(parsed("x.json", R"(["Other", 7, [{"url":"u1","fileName":"","saveDir":""}]]  )").links,
                ElementsAre(Pair("u1", "")));
    // Not an export (a missing field, an empty list, text after it): searched as text.
    EXPECT_THAT(parsed("x.json", R"({"app":"J","downloads":[{"url":"https:\/\/t.example\/a"}]})").links,
                ElementsAre(Pair("https://t.example/a", "")));
    EXPECT_TRUE(parsed("x.json", R"({"app":"J","version":1,"downloads":[]})").links.empty());
    EXPECT_EQ(export_bytes(std::vector{a, a}, "JSON"), "https://h.example/a\nhttps://h.example/a\n");
    EXPECT_EQ(export_bytes({}, "txt"), "\n");
}

TEST(ParseList, RecognisingTheForm) {
    std::string ef2 =
        "<\r\nhttp://e.example/1\r\nreferer: https://ref/\r\ncookie: k=v\r\nUser-Agent: UA\r\n>\r\n"
        "<\r\nhttp://e.example/1\r\n>\r\n";
    auto list = parsed("list.txt", ef2);
    EXPECT_THAT(list.links, ElementsAre(Pair("http://e.example/1", ""), Pair("http://e.example/1", "")));
    EXPECT_EQ(list.templ.referer, "https://ref/");
    EXPECT_EQ(list.templ.cookies, "k=v");
    EXPECT_EQ(list.templ.user_agent, "UA");
    // An .ef2 without records is searched as text; so is a file of only address-less records.
    EXPECT_THAT(parsed("a.ef2", "see http://t.example/x").links, ElementsAre(Pair("http://t.example/x", "")));
    EXPECT_THAT(parsed("a.ef2", "<\nreferer: http://t.example/r\n>\n").links,
                ElementsAre(Pair("http://t.example/r", "")));
    // A ZIP under a text name goes to the binary reader, which refuses a broken archive.
    auto zip = parse_list("list.txt", std::string("PK\x03\x04garbage", 11));
    ASSERT_FALSE(zip.has_value());
    EXPECT_THAT(zip.error(), ::testing::StartsWith("not a readable zip archive"));
    // Shorter than a signature: text.
    EXPECT_TRUE(parsed("a", "PK\x03").links.empty());

    std::string many;
    for (int i = 0; i < 60'000; ++i) many += "<\nhttp://m.example/" + std::to_string(i) + "\n>\n";
    auto big = parsed("big.ef2", many);
    EXPECT_EQ(big.links.size(), 50'000u);
    EXPECT_TRUE(big.truncated);
}

class Files : public ::testing::Test {
  protected:
    jorv::tests::Sandbox dir;
    fs::path put(const std::string& name, std::string_view bytes) {
        auto p = dir.path() / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    fs::path sparse(const std::string& name, off_t size) {
        auto p = put(name, "");
        EXPECT_EQ(::truncate(p.c_str(), size), 0);
        return p;
    }
};

TEST_F(Files, SizeLimitFoldersAndMissingFiles) {
    auto exact = read_list_file(sparse("exact.txt", 104'857'600));
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    EXPECT_TRUE(exact->links.empty());
    struct Case {
        fs::path path;
        std::string name, kind, message;
    } cases[] = {
        {sparse("big.txt", 104'857'601), "big.txt", "tooLarge", "big.txt is larger than 100 MB"},
        {dir.path(), dir.path().filename().string(), "folder",
         dir.path().filename().string() + " is a folder"},
        {dir.path() / "gone.txt", "gone.txt", "unreadable",
         "cannot read " + (dir.path() / "gone.txt").string() + ": No such file or directory (os error 2)"},
        {put("bad.docx", std::string("PK\x03\x04xx", 6)), "bad.docx", "unreadable",
         "bad.docx: not a readable zip archive"},
    };
    for (const auto& c : cases) {
        auto r = read_list_file(c.path);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().name, c.name);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_THAT(r.error().message, ::testing::StartsWith(c.message));
    }
}

// A pipe without a writer, a socket and a device are refused without waiting: before, the pipe's open waited
// for a writer for ever and /dev/zero was read up to the size limit.
TEST_F(Files, OnlyRegularFilesAreRead) {
    auto fifo = dir.path() / "list.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto socket_path = dir.path() / "list.sock";
    common::fs::Fd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink(fifo, dir.path() / "to-fifo.txt");
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        {fifo, "cannot read " + fifo.string() + ": not a regular file"},
        {dir.path() / "to-fifo.txt",
         "cannot read " + (dir.path() / "to-fifo.txt").string() + ": not a regular file"},
        {"/dev/zero", "cannot read /dev/zero: not a regular file"},
        {socket_path, "cannot read " + socket_path.string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        auto read = std::async(std::launch::async, [&] { return read_list_file(c.path); });
        if (read.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << c.path << " is still being read";
            // A writer that leaves at once lets a waiting open and read end.
            common::fs::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        auto r = read.get();
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().kind, "unreadable") << c.path;
        EXPECT_EQ(r.error().message, c.message);
    }
}

// The reader checks a file for UTF-8 in pieces as it reads them (128 KiB each): a character cut by the end
// of a piece is still whole, and one bad byte anywhere makes the whole file windows-1252, as when the
// same bytes are parsed in memory.
TEST_F(Files, Utf8IsDecidedForTheWholeFileWhereverItsPiecesEnd) {
    constexpr std::size_t kPiece = 128 * 1024;
    // Filler up to `at`, then the text; the result is read from a file and from memory.
    auto file_at = [](std::size_t at, std::string_view text, std::string_view tail = "") {
        std::string bytes(at, 'x');
        for (std::size_t i = 80; i < at; i += 81) bytes[i] = '\n';
        bytes += ' ';
        bytes += text;
        bytes += "\nmore text\n";
        bytes += tail;
        return bytes;
    };
    const std::string cafe = "https://example.com/caf\xC3\xA9";
    const std::string smile = "https://example.com/\xF0\x9F\x98\x80";
    struct Case {
        std::string name, bytes;
        std::vector<std::string> links;
    } cases[] = {
        // The two bytes of "é" on either side of the first piece's end.
        {"split2.txt", file_at(kPiece - cafe.size() + 0, cafe), {"https://example.com/caf%C3%A9"}},
        // A four-byte character cut after one, two and three of its bytes.
        {"split4a.txt", file_at(kPiece - smile.size() + 2, smile), {"https://example.com/%F0%9F%98%80"}},
        {"split4b.txt", file_at(kPiece - smile.size() + 1, smile), {"https://example.com/%F0%9F%98%80"}},
        {"split4c.txt", file_at(kPiece - smile.size() + 0, smile), {"https://example.com/%F0%9F%98%80"}},
        // One windows-1252 byte in the second piece turns the first piece's "é" into two characters.
        {"late1252.txt",
         file_at(1000, cafe, std::string(2 * kPiece, 'y') + " https://example.com/d\xE9j\xE0\n"),
         {"https://example.com/caf%C3%83%C2%A9", "https://example.com/d%C3%A9j%C3%A0"}},
        // A sequence the file's end cuts off.
        {"cut.txt", file_at(kPiece + 5, cafe, "\xC3"), {"https://example.com/caf%C3%83%C2%A9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_list_file(put(c.name, c.bytes));
        ASSERT_TRUE(read.has_value()) << read.error().message;
        std::vector<std::string> links;
        for (const auto& [address, text] : read->links) links.push_back(address);
        EXPECT_EQ(links, c.links);
        auto in_memory = parse_list(c.name, c.bytes);
        ASSERT_TRUE(in_memory.has_value());
        EXPECT_EQ(read->links, in_memory->links);
    }
}

TEST_F(Files, AnExportReplacesTheFileWholeAndPrivately) {
    auto target = put("list.txt", "earlier");
    ASSERT_TRUE(write_file(target, "new").has_value());
    EXPECT_EQ(tests::read_file(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto failed = write_file(dir.path() / "missing" / "x.txt", "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "cannot write " + (dir.path() / "missing" / "x.txt").string() +
                                  ": No such file or directory (os error 2)");
    auto into_folder = write_file(dir.path(), "x");
    EXPECT_FALSE(into_folder.has_value());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary left";
}

std::string bundle(std::string_view list, std::string_view data, std::optional<std::uint32_t> length = {}) {
    std::uint32_t n = length.value_or(static_cast<std::uint32_t>(list.size()));
    std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                    static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
    return out + std::string(list) + std::string(data);
}

TEST(DroppedFiles, TheBundleIsCheckedAsAWhole) {
    std::string_view list = R"([{"name":"a.txt","size":3,"x":1},{"name":"b.txt","size":0}] )";
    auto two = bundle(list, "abcTAIL");
    auto files = unpack_dropped_files(two);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].name, "a.txt");
    EXPECT_EQ((*files)[0].bytes, "abc");
    EXPECT_EQ((*files)[0].bytes.data(), two.data() + 4 + list.size()) << "read where it lies";
    EXPECT_TRUE((*files)[1].bytes.empty());
    EXPECT_TRUE(read_dropped((*files)[1]).has_value());
    EXPECT_EQ(unpack_dropped_files(bundle("[]", ""))->size(), 0u);
    EXPECT_EQ(bundle("[]", "").size(), 6u);

    const std::string bad[] = {
        "abc",
        bundle("[]", "", 3),
        bundle(R"([{"name":"a","size":4}])", "abc"),
        bundle(R"([{"name":"a","size":18446744073709551615}])", "abc"),
        bundle(R"([{"name":"a"}])", ""),
        bundle(R"([{"name":1,"size":0}])", ""),
        bundle(R"([{"name":"a","size":-1}])", ""),
        bundle(R"({"name":"a","size":0})", ""),
        bundle(R"([] x)", ""),
    };
    for (const auto& b : bad) EXPECT_EQ(unpack_dropped_files(b).error(), kDroppedNotIntact) << b;
}

TEST(Merge, OneListFromSeveralFiles) {
    ImportMerge merge;
    ParsedList first;
    first.links = {{"http://a/1", "first"}, {"http://a/2", ""}};
    first.templ.referer = "R";
    ParsedList second;
    second.links = {{"http://a/1", "second"}, {"http://a/3", ""}};
    second.templ.referer = "S";
    merge.add(first);
    merge.add(std::unexpected(link_file_error("x", "folder", "x is a folder")));
    merge.add(ParsedList{});
    EXPECT_EQ(merge.templ().referer, "R") << "one file with links gives its template";
    merge.add(second);
    EXPECT_THAT(merge.links(),
                ElementsAre(Pair("http://a/1", "first"), Pair("http://a/2", ""), Pair("http://a/3", "")));
    EXPECT_FALSE(merge.templ().referer) << "two files with links: an empty template";
    auto r = merge.result();
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.files, 4u);
    EXPECT_EQ(r.files_with_links, 2u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_FALSE(r.truncated);

    ImportMerge full;
    ParsedList big;
    for (int i = 0; i < 30'000; ++i) big.links.emplace_back("http://b/" + std::to_string(i), "");
    full.add(big);
    for (auto& [a, t] : big.links) a += "x";
    full.add(big);
    EXPECT_EQ(full.result().count, 50'000u);
    EXPECT_TRUE(full.result().truncated);
}

}  // namespace
}  // namespace jorv::core::importexport
