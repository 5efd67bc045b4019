// jorv-cmd as other checks use it: a real process on a data folder, JSON lines in and out, against nginx.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "core/model.hpp"
#include "core/store/store.hpp"
#include "core/views.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/servers/raw_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/records.hpp"
#include "tests/support/wait.hpp"
#include "tests/tools/jorv_cmd_driver.hpp"

namespace jorv {
using jorv::tests::JorvCmd;
using jorv::tests::read_file;
using jorv::tests::sha256_hex;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The size is also the generator's seed, so one size gives the same bytes on every run, and two
// files of equal size are identical. Tests that need different contents must ask for different
// sizes. Each 64-bit draw gives one byte, its low one.
void random_file(const fs::path& p, std::size_t size) {
    std::mt19937_64 rng(size);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    testservers::write_file(p, s);
}

// Fixes the last argument of the shared sample maker, so records made here differ just in id,
// address, folder and name until a test sets more fields.
core::DownloadRecord record(std::uint64_t id, std::string url, const fs::path& dir, std::string name) {
    return jorv::tests::sample_download(id, std::move(url), dir, std::move(name), 1700000000000);
}

// Puts download records into a fresh store, as the add will do once it exists.
void seed_store(const fs::path& data, const std::vector<core::DownloadRecord>& records) {
    // Env names the data folder without making it, so it has to be created before the store file
    // can be opened in it.
    fs::create_directories(data);
    auto store = core::Store::open(data / "jorv.db");
    // ASSERT_TRUE returns from this helper alone: the failure is recorded, and the calling test
    // goes on to its next line. It also needs the function to return void, which is why nothing is
    // handed back.
    ASSERT_TRUE(store.has_value()) << store.error();
    for (const auto& r : records) (*store)->save_download(r);
}

// The member order matters. The paths are built from tmp, so tmp stands first, and the web server
// stands last so that it is destroyed before the folder it serves. The data folder is named but
// not made: a test seeds it with seed_store or leaves it to the process.
struct Env {
    jorv::tests::Sandbox tmp;
    fs::path data = tmp.path() / "data";
    fs::path site = tmp.path() / "site";
    fs::path downloads = tmp.path() / "downloads";
    // Optional because the server can be started only in the constructor's body, after its root
    // folder and files exist.
    std::optional<testservers::Nginx> web;
    // The extra text goes into the server's nginx configuration; tests use it to slow the
    // transfer, add a header or set content types.
    Env(std::string extra = {}) {
        fs::create_directories(site);
        fs::create_directories(downloads);
        // 4 << 20 is 4 MiB, or 4194304 bytes, large enough to be caught in mid-transfer when a
        // test limits the rate. The small file's 70000 bytes appear as a literal in later checks
        // of sizes, so the two must change together.
        random_file(site / "big.bin", 4 << 20);
        random_file(site / "small.bin", 70000);
        web.emplace(testservers::Nginx::Options{.root = site, .server_extra = std::move(extra)});
    }
};

// Lets two JSON objects be compared by shape with ==, whatever their values are.
std::vector<std::string> keys_of(const json& object) {
    // The key set only: nlohmann sorts keys (the written order is checked where the views are written).
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// All calls go to one process, so the state carries over: the queue checks rely on download 1
// having outlived the refused delete.
TEST(JorvCmd, EdgeCasesOfTheCallConventions) {
    Env env;
    seed_store(env.data, {record(1, env.web->url("/small.bin"), env.downloads, "small.bin")});
    JorvCmd tool(env.data);

    // An argument the command does not know is ignored, not refused.
    auto list = tool.call("list_downloads", {{"unknown", 1}});
    ASSERT_TRUE(list.contains("ok")) << list;
    // An ASSERT, because the next line indexes the first element.
    ASSERT_EQ(list["ok"].size(), 1u);
    EXPECT_EQ(list["ok"][0]["status"], "stopped");

    // Command names are matched by exact case.
    EXPECT_EQ(tool.call("List_downloads")["error"], "Command List_downloads not found");
    EXPECT_EQ(tool.call("get_download")["error"],
              "invalid args `id` for command `get_download`: command get_download missing required key id");
    // The text "7" is not converted to a number; the error names the type it got and the type it
    // expected.
    EXPECT_EQ(tool.call("get_download", {{"id", "7"}})["error"],
              "invalid args `id` for command `get_download`: invalid type: string \"7\", expected u64");
    // A well-formed id with no record behind it gets the engine's plain text, without the "invalid
    // args" opening of the two refusals above.
    EXPECT_EQ(tool.call("get_download", {{"id", 7}})["error"], "no such download");
    // In nlohmann's braces {1} is the array [1], so ids is complete here and the missing
    // deleteFiles is what gets reported. A delete has no default for it: the caller must say
    // whether the files go too.
    EXPECT_EQ(tool.call("delete_downloads", {{"ids", {1}}})["error"],
              "invalid args `deleteFiles` for command `delete_downloads`: command delete_downloads missing "
              "required "
              "key deleteFiles");
    // Nothing was deleted by the refused call.
    EXPECT_EQ(tool.call("list_downloads")["ok"].size(), 1u);

    // Acting commands answer null; queueId null and absent mean the same.
    auto q = tool.call("create_queue", {{"name", "Nightly"}});
    ASSERT_TRUE(q.contains("ok")) << q;
    std::string qid = q["ok"]["id"];
    auto put = tool.call("set_queue", {{"ids", {1}}, {"queueId", qid}});
    // Indexing a missing key of a mutable json also yields null, so the presence of "ok" is
    // checked before its null is.
    ASSERT_TRUE(put.contains("ok"));
    EXPECT_TRUE(put["ok"].is_null());
    EXPECT_EQ(tool.call("get_download", {{"id", 1}})["ok"]["queueId"], qid);
    EXPECT_TRUE(tool.call("set_queue", {{"ids", {1}}, {"queueId", nullptr}})["ok"].is_null());
    EXPECT_TRUE(tool.call("get_download", {{"id", 1}})["ok"]["queueId"].is_null());
    // Puts the download back into the queue, so that the next call, which leaves queueId out, has
    // something to take it out of.
    tool.call("set_queue", {{"ids", {1}}, {"queueId", qid}});
    EXPECT_TRUE(tool.call("set_queue", {{"ids", {1}}})["ok"].is_null());
    EXPECT_TRUE(tool.call("get_download", {{"id", 1}})["ok"]["queueId"].is_null());

    // The byte-body command with a JSON payload, and with a bytes body of 3 bytes.
    EXPECT_EQ(tool.call("import_dropped_files", {{"x", 1}})["error"],
              "the dropped files did not arrive intact");
    // Four base64 digits make three bytes, one fewer than the length field that opens a bundle
    // (see dropped_bundle), so there is not even a header to read.
    tool.send(R"({"id":"b","cmd":"import_dropped_files","bytes":"AAAA"})");
    EXPECT_EQ(tool.answer("b")["error"], "the dropped files did not arrive intact");

    // Lines that are no call.
    tool.send("hello");
    tool.send(R"([1,2])");
    tool.send(R"({"id":41})");
    // The id comes back as the number it was sent as. Its answer is awaited before the raw lines
    // are read, as the two lines sent ahead of it should have been answered by then.
    EXPECT_EQ(tool.answer(41)["error"], "a call needs \"cmd\", a command name");
    auto lines = tool.raw_lines();
    int null_ids = 0;
    // "hello" is not JSON and [1,2] is not an object, so neither has an id to echo, and the answer
    // carries null in its place. The raw prefix is compared because such answers cannot be looked
    // up by an id of their own.
    for (const auto& l : lines) null_ids += l.starts_with("{\"id\":null,\"error\":");
    EXPECT_GE(null_ids, 2);

    // The engine's own refusal comes back as the text.
    EXPECT_EQ(tool.call("add_download", {{"req", {{"url", "mailto:someone@example.com"}}}})["error"],
              "mailto:// addresses cannot be downloaded");
    // A refused address is quoted as given, untrimmed, but without its login.
    for (auto cmd : {"add_download", "new_pending_from_url"}) {
        // Names the command in a failure message, since both passes share the same check.
        SCOPED_TRACE(cmd);
        // The bracket of the IPv6 host is not closed, which makes the address invalid. The
        // expected quote keeps the outer spaces and drops "me:secret@".
        json bad = " http://me:secret@[::1 ";
        // add_download takes the address inside "req", while new_pending_from_url takes it at the
        // top level; the expected text is the same for both.
        json args = std::string(cmd) == "add_download" ? json{{"req", {{"url", bad}}}} : json{{"url", bad}};
        EXPECT_EQ(tool.call(cmd, args)["error"], "\" http://[::1 \" is not a valid address");
    }
    // A field missing inside "req" is reported against the argument req, unlike a missing
    // top-level key, which is reported under its own name.
    EXPECT_EQ(tool.call("batch_expand", {{"req", {{"pattern", "x"}}}})["error"],
              "invalid args `req` for command `batch_expand`: missing field `mode`");
    EXPECT_EQ(tool.finish(), 0);
}

// A predicate for waiting on "downloads-changed". One event may carry several downloads, so the
// whole list is searched for the id in the wanted state. The payload must have "items": indexing a
// const json with a missing key is not allowed.
bool completed_event(const json& payload, std::uint64_t id) {
    for (auto& i : payload["items"]) {
        if (i["id"] == id && i["status"] == "completed") return true;
    }
    return false;
}

// Follows one download added directly and one that goes through an offer: created, viewed, probed,
// then confirmed. The server names every file under /named/ "named.bin", so a name taken from the
// address can be told from one taken from the header.
TEST(JorvCmd, AddAnOfferProbeItAndConfirm) {
    Env env(R"(location /named/ { add_header Content-Disposition 'attachment; filename="named.bin"'; })");
    fs::create_directories(env.site / "named");
    // The same bytes as small.bin, so the finished named.bin can be compared with the file already
    // at hand.
    fs::copy_file(env.site / "small.bin", env.site / "named" / "x.bin");
    JorvCmd tool(env.data);

    auto added = tool.call(
        "add_download",
        {{"req",
          {{"url", env.web->url("/small.bin")}, {"saveDir", env.downloads.string()}, {"startNow", true}}}});
    ASSERT_TRUE(added.contains("ok")) << added;
    // The answer to an add is the bare id of the new download, which the event filter below needs.
    std::uint64_t first = added["ok"];
    // The answer comes when the download is added, not when it is finished. The file may be read
    // only after the completed event; before it, the file could be partial or absent.
    ASSERT_FALSE(
        tool.event("downloads-changed", [&](const json& p) { return completed_event(p, first); }).is_null());
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "small.bin")),
              sha256_hex(read_file(env.site / "small.bin")));

    // The blanks and the line break around the address are there to be trimmed: the view below
    // shows the address without them. The empty password must not make the offer fail.
    auto pending = tool.call("new_pending_from_url", {{"url", "  " + env.web->url("/named/x.bin") + "\n"},
                                                      {"extra", {{"password", ""}}}});
    ASSERT_TRUE(pending.contains("ok")) << pending;
    std::uint64_t pid = pending["ok"];
    auto view = tool.call("get_pending", {{"id", pid}})["ok"];
    EXPECT_EQ(view["url"], env.web->url("/named/x.bin"));
    EXPECT_EQ(view["source"], "manual");
    EXPECT_EQ(view["hasCookies"], false);

    auto probe = tool.call("probe_pending", {{"id", pid}});
    ASSERT_TRUE(probe.contains("ok")) << probe;
    // The address ends in x.bin, so this name can have come only from the Content-Disposition
    // header.
    EXPECT_EQ(probe["ok"]["fileName"], "named.bin");
    EXPECT_EQ(probe["ok"]["size"], 70000);
    EXPECT_EQ(probe["ok"]["resumable"], true);
    EXPECT_EQ(probe["ok"]["kind"], "http");
    EXPECT_EQ(probe["ok"]["category"], "programs");
    // The key must be left out altogether for an ordinary file; a null value would fail this
    // check.
    EXPECT_FALSE(probe["ok"].contains("photos"));
    // The offer is only read by the probe.
    EXPECT_TRUE(tool.call("get_pending", {{"id", pid}}).contains("ok"));

    // The probe's file name is handed back in the request, as the offer is confirmed with what the
    // caller sends. The answer is a download id, separate from the offer's id.
    auto confirmed = tool.call("confirm_pending", {{"id", pid},
                                                   {"req",
                                                    {{"url", env.web->url("/named/x.bin")},
                                                     {"fileName", probe["ok"]["fileName"]},
                                                     {"saveDir", env.downloads.string()},
                                                     {"startNow", true}}}});
    ASSERT_TRUE(confirmed.contains("ok")) << confirmed;
    std::uint64_t second = confirmed["ok"];
    ASSERT_FALSE(
        tool.event("downloads-changed", [&](const json& p) { return completed_event(p, second); }).is_null());
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "named.bin")),
              sha256_hex(read_file(env.site / "small.bin")));
    // Confirming uses the offer up. Viewing, probing and confirming it again all get the same
    // text, and the last of these is sent with a usable address so that only the spent offer can
    // be the cause.
    EXPECT_EQ(tool.call("get_pending", {{"id", pid}})["error"], "this download offer has expired");
    EXPECT_EQ(tool.call("probe_pending", {{"id", pid}})["error"], "this download offer has expired");
    EXPECT_EQ(
        tool.call("confirm_pending", {{"id", pid}, {"req", {{"url", env.web->url("/small.bin")}}}})["error"],
        "this download offer has expired");
    EXPECT_EQ(tool.finish(), 0);
}

