// Finding links in files, on texts written here and on documents made at run time by the zip program,
// python3 (plistlib, zipfile), zlib and Debian's chromium.
#include "core/adds/linkfile.hpp"

#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/servers/launchers.hpp"
#include "tests/support/files.hpp"

namespace jorv::core::linkfile {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using LinkList = std::vector<Link>;

LinkList in_text(std::string_view ext, std::string_view text) {
    Links links;
    links_in_text(ext, text, links);
    return links.items();
}

LinkList in_bytes(std::string_view name, std::string_view bytes) {
    auto links = links_in_bytes(name, bytes);
    EXPECT_TRUE(links.has_value()) << links.error();
    return links ? links->items() : LinkList{};
}

std::vector<std::string> addresses(const LinkList& links) {
    std::vector<std::string> out;
    for (const auto& [a, t] : links) out.push_back(a);
    return out;
}

void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

std::string deflate_zlib(std::string_view data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
             data.size());
    out.resize(size);
    return out;
}

TEST(LinkCollector, NormalisesDeduplicatesAndStopsAtTheLimit) {
    Links links;
    links.push("  HTTP://Example.COM:80/a b  ", "");
    links.push("http://example.com/a%20b", "later text");
    links.push("http://example.com/a%20b", "ignored: has a text");
    links.push("mailto:x@example.com", "");
    links.push("javascript:alert(1)", "");
    links.push("/relative/path", "");
    links.push("file:///etc/passwd", "");
    links.push("https://" + std::string(2000, 'a') + ".com/", "");
    EXPECT_THAT(links.items(), ElementsAre(Pair("http://example.com/a%20b", "later text")));

    for (int i = 1; i < 50'000; ++i) links.push("https://e.com/" + std::to_string(i), "");
    EXPECT_EQ(links.items().size(), 50'000u);
    EXPECT_FALSE(links.truncated());
    links.push("http://example.com/a%20b", "");
    EXPECT_FALSE(links.truncated()) << "a repeat of a taken link is not the 50,001st";
    links.push("https://e.com/50001", "");
    EXPECT_TRUE(links.truncated());
    EXPECT_EQ(links.items().size(), 50'000u);
}

TEST(DecodeText, MarksZeroBytesUtf8AndWindows1252) {
    std::string utf16le;
    for (char c : std::string("see https://a.example/x")) utf16le += {c, '\0'};
    std::string utf16be;
    for (char c : std::string("see https://b.example/y")) utf16be += {'\0', c};
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {utf16le, "see https://a.example/x"},
        {utf16be, "see https://b.example/y"},
        {std::string("\xFF\xFE"
                     "a\0b\0",
                     6),
         "ab"},
        {"\xEF\xBB\xBFhi", "hi"},
        {"\xE9", "\xC3\xA9"},                                        // windows-1252 é
        {"caf\xC3\xA9", "caf\xC3\xA9"},                              // UTF-8 kept
        {"\x80 euro", "\xE2\x82\xAC euro"},                          // windows-1252's own mapping
        {std::string("a\0b\0c\0", 6), std::string("a\0b\0c\0", 6)},  // under 8 bytes: never UTF-16
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes), c.text) << tests::sha256_hex(c.bytes);
    EXPECT_THAT(addresses(in_bytes("list.txt", utf16le)), ElementsAre("https://a.example/x"));
}

TEST(PlainText, BoundariesPunctuationGluedAddressesAndCsv) {
    struct Case {
        std::string ext, text;
        std::vector<std::string> want;
    } cases[] = {
        {"txt",
         "Get http://a.com/f.zip, then https://b.com/g.iso. Done?",
         {"http://a.com/f.zip", "https://b.com/g.iso"}},
        {"txt", "http://a.com/1.binhttp://a.com/2.bin", {"http://a.com/1.bin", "http://a.com/2.bin"}},
        {"txt", "http://a.com/go?to=http://b.com/x", {"http://a.com/go?to=http://b.com/x"}},
        {"txt",
         "xhttp://glued.com/ and éhttp://accent.com/ but (http://paren.com/p)",
         {"http://paren.com/p"}},
        {"txt", "http://a.com/?a=1&amp;b=2", {"http://a.com/?a=1&b=2"}},
        {"csv", "http://a.com/1,http://a.com/2;x\nhttp://a.com/3", {"http://a.com/1", "http://a.com/3"}},
        {"json", R"({"u":"https:\/\/j.com\/a?x=1\u0026y=2"})", {"https://j.com/a?x=1&y=2"}},
        {"url", "[InternetShortcut]\r\nurl=https://short.cut/a\r\n", {"https://short.cut/a"}},
        {"url", "[InternetShortcut]\r\nlink: http://fallback.com/b\r\n", {"http://fallback.com/b"}},
        {"", "  \n<!DOCTYPE HTML><a href='http://sniffed.com/'>x</a>", {"http://sniffed.com/"}},
        {"", "<?xml version='1.0'?><r src='ftp://files.com/a'/>", {"ftp://files.com/a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(addresses(in_text(c.ext, c.text)), c.want) << c.text;
}

TEST(Markup, AnchorsBaseCommentsCdataAndEntities) {
    std::string long_text(320, 'w');
    std::string page = R"(<html><head><base href=" https://base.example/dir/ "></head><body>
<a href="https://a.example/one">  Get
   the   file </a>
<a href="https://a.example/one">second text loses</a>
<a href="https://a.example/long">)" +
                       long_text + R"(</a>
<a href="rel/two.zip"></a>
<a href="#top">top</a> <a href="mailto:me@example.com">mail</a>
<!-- hidden https://comment.example/c -->
<p>before <![CDATA[https://cdata.example/]]>d.zip after</p>
<img src="https://img.example/?a=1&amp;b=2&#38;c=3&#x26;d=4&AMP;e=5">
<x:link xlink:href="https://ns.example/h"/>
</body></html>)";
    auto links = in_text("html", page);
    EXPECT_THAT(links,
                ElementsAre(Pair("https://a.example/one", "Get the file"),
                            Pair("https://a.example/long", std::string(300, 'w') + "\u2026"),
                            Pair("https://base.example/dir/rel/two.zip", ""),
                            Pair("https://comment.example/c", ""), Pair("https://cdata.example/d.zip", ""),
                            Pair("https://img.example/?a=1&b=2&c=3&d=4&AMP;e=5", ""),
                            Pair("https://ns.example/h", "")));
    // Without a base, a relative link yields nothing; in XML mode a base tag is no base.
    EXPECT_TRUE(in_text("html", "<a href='rel/two.zip'>x</a>").empty());
    EXPECT_THAT(addresses(in_text("xml", "<base href='https://b.example/'/><a href='rel'>x</a>")),
                ElementsAre("https://b.example/"));
    EXPECT_EQ(unescape_entities(
                  "&lt;&gt;&amp;&quot;&apos;&nbsp;&#65;&#x42;&#X43;&#+68;&#xD800;&#1114112;&AMP;&;&x"),
              "<>&\"' ABCD&#xD800;&#1114112;&AMP;&;&x");
}

class Documents : public ::testing::Test {
  protected:
    jorv::tests::Sandbox dir;
    std::string file(const std::string& name) { return tests::read_file(dir.path() / name); }
};

TEST_F(Documents, AWordDocumentZippedByTheZipProgram) {
    auto doc = dir.path() / "doc";
    write(
        doc / "[Content_Types].xml",
        R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");
    write(
        doc / "word/_rels/document.xml.rels",
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" )"
        R"(Target="https://rels.example/target.pdf" TargetMode="External"/></Relationships>)");
    write(
        doc / "word/document.xml",
        R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
        R"(xsi:schemaLocation="http://schema.example/loc x.xsd"><w:body><w:p>)"
        R"(<w:r><w:t>See https://split.</w:t></w:r><w:proofErr w:type="spellStart"/>)"
        R"(<w:r><w:t>example</w:t></w:r><w:bookmarkStart w:id="0"/><w:r><w:rPr><w:b/></w:rPr><w:t>/file.zip</w:t></w:r>)"
        R"(<w:bookmarkEnd w:id="0"/></w:p><w:p><w:r><w:t>next</w:t></w:r></w:p></w:body></w:document>)");
    write(doc / "word/media/image1.png", "\x89PNG https://png.example/not-read");
    write(doc / "caf\x82.txt", "in a cp437 name: https://cp437.example/n");
    ASSERT_EQ(run("cd '" + doc.string() + "' && zip -q -r ../doc.docx . >/dev/null"), 0);
    auto bytes = file("doc.docx");
    ASSERT_TRUE(bytes.starts_with("PK\x03\x04"));
    auto found = addresses(in_bytes("doc.docx", bytes));
    EXPECT_THAT(found,
                ::testing::UnorderedElementsAre("https://rels.example/target.pdf",
                                                "https://split.example/file.zip", "https://cp437.example/n"));

    auto broken = links_in_bytes("doc.docx", bytes.substr(0, bytes.size() - 30));
    ASSERT_FALSE(broken.has_value());
    EXPECT_THAT(broken.error(), ::testing::StartsWith("not a readable zip archive ("));
}

// A ZIP of deflated entries written here, so that one compressed body can stand for several entries.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto le = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string out, directory;
    for (const auto& [name, data] : entries) {
        z_stream z{};
        deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string packed(deflateBound(&z, data.size()), '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, Z_FINISH);
        packed.resize(z.total_out);
        deflateEnd(&z);
        auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        auto offset = out.size();
        std::string common;
        le(common, 20, 2), le(common, 0, 2), le(common, 8, 2), le(common, 0, 4), le(common, crc, 4);
        le(common, packed.size(), 4), le(common, data.size(), 4), le(common, name.size(), 2),
            le(common, 0, 2);
        le(out, 0x04034b50, 4), out += common, out += name, out += packed;
        le(directory, 0x02014b50, 4), le(directory, 20, 2), directory += common;
        le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 4),
            le(directory, offset, 4);
        directory += name;
    }
    auto at = out.size();
    out += directory;
    le(out, 0x06054b50, 4), le(out, 0, 4), le(out, entries.size(), 2), le(out, entries.size(), 2);
    le(out, directory.size(), 4), le(out, at, 4), le(out, 0, 2);
    return out;
}

TEST(Zip, StopsAtItsInflateBudget) {
    // Four entries of more than 50 MiB fill the 200 MiB budget before the last entry is read.
    std::string pad(50 << 20, ' ');
    pad += " https://past-the-entry-cap.example/";
    auto zip = zip_of({{"first.txt", "https://first.example/a " + pad},
                       {"p1.txt", pad},
                       {"p2.txt", pad},
                       {"p3.txt", pad},
                       {"late.txt", "https://late.example/b"}});
    EXPECT_THAT(addresses(in_bytes("bomb.zip", zip)), ElementsAre("https://first.example/a"));
    // Below the budget, the same last entry is read.
    EXPECT_THAT(
        addresses(in_bytes("small.zip", zip_of({{"p.txt", pad}, {"late.txt", "https://late.example/b"}}))),
        ElementsAre("https://late.example/b"));
}

TEST_F(Documents, APdfPrintedByChromiumHasItsLinkAnnotations) {
    write(dir.path() / "page.html",
          "<html><body><p><a href='https://printed.example/report.pdf'>the report</a></p>"
          "<p><a href='https://printed.example/data.zip?v=1&amp;w=(2)'>data</a></p></body></html>");
    auto out = dir.path() / "page.pdf";
    auto printed =
        run("chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
            "--user-data-dir='" +
            (dir.path() / "profile").string() + "' --print-to-pdf='" + out.string() + "' 'file://" +
            (dir.path() / "page.html").string() + "' >/dev/null 2>&1");
    ASSERT_EQ(printed, 0);
    auto found = addresses(in_bytes("page.pdf", file("page.pdf")));
    EXPECT_THAT(found, ::testing::IsSupersetOf({"https://printed.example/report.pdf",
                                                "https://printed.example/data.zip?v=1&w=(2)"}));
}

TEST_F(Documents, APdfWrittenHereWithStreamsStringsAndTraps) {
    std::string page_text = "BT [(Visit htt)-20(ps://kern)12.5(ed.example/f.zip)] TJ ET";
    std::string image = "https://image.example/never";
    std::string font = "https://font.example/never";
    std::string pdf = "%PDF-1.4\n(unterminated " + std::string(100, 'x') +
                      "/URI (https://skipped.example/)\n" + std::string(16'384, ' ') +
                      "\n1 0 obj << /URI <68747470733A2F2F6865782E6578616D706C652F612" +
                      "> >> endobj\n2 0 obj << /S /URI /URI (https://lit.example/a\\(1\\)\\051) >> endobj\n";
    auto stream = [&](std::string_view dict, std::string_view data) {
        auto z = deflate_zlib(data);
        pdf += "3 0 obj << " + std::string(dict) + " /Length " + std::to_string(z.size()) +
               " >>\nstream\r\n" + z + "\nendstream\nendobj\n";
    };
    stream("/Filter /FlateDecode", page_text);
    stream("/Subtype /Image /Filter /FlateDecode", "(" + image + ")");
    stream("/Filter /FlateDecode /FontFile2", "(" + font + ")");
    pdf += "%%EOF\n";
    auto found = addresses(in_bytes("x.pdf", pdf));
    EXPECT_THAT(found, ElementsAre("https://hex.example/a", "https://lit.example/a(1))",
                                   "https://kerned.example/f.zip"));
    EXPECT_EQ(pdf_text_string(std::string_view("\xFE\xFF\x00h\x00i", 6)), "hi");
    EXPECT_EQ(pdf_text_string("\xE9"), "\xC3\xA9");
}

TEST_F(Documents, ABinaryPropertyListFromPlistlib) {
    auto made =
        run("python3 -c \"import plistlib, sys\n"
            "open('" +
            (dir.path() / "a.plist").string() +
            "', 'wb').write(plistlib.dumps("
            "{'URL': 'https://plist.example/a.dmg', 'n': 3}, fmt=plistlib.FMT_BINARY))\"");
    ASSERT_EQ(made, 0);
    auto bytes = file("a.plist");
    ASSERT_TRUE(bytes.starts_with("bplist"));
    EXPECT_THAT(addresses(in_bytes("a.plist", bytes)), ElementsAre("https://plist.example/a.dmg"));
}

}  // namespace
}  // namespace jorv::core::linkfile