// With category folders switched off an offered archive goes to the download folder, in the probe's
// answer and on disk, while the archive category keeps its own folder.
TEST(JorvCmd, AnOfferWithCategoryFoldersOffGoesToTheDownloadFolder) {
    Env env;
    // The contents are random bytes, not a real archive, so the "compressed" category cannot come
    // from looking inside the file.
    fs::copy_file(env.site / "small.bin", env.site / "pack.zip");
    // Only named, not created: the test later checks that no pack.zip has turned up in it.
    const fs::path own = env.tmp.path() / "archives";
    JorvCmd tool(env.data);

    auto settings = tool.call("get_settings")["ok"];
    ASSERT_TRUE(settings.is_object());
    auto categories = settings["categories"];
    // Changes the one entry in a copy of the list and sends the whole list back in the patch, so
    // the other categories keep the values they were read with.
    for (auto& c : categories) {
        if (c["id"] == "compressed") c["saveDir"] = own.string();
    }
    auto patched = tool.call("patch_settings", {{"patch",
                                                 {{"useCategoryFolders", false},
                                                  {"defaultSaveDir", env.downloads.string()},
                                                  {"categories", categories}}}});
    ASSERT_TRUE(patched.contains("ok")) << patched;

    auto pending = tool.call("new_pending_from_url", {{"url", env.web->url("/pack.zip")}});
    ASSERT_TRUE(pending.contains("ok")) << pending;
    std::uint64_t pid = pending["ok"];
    auto probe = tool.call("probe_pending", {{"id", pid}});
    ASSERT_TRUE(probe.contains("ok")) << probe;
    EXPECT_EQ(probe["ok"]["category"], "compressed");
    // The category is still recognised, but its folder is passed over: the answer names the
    // default save folder and not the "archives" folder set above.
    EXPECT_EQ(probe["ok"]["saveDir"], env.downloads.string());
    EXPECT_EQ(probe["ok"]["fileExists"], false);

    // Confirmed as File Info confirms it untouched: the answer's name, folder and category.
    auto confirmed = tool.call("confirm_pending", {{"id", pid},
                                                   {"req",
                                                    {{"url", env.web->url("/pack.zip")},
                                                     {"fileName", probe["ok"]["fileName"]},
                                                     {"saveDir", probe["ok"]["saveDir"]},
                                                     {"category", probe["ok"]["category"]},
                                                     {"startNow", true}}}});
    ASSERT_TRUE(confirmed.contains("ok")) << confirmed;
    std::uint64_t id = confirmed["ok"];
    // Completion is awaited before the disk is checked; a look at the folders right after the
    // confirm could pass or fail by timing.
    ASSERT_FALSE(
        tool.event("downloads-changed", [&](const json& p) { return completed_event(p, id); }).is_null());
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "pack.zip")),
              sha256_hex(read_file(env.site / "pack.zip")));
    // Checked on disk as well as in the answer, since the request itself named a category that has
    // a folder of its own.
    EXPECT_FALSE(fs::exists(own / "pack.zip"));
    EXPECT_EQ(tool.call("get_download", {{"id", id}})["ok"]["saveDir"], env.downloads.string());

    // The category's own folder is kept for when the switch comes back on.
    for (const auto& c : tool.call("get_settings")["ok"]["categories"]) {
        if (c["id"] == "compressed") {
            EXPECT_EQ(c["saveDir"], own.string());
        }
    }
    EXPECT_EQ(tool.finish(), 0);
}

// With category folders switched off, a name the server gives at the first response changes the category
// but not the folder: the archive stays in the download folder.
TEST(JorvCmd, ServerNamedArchiveWithCategoryFoldersOffStaysInTheDownloadFolder) {
    // The file is stored as "get", with no extension, and gets the name pack.zip only from the
    // response header. The category can therefore change only once the server has answered.
    Env env(R"(location /named/ { add_header Content-Disposition 'attachment; filename="pack.zip"'; })");
    fs::create_directories(env.site / "named");
    fs::copy_file(env.site / "small.bin", env.site / "named" / "get");
    const fs::path own = env.tmp.path() / "archives";
    JorvCmd tool(env.data);

    auto categories = tool.call("get_settings")["ok"]["categories"];
    ASSERT_TRUE(categories.is_array());
    for (auto& c : categories) {
        if (c["id"] == "compressed") c["saveDir"] = own.string();
        // General and the default both point at the download folder, so of the folders set here
        // the archive one is the only wrong place the file could land in.
        if (c["id"] == "general") c["saveDir"] = env.downloads.string();
    }
    auto patched = tool.call("patch_settings", {{"patch",
                                                 {{"useCategoryFolders", false},
                                                  {"defaultSaveDir", env.downloads.string()},
                                                  {"categories", categories}}}});
    ASSERT_TRUE(patched.contains("ok")) << patched;

    // No saveDir and no file name are sent, which leaves both to be settled by the settings and
    // the server's answer.
    auto added =
        tool.call("add_download", {{"req", {{"url", env.web->url("/named/get")}, {"startNow", true}}}});
    ASSERT_TRUE(added.contains("ok")) << added;
    std::uint64_t id = added["ok"];
    ASSERT_FALSE(
        tool.event("downloads-changed", [&](const json& p) { return completed_event(p, id); }).is_null());
    auto view = tool.call("get_download", {{"id", id}})["ok"];
    // The final record shows the two halves of the rule: name and category follow the header,
    // while the folder stays as it was.
    EXPECT_EQ(view["fileName"], "pack.zip");
    EXPECT_EQ(view["category"], "compressed");
    EXPECT_EQ(view["saveDir"], env.downloads.string());
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "pack.zip")),
              sha256_hex(read_file(env.site / "small.bin")));
    EXPECT_FALSE(fs::exists(own / "pack.zip"));
    EXPECT_EQ(tool.finish(), 0);
}

// A link list goes through the same life as a single offer: it is created, read, used once by
// add_links and then expired.
TEST(JorvCmd, BatchesAndLinkLists) {
    Env env;
    JorvCmd tool(env.data);
    // The bounds are sent as text and padded to the width: 9 to 11 at width 2 gives 09, 10 and 11,
    // put in place of the star. The addresses need not exist, since expanding is only text work.
    auto expanded = tool.call("batch_expand", {{"req",
                                                {{"pattern", env.web->url("/f*.bin")},
                                                 {"mode", "numbers"},
                                                 {"from", "9"},
                                                 {"to", "11"},
                                                 {"width", 2}}}});
    ASSERT_TRUE(expanded.contains("ok")) << expanded;
    EXPECT_EQ(expanded["ok"],
              json({env.web->url("/f09.bin"), env.web->url("/f10.bin"), env.web->url("/f11.bin")}));
    // The other fields are all valid, so the missing star is the only reason left to refuse.
    EXPECT_EQ(
        tool.call(
            "batch_expand",
            {{"req",
              {{"pattern", "x"}, {"mode", "letters"}, {"from", "a"}, {"to", "b"}, {"width", 0}}}})["error"],
        "the address must contain a * wildcard");

    auto a = env.web->url("/small.bin");
    // Three entries go in and one link comes out: the repeated address is folded into one and the
    // text that is no address is dropped without an error.
    auto list = tool.call("new_pending_links", {{"urls", {a, a, "nonsense"}}, {"source", "batch"}});
    ASSERT_TRUE(list.contains("ok")) << list;
    std::uint64_t lid = list["ok"];
    auto links = tool.call("get_pending_links", {{"id", lid}})["ok"];
    EXPECT_EQ(links["source"], "batch");
    ASSERT_EQ(links["links"].size(), 1u);
    EXPECT_EQ(links["links"][0]["fileName"], "small.bin");
    // Unlike the list, the add does not fold repeats: the same address twice makes two downloads.
    auto ids = tool.call(
        "add_links", {{"req", {{"pendingId", lid}, {"urls", {a, a}}, {"saveDir", env.downloads.string()}}}});
    ASSERT_TRUE(ids.contains("ok")) << ids;
    ASSERT_EQ(ids["ok"].size(), 2u);
    auto downloads = tool.call("list_downloads")["ok"];
    ASSERT_EQ(downloads.size(), 2u);
    // Both downloads would be small.bin in the same folder, so the second gets a numbered name.
    // This holds before either is started.
    EXPECT_EQ(downloads[1]["fileName"], "small (1).bin");
    // The first add_links spent the list, so a second use and a plain read are both refused.
    EXPECT_EQ(tool.call("add_links", {{"req", {{"pendingId", lid}, {"urls", {a}}}}})["error"],
              "this link list has expired");
    EXPECT_EQ(tool.call("get_pending_links", {{"id", lid}})["error"], "this link list has expired");
    EXPECT_EQ(tool.finish(), 0);
}

// Standard base64 with padding, for the "bytes" field of a call. Each three bytes are packed into
// 24 bits and read out as four 6-bit digits. One byte "x" (0x78) gives n = 0x780000, digits 30 and
// 0, then two pads: "eA==". Empty input gives an empty string.
std::string base64_of(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, which would
        // set bits above their own eight and spoil the other digits.
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        // The third digit holds bits of the second byte and the fourth those of the third, so each
        // is replaced by '=' when its byte is not there.
        out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

// Builds the body that import_dropped_files reads: four bytes of length, a JSON list of names and
// sizes of that length, then the contents run together. For one file "a" holding "x" the list is
// [{"name":"a","size":1}], 23 bytes, so the bundle is 4 + 23 + 1 = 28 bytes and begins with 0x17
// and three zero bytes.
std::string dropped_bundle(const std::vector<std::pair<std::string, std::string>>& files) {
    // Started as an array so that no files at all would still be written as [] and not as null.
    json list = json::array();
    std::string data;
    for (const auto& [name, bytes] : files) {
        // Nothing separates the contents, so the sizes, in the same order as the data, are the
        // only way to cut them apart again.
        list.push_back({{"name", name}, {"size", bytes.size()}});
        data += bytes;
    }
    auto text = list.dump();
    std::string out;
    // The length goes out low byte first, whatever the machine's own byte order. It counts the
    // JSON text alone, not the contents after it.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((text.size() >> (8 * i)) & 0xFF);
    return out + text + data;
}

// The types block gives .html pages the text/html type, which marks them as pages to a client, and
// .bin files a type of their own.
TEST(JorvCmd, GrabberRunsAndProjects) {
    Env env("types { text/html html; application/octet-stream bin; }");
    // Two .bin links and one page without links: a run of depth 1 from here explores two pages and
    // finds two files, the counts expected below.
    env.tmp.write("site/index.html",
                  R"(<a href="big.bin">b</a><a href="small.bin">s</a><a href="x.html">x</a>)");
    env.tmp.write("site/x.html", "<p>nothing</p>");
    JorvCmd tool(env.data);
    // A complete project in which only the start address varies. The zero in maxPages and
    // maxSizeKb sets no limit: the run below still explores both pages and lists the 4 MiB file.
    auto project = [&](const std::string& start) {
        return json{{"startUrl", start},
                    {"depth", 1},
                    {"sameSiteOnly", true},
                    {"fileTypes", {"bin"}},
                    {"includePatterns", json::array()},
                    {"excludePatterns", json::array()},
                    {"otherSitesDepth", 0},
                    {"minSizeKb", 0},
                    {"maxSizeKb", 0},
                    {"maxPages", 0},
                    {"concurrency", 16},
                    {"user", nullptr},
                    {"password", nullptr},
                    {"cookies", nullptr}};
    };

    // Each start address is paired with its exact refusal: one is a valid address of the wrong
    // scheme, the other is no address at all.
    const std::pair<const char*, const char*> refusals[] = {
        {"ftp://127.0.0.1/", "the start page must be an http:// or https:// address"},
        {"no address", "enter a valid start address (http:// or https://)"},
    };
    for (const auto& [start, says] : refusals)
        EXPECT_EQ(tool.call("grabber_start", {{"project", project(start)}})["error"], says) << start;
    EXPECT_EQ(tool.call("grabber_state", {{"id", 4242}})["error"], "no such grabber run");
    // Stopping a run that does not exist is accepted and answers null, while asking for its state
    // is an error.
    auto stopped = tool.call("grabber_stop", {{"id", 4242}});
    ASSERT_TRUE(stopped.contains("ok")) << stopped;
    EXPECT_TRUE(stopped["ok"].is_null());

    // The spaces around the start address are accepted, as they are for an offer's address.
    auto started =
        tool.call("grabber_start", {{"project", project(" " + env.web->url("/index.html") + " ")}});
    ASSERT_TRUE(started.contains("ok")) << started;
    std::uint64_t first = started["ok"];
    // Declared outside the polling lambda so that the last answer is left for the checks after it.
    // If the run does not finish in 15 s, those checks fail on that answer.
    json state;
    jorv::tests::eventually(
        [&] {
            state = tool.call("grabber_state", {{"id", first}})["ok"];
            return state["done"] == true;
        },
        15s, 50ms);
    EXPECT_EQ(state["running"], false);
    // index.html and x.html. The .bin files are listed as files and do not count as pages.
    EXPECT_EQ(state["pagesExplored"], 2);
    ASSERT_EQ(state["files"].size(), 2u);
    EXPECT_EQ(state["files"][0]["url"], env.web->url("/big.bin"));
    EXPECT_EQ(state["files"][0]["fileName"], "big.bin");
    // Matches on the id and on "done", so notices sent while the run was still going are passed
    // over.
    auto changed =
        tool.event("grabber-changed", [&](const json& p) { return p["id"] == first && p["done"] == true; });
    EXPECT_FALSE(changed.is_null());
    // The event and the command carry only the files after those a reader holds.
    const auto& notice = changed["payload"];
    // Both numbers come from the notice itself, so the check holds whether it carries both files
    // or only those found since an earlier notice.
    EXPECT_EQ(notice["files"].size(),
              notice["filesTotal"].get<std::size_t>() - notice["filesFrom"].get<std::size_t>());
    // "from" is the number of files the caller already has: with 1 of 2 held, the answer is the
    // second file alone, and filesTotal still counts both.
    auto rest = tool.call("grabber_changes", {{"id", first}, {"from", 1}})["ok"];
    EXPECT_EQ(rest["filesFrom"], 1);
    EXPECT_EQ(rest["filesTotal"], 2);
    ASSERT_EQ(rest["files"].size(), 1u);
    EXPECT_EQ(rest["files"][0]["url"], state["files"][1]["url"]);
    EXPECT_EQ(tool.call("grabber_changes", {{"id", 4242}, {"from", 0}})["error"], "no such grabber run");

    // Five more runs: the upkeep forgets the first.
    for (int i = 0; i < 5; ++i) {
        // x.html has no links, so these runs are short. Their ids must keep growing: a reused id
        // would let an old reader take a new run for its own.
        auto again = tool.call("grabber_start", {{"project", project(env.web->url("/x.html"))}});
        ASSERT_TRUE(again.contains("ok")) << again;
        EXPECT_GT(again["ok"].get<std::uint64_t>(), first);
        tool.call("grabber_stop", {{"id", again["ok"]}});
    }
    json gone;
    // Polled, because the run is forgotten by upkeep at its own time and not as part of the calls
    // above. Until then the state still answers "ok".
    jorv::tests::eventually(
        [&] {
            gone = tool.call("grabber_state", {{"id", first}});
            return gone.contains("error");
        },
        5s, 50ms);
    EXPECT_EQ(gone["error"], "no such grabber run");

    // The login is set on the project to see which half of it reaches the file: the user name is
    // kept and the password is not.
    auto with_login = project(env.web->url("/"));
    with_login["user"] = "ann";
    with_login["password"] = "secret";
    auto saved = tool.call("grabber_save_project",
                           {{"path", (env.tmp.path() / "site").string()}, {"project", with_login}});
    // The path is given without an extension and the answer tells where the file really went.
    // "site" is also the web root folder here, and the project lands beside it as site.jorvgrab.
    EXPECT_EQ(saved["ok"], (env.tmp.path() / "site.jorvgrab").string());
    // Searches the raw text of the file, so the password would be found under whatever key it was
    // written.
    EXPECT_EQ(read_file(env.tmp.path() / "site.jorvgrab").find("secret"), std::string::npos);
    auto loaded = tool.call("grabber_load_project", {{"path", (env.tmp.path() / "site.jorvgrab").string()}});
    EXPECT_EQ(loaded["ok"]["user"], "ann");
    // The password comes back as null after loading, so a caller has to ask for it again.
    EXPECT_EQ(loaded["ok"]["password"], nullptr);
    auto missing = (env.tmp.path() / "none.jorvgrab").string();
    EXPECT_EQ(tool.call("grabber_load_project", {{"path", missing}})["error"],
              missing + " is not a grabber project: No such file or directory (os error 2)");
}

// A run of more files than a page holds: its state and its notices come a page at a time, each line of
// bounded size, and a caller that reads on from where each page ends gets every file once.
TEST(JorvCmd, AGrabberRunIsAnsweredAPageAtATime) {
    Env env("types { text/html html; application/octet-stream bin; }");
    // Two full pages and 500 files more, so reading at the default size takes three answers, the
    // last one partly filled. Built from kFiles so that it keeps spanning pages if the page size
    // changes.
    const std::size_t kFound = 2 * core::GrabberPage::kFiles + 500;
    std::string page;
    // The links are numbered in page order, which lets the checks below tell a file's place in the
    // list from its name.
    for (std::size_t i = 0; i < kFound; ++i) page += "<a href=\"f" + std::to_string(i) + ".bin\">f</a>\n";
    env.tmp.write("site/many.html", page);
    JorvCmd tool(env.data);
    json project{{"startUrl", env.web->url("/many.html")},
                 {"depth", 1},
                 {"sameSiteOnly", true},
                 {"fileTypes", {"bin"}},
                 {"includePatterns", json::array()},
                 {"excludePatterns", json::array()},
                 {"otherSitesDepth", 0},
                 {"minSizeKb", 0},
                 {"maxSizeKb", 0},
                 {"maxPages", 0},
                 {"concurrency", 4},
                 {"user", nullptr},
                 {"password", nullptr},
                 {"cookies", nullptr}};
    auto started = tool.call("grabber_start", {{"project", project}});
    ASSERT_TRUE(started.contains("ok")) << started;
    std::uint64_t id = started["ok"];
    json state;
    // This answer is asked for without "from", so it starts at the first file and holds one page,
    // while filesTotal tells how many there are in all.
    jorv::tests::eventually(
        [&] {
            state = tool.call("grabber_state", {{"id", id}})["ok"];
            return state["done"] == true;
        },
        15s, 50ms);
    ASSERT_EQ(state["filesTotal"], kFound);
    EXPECT_EQ(state["files"].size(), core::GrabberPage::kFiles);
    EXPECT_EQ(state["files"][0]["url"], env.web->url("/f0.bin"));

    // Pairs a limit with the page size it must lead to: none gives the full page, 10 gives 10, and
    // a limit above the page size is cut down to it.
    const std::pair<json, std::size_t> asks[] = {{json(nullptr), core::GrabberPage::kFiles},
                                                 {json(10), 10},
                                                 {json(kFound), core::GrabberPage::kFiles}};
    for (const auto& [limit, per_page] : asks) {
        std::vector<std::string> urls;
        while (urls.size() < kFound) {
            // The next page starts at the number of files already read, so it begins exactly where
            // the last one ended.
            json args{{"id", id}, {"from", urls.size()}};
            if (!limit.is_null()) args["limit"] = limit;
            auto got = tool.call("grabber_state", args)["ok"];
            // The last page holds what is left over. The check also ends the loop: an empty answer
            // would leave urls unchanged and repeat for ever, but at least one file is still due
            // here, so it fails the assertion.
            ASSERT_EQ(got["files"].size(), std::min(per_page, kFound - urls.size())) << limit;
            for (const auto& f : got["files"]) urls.push_back(f["url"]);
        }
        // Spot checks of every 997th place show that the order is kept without one check per file.
        for (std::size_t i = 0; i < kFound; i += 997)
            EXPECT_EQ(urls[i], env.web->url("/f" + std::to_string(i) + ".bin"));
        // urls holds at least kFound entries by now, and the set drops repeats, so equal sizes
        // mean that no file was sent twice and none was left out.
        EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), kFound) << limit;
    }
    // Reading on from the very end is not an error: it gives an empty page with the total, so a
    // reader that is up to date can simply ask again.
    auto past = tool.call("grabber_changes", {{"id", id}, {"from", kFound}})["ok"];
    EXPECT_TRUE(past["files"].empty());
    EXPECT_EQ(past["filesTotal"], kFound);

    auto last =
        tool.event("grabber-changed", [&](const json& p) { return p["id"] == id && p["done"] == true; });
    ASSERT_FALSE(last.is_null());
    EXPECT_LE(last["payload"]["files"].size(), core::GrabberPage::kFiles);
    // Applies to all lines written so far, answers and notices alike. The 4096 bytes over the
    // page's own bound leave room for the rest of the line.
    for (const auto& line : tool.raw_lines()) EXPECT_LE(line.size(), core::GrabberPage::kBytes + 4096);
}

// The first record has the optional fields filled in and is completed, while the other two are
// bare, so each format shows both what it writes and what it leaves out.
TEST(JorvCmd, ListFilesExportedAndImportedBack) {
    Env env;
    auto a = record(1, env.web->url("/small.bin"), env.downloads, "small.bin");
    a.user = "ann";
    a.referer = "https://ref.example/page";
    a.cookies = "k=v";
    a.description = "The small one";
    a.size = 70000;
    a.status = core::DownloadStatus::Completed;
    auto b = record(2, env.web->url("/big.bin"), env.downloads, "big.bin");
    auto c = record(3, env.web->url("/other.bin"), env.downloads, "other.bin");
    seed_store(env.data, {a, b, c});
    JorvCmd tool(env.data);
    auto out = env.tmp.path() / "out";
    fs::create_directories(out);
    auto host = env.web->url("/").substr(std::string("http://").size());

    // Answers the number of downloads written, or -1 when the call failed, which no expected count
    // can match. EXPECT is used because ASSERT does not work in a function that returns a value.
    auto exported = [&](const std::string& name, const std::string& format, json ids) {
        auto r =
            tool.call("export_list", {{"path", (out / name).string()}, {"format", format}, {"ids", ids}});
        EXPECT_TRUE(r.contains("ok")) << r;
        return r.value("ok", json(-1));
    };
    // An empty id list means all downloads. Ids that match nothing are another case: further down,
    // {42} writes an empty file and answers 0.
    EXPECT_EQ(exported("all.txt", "txt", json::array()), 3);
    // Plain text holds one address a line and nothing else: the first record's user name, referrer
    // and cookie are not in it.
    EXPECT_EQ(read_file(out / "all.txt"), a.url + "\n" + b.url + "\n" + c.url + "\n");
    // Ids in any order, repeated, or matching nothing.
    EXPECT_EQ(exported("two.ef2", "ef2", {3, 1, 1, 99}), 2);
    // The records come out in list order, 1 then 3, although they were asked for as 3, 1, 1, 99.
    // Lines end in CR LF, the user name goes into the address, and a record without a referrer or
    // cookie has no line for it.
    EXPECT_EQ(read_file(out / "two.ef2"), "<\r\nhttp://ann@" + host +
                                              "small.bin\r\nreferer: https://ref.example/page\r\n"
                                              "cookie: k=v\r\n>\r\n<\r\n" +
                                              c.url + "\r\n>\r\n");
    EXPECT_EQ(exported("one.json", "json", {1}), 1);
    // Compared as text and not as parsed JSON, so the order of the keys and the indentation count
    // too. The record's user name and cookie are not written.
    EXPECT_EQ(read_file(out / "one.json"),
              "{\n  \"app\": \"Jorv\",\n  \"version\": 1,\n  \"downloads\": [\n    {\n      \"url\": \"" +
                  a.url + "\",\n      \"fileName\": \"small.bin\",\n      \"saveDir\": \"" +
                  env.downloads.string() +
                  "\",\n      \"referer\": \"https://ref.example/page\",\n      \"description\": \"The small "
                  "one\",\n"
                  "      \"category\": \"general\",\n      \"size\": 70000,\n      \"completed\": true\n    "
                  "}\n  ]\n}");
    // The format name is matched by case: "JSON" is not "json", and the export falls back to plain
    // text, the same bytes as all.txt.
    EXPECT_EQ(exported("caps.json", "JSON", json::array()), 3);
    EXPECT_EQ(read_file(out / "caps.json"), read_file(out / "all.txt"));
    EXPECT_EQ(exported("none.ef2", "ef2", {42}), 0);
    EXPECT_EQ(read_file(out / "none.ef2"), "");
    // The export does not create missing folders; the error names the full path.
    EXPECT_EQ(tool.call("export_list", {{"path", (out / "no" / "x.txt").string()},
                                        {"format", "txt"},
                                        {"ids", json::array()}})["error"],
              "cannot write " + (out / "no" / "x.txt").string() + ": No such file or directory (os error 2)");

    // Each form read back into a link list of the same count.
    for (auto [name, count] : {std::pair{"all.txt", 3}, {"two.ef2", 2}, {"one.json", 1}}) {
        // The count in the answer and the length of the list it points to are checked separately,
        // since a caller shows the one and opens the other.
        auto r = tool.call("import_list", {{"path", (out / name).string()}});
        ASSERT_TRUE(r.contains("ok")) << name << r;
        EXPECT_EQ(r["ok"]["count"], count) << name;
        auto list = tool.call("get_pending_links", {{"id", r["ok"]["pendingLinksId"]}})["ok"];
        EXPECT_EQ(list["source"], "import");
        EXPECT_EQ(list["links"].size(), static_cast<std::size_t>(count)) << name;
    }
    auto from_json = tool.call("import_list", {{"path", (out / "one.json").string()}})["ok"];
    // The description, which only the JSON format carries, comes back as the link's text.
    EXPECT_EQ(tool.call("get_pending_links", {{"id", from_json["pendingLinksId"]}})["ok"]["links"][0]["text"],
              "The small one");

    // Nothing found, a folder, a missing path.
    std::ofstream(out / "empty.txt") << "no addresses here";
    // A file without addresses is no error: the answer is a count of 0 with a null list id, so
    // there is no list to open.
    EXPECT_EQ(tool.call("import_list", {{"path", (out / "empty.txt").string()}})["ok"],
              json({{"pendingLinksId", nullptr}, {"count", 0}}));
    // A folder is named by its last part alone, while a missing file is given with its whole path.
    EXPECT_EQ(tool.call("import_list", {{"path", out.string()}})["error"], "out is a folder");
    EXPECT_EQ(tool.call("import_list", {{"path", (out / "gone.txt").string()}})["error"],
              "cannot read " + (out / "gone.txt").string() + ": No such file or directory (os error 2)");
    // A named pipe is refused at once, and the commands sent after it are answered: its import used to wait
    // for a writer on the dispatcher's thread, and nothing after it was answered.
    auto fifo = out / "list.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sent without waiting, under an id of its own, so that the next command is already in line
    // before this answer is read.
    tool.send(json{{"id", "pipe"}, {"cmd", "import_list"}, {"args", {{"path", fifo.string()}}}}.dump());
    EXPECT_TRUE(tool.call("service_lock").contains("ok"));
    // The wait is bounded, so an import stuck on the pipe fails the test instead of hanging it.
    EXPECT_EQ(tool.answer("pipe", 10s)["error"], "cannot read " + fifo.string() + ": not a regular file");
    // The settings import of one waited for a writer just the same.
    tool.send(json{{"id", "settings-pipe"}, {"cmd", "import_settings"}, {"args", {{"path", fifo.string()}}}}
                  .dump());
    EXPECT_TRUE(tool.call("service_lock").contains("ok"));
    EXPECT_EQ(tool.answer("settings-pipe", 10s)["error"], "not a regular file");
    fs::remove(fifo);
    auto several =
        tool.call("import_link_files", {{"paths",
                                         {out.string(), (out / "gone.txt").string(),
                                          (out / "all.txt").string(), (out / "two.ef2").string()}}});
    ASSERT_TRUE(several.contains("ok")) << several;
    // all.txt gives three addresses and two.ef2 two, five in all. other.bin is in both and counts
    // once; small.bin counts twice because its EF2 form has "ann@" in it. That leaves 4.
    EXPECT_EQ(several["ok"]["count"], 4) << "the EF2 address carries the user name";
    EXPECT_EQ(several["ok"]["files"], 4);
    EXPECT_EQ(several["ok"]["filesWithLinks"], 2);
    // Files that cannot be read are reported in the order given and do not stop the others. "kind"
    // tells the cases apart without reading the text.
    EXPECT_EQ(several["ok"]["errors"],
              json({{{"name", "out"}, {"kind", "folder"}, {"message", "out is a folder"}},
                    {{"name", "gone.txt"},
                     {"kind", "unreadable"},
                     {"message", "cannot read " + (out / "gone.txt").string() +
                                     ": No such file or directory (os error 2)"}}}));

    // Dropped files through the bytes body: the list's links, a file that is no archive, an empty file.
    tool.send(json{{"id", "drop"},
                   {"cmd", "import_dropped_files"},
                   {"bytes", base64_of(dropped_bundle({{"list.ef2", read_file(out / "two.ef2")},
                                                       {"bad.docx", std::string("PK\x03\x04xx", 6)},
                                                       {"empty.txt", ""}}))}}
                  .dump());
    // Three files went in. The list gives two links; bad.docx begins with the zip signature but
    // holds no archive behind it; the empty file gives neither links nor an error, so just one
    // error is expected.
    auto dropped = tool.answer("drop");
    ASSERT_TRUE(dropped.contains("ok")) << dropped;
    EXPECT_EQ(dropped["ok"]["count"], 2);
    EXPECT_EQ(dropped["ok"]["files"], 3);
    ASSERT_EQ(dropped["ok"]["errors"].size(), 1u);
    EXPECT_EQ(dropped["ok"]["errors"][0]["kind"], "unreadable");
    // Only the start of the message is fixed here; the reason in the brackets is left open.
    EXPECT_THAT(dropped["ok"]["errors"][0]["message"].get<std::string>(),
                ::testing::StartsWith("bad.docx: not a readable zip archive ("));
    auto template_list = tool.call("get_pending_links", {{"id", dropped["ok"]["pendingLinksId"]}})["ok"];
    EXPECT_EQ(template_list["referer"], "https://ref.example/page") << "one EF2 file gives its referrer";
    // The whole bundle is 28 bytes and is cut to 20. Its length field still promises 23 bytes of
    // JSON but only 16 follow, so it must be refused as a whole.
    tool.send(json{{"id", "short"},
                   {"cmd", "import_dropped_files"},
                   {"bytes", base64_of(dropped_bundle({{"a", "x"}}).substr(0, 20))}}
                  .dump());
    EXPECT_EQ(tool.answer("short")["error"], "the dropped files did not arrive intact");
}

TEST(JorvCmd, UpdateAndMoveDownloads) {
    Env env;
    seed_store(env.data, {record(1, env.web->url("/small.bin"), env.downloads, "small.bin"),
                          record(2, env.web->url("/big.bin"), env.downloads, "big.bin")});
    JorvCmd tool(env.data);

    // The three patch fields show a rename, a new text and a null for a field; the answer is the
    // changed download itself.
    auto changed = tool.call(
        "update_download",
        {{"id", 1}, {"patch", {{"fileName", "renamed.bin"}, {"description", "mine"}, {"referer", nullptr}}}});
    ASSERT_TRUE(changed.contains("ok")) << changed;
    EXPECT_EQ(changed["ok"]["fileName"], "renamed.bin");
    EXPECT_EQ(changed["ok"]["description"], "mine");
    // json::object() is spelled out because bare braces would make a null patch. The patch is
    // empty but valid, so the unknown id is the reason for the refusal.
    EXPECT_EQ(tool.call("update_download", {{"id", 9}, {"patch", json::object()}})["error"],
              "no such download");

    // Two moves in flight are answered each on its own.
    auto sub = env.downloads / "sub";
    tool.send(json{
        {"id", "m1"}, {"cmd", "move_download"}, {"args", {{"id", 1}, {"newPath", (sub / "a.bin").string()}}}}
                  .dump());
    // A bare "/" has no file name in it, so this move must fail while the one sent just before it
    // succeeds.
    tool.send(json{{"id", "m2"}, {"cmd", "move_download"}, {"args", {{"id", 2}, {"newPath", "/"}}}}.dump());
    // Answers are fetched by id, so it does not matter which of the two moves ends first.
    auto m1 = tool.answer("m1");
    auto m2 = tool.answer("m2");
    ASSERT_TRUE(m1.contains("ok")) << m1;
    // The new path is split into name and folder. The download was not started, so the record is
    // what changes here; the folder "sub" did not exist beforehand.
    EXPECT_EQ(m1["ok"]["fileName"], "a.bin");
    EXPECT_EQ(m1["ok"]["saveDir"], sub.string());
    EXPECT_EQ(m2["error"], "invalid path");
    EXPECT_EQ(tool.finish(), 0);
}

// Through the command door, as a page or a script calls it: a finished file is not put over the user's own
// file by a rename or a move, and is only with the caller's explicit word.
TEST(JorvCmd, AFinishedDownloadIsNotPutOverTheUsersFileUnasked) {
    Env env;
    // The record is marked completed by hand and the matching file is copied into place below,
    // which gives a finished download without running one.
    auto done = record(1, env.web->url("/small.bin"), env.downloads, "small.bin");
    done.status = core::DownloadStatus::Completed;
    seed_store(env.data, {done});
    fs::copy_file(env.site / "small.bin", env.downloads / "small.bin");
    const auto mine = env.downloads / "notes.txt";
    testservers::write_file(mine, "the user's own notes");
    fs::create_directories(env.downloads / "sub");
    // This file has the download's own name in another folder, so a change of folder alone is
    // enough to collide with it.
    testservers::write_file(env.downloads / "sub" / "small.bin", "another file of the user's");
    // Builds the expected refusal from the path that is taken.
    const auto taken = [](const fs::path& p) {
        return p.string() + " is already used by another file or download";
    };
    JorvCmd tool(env.data);

    // The four ways to reach a taken path without permission: a rename, a change of folder, a move
    // with no "replace", and a move with it false. The last two must behave alike, so leaving the
    // key out means no.
    const std::pair<std::string, json> unasked[] = {
        {"update_download", {{"id", 1}, {"patch", {{"fileName", "notes.txt"}}}}},
        {"update_download", {{"id", 1}, {"patch", {{"saveDir", (env.downloads / "sub").string()}}}}},
        {"move_download", {{"id", 1}, {"newPath", mine.string()}}},
        {"move_download", {{"id", 1}, {"newPath", mine.string()}, {"replace", false}}},
    };
    for (const auto& [cmd, args] : unasked) {
        SCOPED_TRACE(args.dump());
        auto answer = tool.call(cmd, args);
        // The change of folder collides with sub/small.bin; the other three cases all aim at
        // notes.txt.
        EXPECT_EQ(answer["error"], taken(args.contains("patch") && args["patch"].contains("saveDir")
                                             ? env.downloads / "sub" / "small.bin"
                                             : mine))
            << answer;
    }
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not the 70000
    // random bytes that would have replaced the text.
    EXPECT_TRUE(read_file(mine) == "the user's own notes") << "the user's file is gone";
    EXPECT_TRUE(read_file(env.downloads / "sub" / "small.bin") == "another file of the user's");
    // After four refusals the download's own file and its record must be untouched too, not just
    // the user's files.
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "small.bin")),
              sha256_hex(read_file(env.site / "small.bin")));
    EXPECT_EQ(tool.call("get_download", {{"id", 1}})["ok"]["fileName"], "small.bin");

    // The save dialog asked the user, who chose to replace it.
    auto replaced = tool.call("move_download", {{"id", 1}, {"newPath", mine.string()}, {"replace", true}});
    ASSERT_TRUE(replaced.contains("ok")) << replaced;
    EXPECT_EQ(replaced["ok"]["savePath"], mine.string());
    EXPECT_EQ(sha256_hex(read_file(mine)), sha256_hex(read_file(env.site / "small.bin")));
    // The file was moved, not copied: after the replacement its old name is free.
    EXPECT_FALSE(fs::exists(env.downloads / "small.bin"));
    EXPECT_EQ(tool.finish(), 0);
}

// Calls sent back to back on one connection take effect in the order sent, however each runs: a rename (a
// job on the blocking pool) before a start (answered inline), a pause (a task) before a start. Calls on
// other downloads do not wait for them.
TEST(JorvCmd, CallsOnOneDownloadTakeEffectInTheOrderSent) {
    Env env;
    seed_store(env.data, {record(1, env.web->url("/small.bin"), env.downloads, "small.bin"),
                          record(2, env.web->url("/big.bin"), env.downloads, "big.bin")});
    JorvCmd tool(env.data);
    // Sends a call without waiting for its answer, so several are in flight at once; waiting would
    // put them in order by itself and prove nothing.
    auto send = [&](const std::string& id, const std::string& cmd, const json& args) {
        tool.send(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    };
    // The start is sent before the rename has answered. If it overtook the rename, the file could
    // be written as small.bin, which the checks below rule out by the new name on disk and the
    // absence of the old one.
    send("rename", "update_download", {{"id", 1}, {"patch", {{"fileName", "renamed.bin"}}}});
    send("start", "start_downloads", {{"ids", {1}}});
    send("other", "get_download", {{"id", 1}});
    auto renamed = tool.answer("rename");
    ASSERT_TRUE(renamed.contains("ok")) << renamed;
    EXPECT_EQ(renamed["ok"]["fileName"], "renamed.bin");
    EXPECT_TRUE(tool.answer("start")["ok"].is_null());
    // Returns a predicate for one download. The id is captured by value because the predicate is
    // used after this call has returned.
    auto completed = [](std::uint64_t id) {
        return [id](const json& p) {
            for (auto& i : p["items"]) {
                if (i["id"] == id && i["status"] == "completed") return true;
            }
            return false;
        };
    };
    ASSERT_FALSE(tool.event("downloads-changed", completed(1)).is_null()) << tool.stderr_text();
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "renamed.bin")),
              sha256_hex(read_file(env.site / "small.bin")));
    EXPECT_FALSE(fs::exists(env.downloads / "small.bin"));

    // Started, paused and started again: it ends running to its end, not stopped.
    send("go", "start_downloads", {{"ids", {2}}});
    send("pause", "pause_downloads", {{"ids", {2}}});
    send("again", "start_downloads", {{"ids", {2}}});
    // All three answers are collected before the completion is awaited; each acts on the same
    // download and answers null.
    for (const auto* id : {"go", "pause", "again"}) EXPECT_TRUE(tool.answer(id)["ok"].is_null()) << id;
    // Had the pause taken effect after the second start, the download would stay stopped and this
    // wait would run out.
    ASSERT_FALSE(tool.event("downloads-changed", completed(2)).is_null()) << tool.stderr_text();
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "big.bin")), sha256_hex(read_file(env.site / "big.bin")));
    EXPECT_EQ(tool.finish(), 0);
}

TEST(JorvCmd, DownloadsRunPauseCompleteAndDelete) {
    // At 256 KiB/s for each request, 4 MiB takes 16 s over a single connection, which leaves time
    // to see the download running and to pause it.
    Env env("limit_rate 256k;");
    seed_store(env.data, {record(1, env.web->url("/big.bin"), env.downloads, "big.bin"),
                          record(2, env.web->url("/small.bin"), env.downloads, "small.bin")});
    JorvCmd tool(env.data);

    EXPECT_TRUE(tool.call("start_downloads", {{"ids", {1}}})["ok"].is_null());
    // Waits for bytes to have arrived, not only for the state, so that the pause below has
    // something to resume from.
    auto progress = tool.event("downloads-changed", [](const json& p) {
        for (auto& i : p["items"]) {
            if (i["id"] == 1 && i["downloaded"].get<std::uint64_t>() > 0 && i["status"] == "downloading")
                return true;
        }
        return false;
    });
    // The streamed lambda runs only when the assertion fails. It gathers the events received so
    // far, each cut to 400 characters, and the process's error output, to show why no progress was
    // seen.
    ASSERT_FALSE(progress.is_null()) << [&] {
        std::string all;
        for (auto& e : tool.events()) all += e.dump().substr(0, 400) + "\n";
        return all + tool.stderr_text();
    }();
    // The event's view has the list's keys.
    auto listed = tool.call("list_downloads")["ok"][0];
    EXPECT_EQ(keys_of(progress["payload"]["items"][0]), keys_of(listed));
    // The counts of keys are fixed, 26 in a list row and 35 in the detail view, so adding a field
    // to either view means changing the number here.
    EXPECT_EQ(listed.size(), 26u);

    auto detail = tool.call("get_download", {{"id", 1}});
    ASSERT_TRUE(detail.contains("ok")) << detail;
    EXPECT_EQ(detail["ok"].size(), 35u);  // with its log lines by key (logTexts)
    EXPECT_TRUE(detail["ok"]["segments"].is_array());

    EXPECT_TRUE(tool.call("pause_downloads", {{"ids", {1}}})["ok"].is_null());
    // The answer to the pause is followed by an event with the stopped state; it is awaited here
    // so that the start below acts on a download that has stopped.
    ASSERT_FALSE(tool.event("downloads-changed",
                            [](const json& p) {
                                for (auto& i : p["items"]) {
                                    if (i["id"] == 1 && i["status"] == "stopped") return true;
                                }
                                return false;
                            })
                     .is_null());
    // One call resumes the paused download and starts the one that has not run yet.
    EXPECT_TRUE(tool.call("start_downloads", {{"ids", {1, 2}}})["ok"].is_null());
    // Waits for the completion itself and answers whether it came, unlike the lambdas of other
    // tests that only build a predicate.
    auto completed = [&](int id) {
        return !tool.event("downloads-changed",
                           [id](const json& p) {
                               for (auto& i : p["items"]) {
                                   if (i["id"] == id && i["status"] == "completed") return true;
                               }
                               return false;
                           })
                    .is_null();
    };
    ASSERT_TRUE(completed(1));
    ASSERT_TRUE(completed(2));
    // The first file was fetched in two goes, so equal hashes show that the parts before and after
    // the pause were joined correctly.
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "big.bin")), sha256_hex(read_file(env.site / "big.bin")));
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "small.bin")),
              sha256_hex(read_file(env.site / "small.bin")));
    // No part file may be left behind once both downloads are complete.
    EXPECT_TRUE(tool.call("find_orphan_parts")["ok"].empty());

    // Without the files, then with them.
    EXPECT_TRUE(tool.call("delete_downloads", {{"ids", {2}}, {"deleteFiles", false}})["ok"].is_null());
    EXPECT_TRUE(fs::exists(env.downloads / "small.bin"));
    EXPECT_TRUE(tool.call("delete_downloads", {{"ids", {1}}, {"deleteFiles", true}})["ok"].is_null());
    EXPECT_FALSE(fs::exists(env.downloads / "big.bin"));
    EXPECT_TRUE(tool.call("list_downloads")["ok"].empty());
    // A delete is told to listeners too: the ids of deleted downloads come in the event's
    // "removed" list and not among its items.
    ASSERT_FALSE(tool.event("downloads-changed",
                            [](const json& p) {
                                for (auto& r : p["removed"]) {
                                    if (r == 1) return true;
                                }
                                return false;
                            })
                     .is_null());
    // Both downloads are gone already, so there is nothing to delete; the answer is the count 0,
    // not an error.
    EXPECT_EQ(tool.call("delete_completed")["ok"], 0);
    EXPECT_EQ(tool.finish(), 0);
}

TEST(JorvCmd, APauseIsAnsweredOnceItsProgressIsStored) {
    // At 4 MiB/s for each request, a file of 48 MiB takes 12 s over one connection, so all six
    // downloads can be seen moving and paused before they end.
    Env env("limit_rate 4m;");
    random_file(env.site / "large.bin", 48 << 20);
    std::vector<core::DownloadRecord> records;
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 6; ++id) {
        // The query makes six different addresses out of one file, since nginx picks the file by
        // the path alone.
        records.push_back(record(id, env.web->url("/large.bin?n=" + std::to_string(id)), env.downloads,
                                 "large-" + std::to_string(id) + ".bin"));
        ids.push_back(id);
    }
    seed_store(env.data, records);
    {
        // The inner block ends the process before the store is opened below, so the test reads
        // what was on disk and shares the file with no one.
        JorvCmd tool(env.data);
        EXPECT_TRUE(tool.call("start_downloads", {{"ids", ids}})["ok"].is_null());
        // Collects ids over many events, as one event need not carry all six downloads. The wait
        // ends when each of them has been seen with bytes received.
        std::set<std::uint64_t> moving;
        ASSERT_FALSE(tool.event("downloads-changed",
                                [&](const json& p) {
                                    for (auto& i : p["items"]) {
                                        if (i["status"] == "downloading" &&
                                            i["downloaded"].get<std::uint64_t>() > 0)
                                            moving.insert(i["id"].get<std::uint64_t>());
                                    }
                                    return moving.size() == ids.size();
                                })
                         .is_null());
        EXPECT_TRUE(tool.call("pause_downloads", {{"ids", ids}})["ok"].is_null());
        // Killed right after the pause has answered, with no clean close that could still save
        // anything. What the store holds now was written before the answer.
        tool.kill_hard();
    }
    auto store = core::Store::open(env.data / "jorv.db");
    ASSERT_TRUE(store) << store.error();
    for (const auto& r : (*store)->load_downloads()) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(r.status, core::DownloadStatus::Stopped) << "the pause was answered before it was stored";
        // The stored progress must be above zero as well: a state saved without its byte count
        // would lose the work already done.
        EXPECT_GT(r.downloaded, 0u);
    }
}

TEST(JorvCmd, ListsDownloadsInStretchesWithTheWholeListsCountsOnTheFirst) {
    // At 64 KiB/s for each request, 4 MiB takes 64 s over one connection, so the download started
    // near the end is still running when the counts are read.
    Env env("limit_rate 64k;");
    std::vector<core::DownloadRecord> records;
    // Ids with gaps: a stretch goes on from the id after the last one, not from a position.
    for (std::uint64_t id : {1, 2, 3, 5, 8, 9, 12}) {
        auto r = record(id, env.web->url("/big.bin?n=" + std::to_string(id)), env.downloads,
                        "f" + std::to_string(id) + ".bin");
        // These three lines give the counts expected below. Of seven downloads, 2 and 9 are
        // finished, leaving five unfinished; 9 and 12 are video, leaving five in general; 3 and 8
        // are in the main queue.
        if (id == 2 || id == 9) r.status = core::DownloadStatus::Completed;
        if (id == 9 || id == 12) r.category = "video";
        if (id == 3 || id == 8) r.queue_id = "main";
        records.push_back(r);
    }
    seed_store(env.data, records);
    JorvCmd tool(env.data);

    // Without "after" the stretch starts at the beginning of the list; only this first one carries
    // the counts.
    auto first = tool.call("list_downloads_page", {{"limit", 3}});
    ASSERT_TRUE(first.contains("ok")) << first;
    EXPECT_EQ(first["ok"]["more"], true);
    EXPECT_EQ(first["ok"]["total"], 7);
    EXPECT_EQ(first["ok"]["counts"], json::parse(R"({"nodes": [
        {"node": "all", "count": 7}, {"node": "unfinished", "count": 5}, {"node": "finished", "count": 2},
        {"node": "cat:general", "count": 5}, {"node": "cat:video", "count": 2}, {"node": "queue:main", "count": 2}],
        "active": 0, "queued": 0, "rate": 0})"));

    // The stretches, one after the other, are the whole list as it answers it.
    json rows = first["ok"]["items"];
    // Goes on from the id of the last row held. With a limit of 3 the stretches are 1, 2, 3, then
    // 5, 8, 9, then 12, and "more" turns false with the last.
    for (auto page = first["ok"]; page["more"] == true;) {
        auto next = tool.call("list_downloads_page", {{"after", rows.back()["id"]}, {"limit", 3}});
        ASSERT_TRUE(next.contains("ok")) << next;
        page = next["ok"];
        // Later stretches leave the counts null but still repeat the total.
        EXPECT_TRUE(page["counts"].is_null());
        EXPECT_EQ(page["total"], 7);
        for (auto& row : page["items"]) rows.push_back(row);
    }
    EXPECT_EQ(rows, tool.call("list_downloads")["ok"]);

    // Reduces an answer to its ids and whether more follow, the two things the cases below
    // compare.
    auto ids_of = [&](const json& args) {
        auto answer = tool.call("list_downloads_page", args);
        std::vector<std::uint64_t> ids;
        for (auto& row : answer["ok"]["items"]) ids.push_back(row["id"]);
        return std::pair{ids, answer["ok"]["more"] == true};
    };
    using Ids = std::vector<std::uint64_t>;
    // "after" need not be an existing id: 4 leads to 5. The last id, 12, gives an empty stretch
    // with nothing more to come, while a limit of 0 gives an empty stretch that still says more,
    // so an empty answer alone does not mean the end.
    const std::vector<std::tuple<json, Ids, bool>> cases = {
        {{{"after", 3}, {"limit", 2}}, {5, 8}, true},
        {{{"after", 4}, {"limit", 1}}, {5}, true},
        {{{"after", 9}, {"limit", 5}}, {12}, false},
        {{{"after", 12}, {"limit", 5}}, {}, false},
        {{{"after", 0}, {"limit", 100}}, {1, 2, 3, 5, 8, 9, 12}, false},
        {{{"limit", 0}}, {}, true},
    };
    for (const auto& [args, want, more] : cases) {
        EXPECT_EQ(ids_of(args), std::pair(want, more)) << args;
    }
    EXPECT_EQ(tool.call("list_downloads_page")["error"],
              "invalid args `limit` for command `list_downloads_page`: command list_downloads_page missing "
              "required key limit");

    // A download deleted between two stretches is simply not in the next one.
    EXPECT_TRUE(tool.call("delete_downloads", {{"ids", {5}}, {"deleteFiles", false}})["ok"].is_null());
    // With 5 deleted, the same question that gave 5 and 8 now gives 8 and 9, and 12 is still to
    // come.
    EXPECT_EQ(ids_of({{"after", 3}, {"limit", 2}}), std::pair(Ids{8, 9}, true));

    // A running download counts as active, with its rate, while it is running.
    EXPECT_TRUE(tool.call("start_downloads", {{"ids", {1}}})["ok"].is_null());
    // Waits for a speed above zero, because the rate checked below is zero until the first speed
    // has been measured.
    ASSERT_FALSE(tool.event("downloads-changed",
                            [](const json& p) {
                                for (auto& i : p["items"]) {
                                    if (i["id"] == 1 && i["status"] == "downloading" &&
                                        i["speed"].get<std::uint64_t>() > 0)
                                        return true;
                                }
                                return false;
                            })
                     .is_null());
    // A limit of 1 is enough, as the counts cover the whole list however short the stretch is: six
    // downloads after the delete.
    auto counts = tool.call("list_downloads_page", {{"limit", 1}})["ok"]["counts"];
    EXPECT_EQ(counts["nodes"][0], json::parse(R"({"node": "all", "count": 6})"));
    EXPECT_EQ(counts["active"], 1);
    EXPECT_GT(counts["rate"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(tool.call("pause_downloads", {{"ids", {1}}})["ok"].is_null());
    EXPECT_EQ(tool.finish(), 0);
}

TEST(JorvCmd, RedownloadStartsAgainFromNothing) {
    Env env;
    seed_store(env.data, {record(1, env.web->url("/small.bin"), env.downloads, "small.bin")});
    JorvCmd tool(env.data);
    tool.call("start_downloads", {{"ids", {1}}});
    auto done = [](const json& p) {
        for (auto& i : p["items"]) {
            if (i["id"] == 1 && i["status"] == "completed") return true;
        }
        return false;
    };
    ASSERT_FALSE(tool.event("downloads-changed", done).is_null());
    // Marks where the second run's events begin. The first completion looks just like the one
    // awaited, so without this number it would be taken for it.
    auto before = tool.events().size();
    fs::remove(env.downloads / "small.bin");
    // Leaves wrong contents under the file's name: the redownload must replace them and not save
    // beside them or keep them.
    testservers::write_file(env.downloads / "small.bin", "stale");
    EXPECT_TRUE(tool.call("redownload", {{"id", 1}})["ok"].is_null());
    // A second completion after the redownload, with the server's bytes in place.
    jorv::tests::eventually(
        [&] {
            auto all = tool.events();
            bool again = false;
            // Looks only at events from the mark on, and at the name before the payload, since
            // other events have payloads of another form.
            for (std::size_t k = before; k < all.size(); ++k)
                again |= all[k]["event"] == "downloads-changed" && done(all[k]["payload"]);
            return again;
        },
        10s, 50ms);
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "small.bin")),
              sha256_hex(read_file(env.site / "small.bin")));
    EXPECT_EQ(tool.call("redownload", {{"id", 9}})["error"], "no such download");
    EXPECT_EQ(tool.finish(), 0);
}

// Killed after the finished file went to its name and before the completion was recorded (while the
// antivirus program checks it): the next start finishes it as it is, without asking the server again
// and without a second copy.
TEST(JorvCmd, AKillBetweenPlacingTheFileAndRecordingItFinishesOnTheNextStart) {
    Env env;
    seed_store(env.data, {record(1, env.web->url("/small.bin"), env.downloads, "small.bin")});
    // The check of the first run waits to be killed; a later one passes.
    auto scan = env.tmp.path() / "scan";
    // The script leaves a mark beside itself, scan.seen, and then sleeps, which holds the download
    // at the check. On the next run the mark is there and it exits with 0 at once.
    testservers::write_file(scan,
                            "#!/bin/sh\n[ -e \"$0.seen\" ] && exit 0\n: > \"$0.seen\"\nexec sleep 60\n");
    // The file was written as plain text; without the execute permission it could not be run as
    // the antivirus program.
    fs::permissions(scan, fs::perms::owner_all);
    auto done = [](const json& p) {
        for (auto& i : p["items"]) {
            if (i["id"] == 1 && i["status"] == "completed") return true;
        }
        return false;
    };
    {
        JorvCmd tool(env.data);
        auto patched = tool.call(
            "patch_settings",
            {{"patch",
              {{"antivirus", {{"enabled", true}, {"program", scan.string()}, {"args", "\"[File]\""}}}}}});
        ASSERT_TRUE(patched.contains("ok")) << patched;
        EXPECT_TRUE(tool.call("start_downloads", {{"ids", {1}}})["ok"].is_null());
        // The mark shows that the check has begun, which is the moment the kill has to hit.
        ASSERT_TRUE(jorv::tests::eventually([&] { return fs::exists(env.tmp.path() / "scan.seen"); }))
            << tool.stderr_text();
        tool.kill_hard();
    }
    ASSERT_TRUE(fs::exists(env.downloads / "small.bin"));
    // The number of requests the server has had so far. It is compared again at the end, when it
    // must not have grown.
    auto asked = env.web->requests().size();

    JorvCmd tool(env.data);
    // The kill came after the file was in place and before its completion was recorded.
    EXPECT_EQ(tool.call("get_download", {{"id", 1}})["ok"]["status"], "stopped");
    EXPECT_TRUE(tool.call("start_downloads", {{"ids", {1}}})["ok"].is_null());
    ASSERT_FALSE(tool.event("downloads-changed", done).is_null()) << tool.stderr_text();
    auto rec = tool.call("get_download", {{"id", 1}})["ok"];
    EXPECT_EQ(rec["fileName"], "small.bin");
    // The sizes must be right although nothing was transferred in this run.
    EXPECT_EQ(rec["downloaded"], 70000);
    EXPECT_EQ(rec["size"], 70000);
    EXPECT_FALSE(rec["completedAt"].is_null());
    EXPECT_TRUE(rec["segments"].empty()) << rec["segments"];
    std::vector<std::string> files;
    // Lists the whole folder, so that a numbered second copy or a leftover part file would show up
    // as an extra name.
    for (const auto& e : fs::directory_iterator(env.downloads)) files.push_back(e.path().filename().string());
    EXPECT_THAT(files, ::testing::ElementsAre("small.bin"));
    EXPECT_EQ(sha256_hex(read_file(env.downloads / "small.bin")),
              sha256_hex(read_file(env.site / "small.bin")));
    // An equal count shows that the second run finished the download from the file on disk alone.
    EXPECT_EQ(env.web->requests().size(), asked);
    EXPECT_EQ(tool.finish(), 0);
}

TEST(JorvCmd, QueueCommands) {
    Env env;
    // Three downloads of one address under different names; their contents do not matter here,
    // only their places in the queue.
    seed_store(env.data, {record(1, env.web->url("/small.bin"), env.downloads, "a.bin"),
                          record(2, env.web->url("/small.bin"), env.downloads, "b.bin"),
                          record(3, env.web->url("/small.bin"), env.downloads, "c.bin")});
    JorvCmd tool(env.data);
    auto queues = tool.call("list_queues")["ok"];
    ASSERT_GE(queues.size(), 2u);
    EXPECT_EQ(queues[0]["id"], "main");

    // A name of blanks alone counts as no name and gets the default one.
    auto q = tool.call("create_queue", {{"name", "  "}})["ok"];
    EXPECT_EQ(q["name"], "New queue");
    std::string id = q["id"];
    EXPECT_THAT(id, ::testing::MatchesRegex("q-[0-9a-f]{8}"));
    // The queue now holds 1, 2, 3, and the move puts 3 on top. The order sent in the update below,
    // 2, 3, 1, differs from both, so it can only come from the update.
    tool.call("set_queue", {{"ids", {1, 2, 3}}, {"queueId", id}});
    EXPECT_TRUE(
        tool.call("move_in_queue", {{"queueId", id}, {"ids", {3}}, {"direction", "top"}})["ok"].is_null());
    // Both numbers are outside the allowed range. They are brought to the nearest limit, 0 to 1
    // and 5000 to 1000, and the update is not refused.
    q["filesAtOnce"] = 0;
    q["maxRetries"] = 5000;
    q["items"] = {2, 3, 1};
    auto updated = tool.call("update_queue", {{"queue", q}});
    ASSERT_TRUE(updated.contains("ok")) << updated;
    EXPECT_EQ(updated["ok"]["filesAtOnce"], 1);
    EXPECT_EQ(updated["ok"]["maxRetries"], 1000);
    // The extra brackets are needed because the macro would otherwise split its arguments at the
    // commas inside the braces.
    EXPECT_EQ(updated["ok"]["items"], (json{2, 3, 1}));
    // This event's payload is the list of queues itself, so the changed one is looked for by its
    // id.
    ASSERT_FALSE(tool.event("queues-changed",
                            [&](const json& p) {
                                for (auto& x : p) {
                                    if (x["id"] == id && x["items"] == json{2, 3, 1}) return true;
                                }
                                return false;
                            })
                     .is_null());
    EXPECT_EQ(tool.call("update_queue", {{"queue", {{"id", "nope"}}}})["error"], "no such queue");
    EXPECT_EQ(tool.call("delete_queue", {{"id", "main"}})["error"], "built-in queues cannot be deleted");
    EXPECT_TRUE(tool.call("start_queue", {{"id", id}})["ok"].is_null());
    EXPECT_TRUE(tool.call("stop_queue", {{"id", id}})["ok"].is_null());
    EXPECT_TRUE(tool.call("cancel_when_done")["ok"].is_null());
    EXPECT_TRUE(tool.call("delete_queue", {{"id", id}})["ok"].is_null());
    // Deleting a queue does not delete its downloads; they stay in the list without a queue.
    EXPECT_TRUE(tool.call("get_download", {{"id", 1}})["ok"]["queueId"].is_null());
    EXPECT_EQ(tool.finish(), 0);
}

// The services file's time scale reaches the preview's wait: a server that never answers ends in the 30 s
// text long before 30 s, while an archive on nginx is still listed whole. Nothing lands in the downloads.
TEST(JorvCmd, ZipPreviewOnTheTestServicesTimeScale) {
    Env env;
    // Makes a real archive with two entries, so the names below come from reading its directory. A
    // result of 0 means the script ran without an error.
    ASSERT_EQ(testservers::run_command({"python3", "-c",
                                        "import zipfile,sys\n"
                                        "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
                                        "  z.writestr('docs/readme.txt', b'x'*1000)\n"
                                        "  z.writestr('setup.exe', b'y'*5000)\n",
                                        (env.site / "a.zip").string()}),
              0);
    // Stands for a server that takes the connection's time and gives no answer.
    testservers::SilentPort silent;
    seed_store(env.data, {record(1, env.web->url("/a.zip"), env.downloads, "a.zip"),
                          record(2, silent.url("/silent.zip"), env.downloads, "silent.zip")});
    auto services = env.tmp.path() / "services.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process below reads it. At a scale of 0.02 a wait of 30 s becomes 0.6 s.
    std::ofstream(services) << R"({"timeScale":0.02})";
    JorvCmd tool(env.data, {"--test-services", services.string()});

    auto listed = tool.call("zip_preview", {{"id", 1}});
    ASSERT_TRUE(listed.contains("ok")) << listed;
    std::vector<std::string> names;
    for (const auto& e : listed["ok"]["entries"]) names.push_back(e["name"]);
    EXPECT_THAT(names, ::testing::ElementsAre("docs/readme.txt", "setup.exe"));

    // Unscaled, the answer would take the whole 30 s and this wait would give up first.
    tool.send(json{{"id", "silent"}, {"cmd", "zip_preview"}, {"args", {{"id", 2}}}}.dump());
    auto silent_answer = tool.answer("silent", 20s);
    // The text still speaks of 30 seconds: the scale shortens the wait, not the words.
    EXPECT_EQ(silent_answer["error"], "the server did not answer within 30 seconds") << silent_answer;
    EXPECT_TRUE(fs::is_empty(env.downloads));
    EXPECT_EQ(tool.finish(), 0);
}

// While a maintenance notice holds, every door to new work answers with the one refusal, its kind beside its
// text, so a caller tells it without reading the words; a failure nothing acts on stays its text alone.
TEST(JorvCmd, AServicePauseAnswersWithItsKindBesideItsText) {
    Env env;
    // The status page is served over https, so its certificate authority is made here and handed
    // to the process through "caFile".
    testservers::TestCa ca(env.tmp.path() / "ca");
    auto status_root = env.tmp.path() / "status";
    testservers::write_file(status_root / "status.json", R"({"status":"maintenance","title":"Back soon"})");
    // A second server apart from the one in env, so the download addresses stay reachable while
    // the notice holds; a refusal below cannot be a network failure.
    testservers::Nginx status({.root = status_root, .https = true, .ca = &ca});
    seed_store(env.data, {record(1, env.web->url("/small.bin"), env.downloads, "small.bin")});
    auto services = env.tmp.path() / "services.json";
    std::ofstream(services) << json{{"statusUrl", status.url("/status.json")},
                                    {"caFile", ca.ca_cert().string()}};
    JorvCmd tool(env.data, {"--test-services", services.string()});
    // The notice is read by the process in its own time, so the lock is polled. The calls below
    // would be let through if they came before it.
    ASSERT_TRUE(
        jorv::tests::eventually([&] { return tool.call("service_lock")["ok"]["locked"] == true; }, 20s));

    // Some of these calls could not succeed anyway: no offer or link list with id 1 was made, and
    // the grabber project has just its start address. They still expect the pause text, so the
    // pause has to be checked before those things.
    const std::pair<const char*, json> doors[] = {
        {"add_download", {{"req", {{"url", env.web->url("/small.bin")}}}}},
        {"start_downloads", {{"ids", {1}}}},
        {"resume_all", json::object()},
        {"start_queue", {{"id", "main"}}},
        {"redownload", {{"id", 1}}},
        {"new_pending_from_url", {{"url", env.web->url("/small.bin")}}},
        {"confirm_pending", {{"id", 1}, {"req", {{"url", env.web->url("/small.bin")}}}}},
        {"add_links", {{"req", {{"pendingId", 1}, {"urls", {env.web->url("/small.bin")}}}}}},
        {"grabber_start", {{"project", {{"startUrl", env.web->url("/")}}}}},
    };
    for (const auto& [cmd, args] : doors) {
        auto refused = tool.call(cmd, args);
        EXPECT_EQ(refused["error"], "Jorv is paused: work is in progress") << cmd << " " << refused;
        EXPECT_EQ(refused["kind"], "servicePaused") << cmd << " " << refused;
    }
    auto missing = tool.call("get_download", {{"id", 99}});
    // The whole answer is compared, so an extra "kind" key would fail it. The id is taken from the
    // answer itself, as the driver chooses it. The brackets keep the macro from splitting at the
    // commas.
    EXPECT_EQ(missing, (json{{"id", missing["id"]}, {"error", "no such download"}}));
    // Reading still works during the pause, and the refused start has left the download as it was.
    EXPECT_EQ(tool.call("get_download", {{"id", 1}})["ok"]["status"], "stopped");
    EXPECT_EQ(tool.finish(), 0);
}

TEST(JorvCmd, AFolderInUseOrUnusableIsAnError) {
    Env env;
    seed_store(env.data, {});
    JorvCmd first(env.data);
    // An answered call proves that the first process is up and holds the folder; without it the
    // second could get there first and the test would fail by chance.
    ASSERT_TRUE(first.call("list_downloads").contains("ok"));
    JorvCmd second(env.data);
    // The second process gives up by itself with exit code 1, and the first goes on to end
    // normally.
    EXPECT_EQ(second.finish(), 1);
    EXPECT_THAT(second.stderr_text(), ::testing::HasSubstr("Jorv is already running"));
    EXPECT_EQ(first.finish(), 0);

    // A plain file stands where the data folder should be, so no folder can be made or opened
    // there.
    testservers::write_file(env.tmp.path() / "file", "x");
    JorvCmd bad(env.tmp.path() / "file");
    EXPECT_EQ(bad.finish(), 1);
}

// The data folder removed under a running jorv-cmd: a toast says so once, the list is written there again,
// and after a kill (no clean close) the next run shows every download and setting.
TEST(JorvCmd, ADataFolderRemovedWhileRunningIsWrittenThereAgain) {
    Env env;
    seed_store(env.data, {record(1, env.web->url("/small.bin"), env.downloads, "small.bin")});
    auto told = [](const json& p) {
        return p["message"] == "The data folder was removed; the download list is saved there again";
    };
    // Declared outside the inner block because the id is needed again after the first process has
    // been killed.
    std::uint64_t added = 0;
    {
        JorvCmd tool(env.data);
        ASSERT_TRUE(tool.call("list_downloads").contains("ok"));
        // As `rm -rf` does it: the engine may write the folder again before its last entry goes.
        std::error_code removing;
        // The overload with an error code is used because the removal can fail when the folder is
        // being filled again meanwhile; the throwing one would end the test there.
        fs::remove_all(env.data, removing);
        auto answer = tool.call("add_download", {{"req", {{"url", env.web->url("/big.bin")}}}});
        ASSERT_TRUE(answer.contains("ok")) << answer;
        added = answer["ok"];
        // A setting is changed as well as the list, so that both can be looked for after the
        // restart.
        ASSERT_TRUE(tool.call("patch_settings", {{"patch", {{"maxRetries", 7}}}}).contains("ok"));
        ASSERT_FALSE(tool.event("toast", told, std::chrono::seconds(10)).is_null()) << tool.stderr_text();
        // The lock file has to come back with the data, as the folder it was in is gone.
        EXPECT_TRUE(fs::exists(env.data / "jorv.lock"));
        tool.kill_hard();
    }
    JorvCmd tool(env.data);
    auto list = tool.call("list_downloads");
    std::vector<std::uint64_t> ids;
    for (const auto& d : list["ok"]) ids.push_back(d["id"]);
    // Sorted so that the comparison does not depend on the list's order. Record 1 was stored
    // before the folder was removed and the other added after, so both kinds must have been
    // written again.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, added})) << list;
    EXPECT_EQ(tool.call("get_settings")["ok"]["maxRetries"], 7);
    EXPECT_EQ(tool.finish(), 0);
}

}  // namespace
}  // namespace jorv
