// jorv-media run as a program against the nginx-served test media: its two commands' output contracts
// and its failures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/servers/launchers.hpp"
#include "tests/support/test_media.hpp"

namespace fs = std::filesystem;
using namespace jorv;

namespace {

// Runs the jorv-media binary through a shell, captures its exit status, standard output and
// standard error in this struct, and checks them against the output contract. jorv_media() does
// the running, with output redirected to files in a temporary folder that are read back once the
// program has ended. Successful runs are checked partly as raw text, which pins key order and
// spacing, and partly as parsed JSON; failing runs are checked by status and message.
struct Run {
    int status = 0;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The sandbox is a local, so its folder has to last until both files have been read; what is
// returned are copies.
Run jorv_media(std::vector<std::string> args) {
    jorv::tests::Sandbox dir;
    auto out = dir.path() / "out";
    auto err = dir.path() / "err";
    // With sh -c, the word after the script becomes $0 and the rest become $1, $2 and so on. The
    // script takes the two output paths, shifts them away and runs what remains as the command.
    // Passing the values as arguments keeps spaces and quotes in them from being read as shell
    // code. The proxy variables are removed so that requests go straight to the local server, and
    // exec makes the program's status that of the shell.
    std::vector<std::string> argv{"/bin/sh",
                                  "-c",
                                  "o=$1; e=$2; shift 2; exec env -u http_proxy -u HTTP_PROXY -u all_proxy -u "
                                  "ALL_PROXY \"$@\" >\"$o\" 2>\"$e\"",
                                  "sh",
                                  out.string(),
                                  err.string(),
                                  std::string(JORV_BINARY_DIR) + "/bin/jorv-media"};
    argv.insert(argv.end(), args.begin(), args.end());
    Run r;
    r.status = testservers::run_command(argv);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// ordered_json keeps the keys as they stood in the text, so this checks the printed order; plain
// nlohmann::json would sort them.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

}  // namespace

TEST(JorvMediaTool, ResolvePrintsTheProbesRecord) {
    auto& media = tests::TestMedia::shared();
    auto r = jorv_media({"resolve", media.url("/hls/master.m3u8")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("}\n"));
    // Together with the ending above, this means the whole record is one line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_TRUE(r.out.starts_with(
        R"({"kind":"hls","variants":[{"id":"v0","label":"360p · 900 kbps · avc1.64001e","width":640,"height":360,"bandwidth":900000,"codecs":"avc1.64001e,mp4a.40.2"},)"))
        << r.out;
    EXPECT_NE(
        r.out.find(
            R"("audio":[{"id":"a0","label":"English (en) · AAC","width":null,"height":null,"bandwidth":null,"codecs":"mp4a.40.2"}],"duration":)"),
        std::string::npos)
        << r.out;
    // The duration's number lies between the previous fragment and this one, so its exact value is
    // left open.
    EXPECT_TRUE(r.out.ends_with(R"(,"encrypted":false,"live":false})"
                                "\n"));
}

TEST(JorvMediaTool, PlanPrintsTracksAndPieces) {
    auto& media = tests::TestMedia::shared();
    auto r = jorv_media({"plan", media.url("/hls/master.m3u8"), "--variant", "v1", "--audio", "a0"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"label", "duration", "encrypted", "live", "tracks"}));
    // The label joins the chosen variant and the chosen audio with " + ".
    EXPECT_EQ(j["label"], "180p \u00b7 300 kbps \u00b7 avc1.64000d + English (en) \u00b7 AAC");
    ASSERT_EQ(j["tracks"].size(), 2u);
    const auto& video = j["tracks"][0];
    EXPECT_EQ(keys(video), (std::vector<std::string>{"name", "container", "bandwidth", "codecs", "pieces"}));
    EXPECT_EQ(video["name"], "video");
    EXPECT_EQ(video["container"], "ts");
    EXPECT_EQ(video["bandwidth"], 300000);
    EXPECT_TRUE(video["codecs"].is_null());
    EXPECT_EQ(keys(video["pieces"][0]), (std::vector<std::string>{"url", "range", "duration", "init"}));
    // Addresses are printed in full, already resolved against the playlist; a null range means the
    // whole file.
    EXPECT_EQ(video["pieces"][0]["url"], media.url("/hls/v1/seg0.ts"));
    EXPECT_TRUE(video["pieces"][0]["range"].is_null());
    EXPECT_EQ(j["tracks"][1]["name"], "audio");

    auto single = jorv_media({"plan", media.url("/hls/single/index.m3u8")});
    ASSERT_EQ(single.status, 0) << single.err;
    auto s = nlohmann::ordered_json::parse(single.out);
    // Ranges are printed as a pair with an inclusive end, so if the first piece ended at 999 the
    // second would start at 1000. The first piece must have a range for this to work.
    auto range = s["tracks"][0]["pieces"][1]["range"];
    ASSERT_TRUE(range.is_array());
    EXPECT_EQ(range[0], s["tracks"][0]["pieces"][0]["range"][1].get<std::uint64_t>() + 1);

    // With --audio-only the audio track stands first in the list, and its init piece has no
    // duration.
    auto dash = jorv_media({"plan", media.url("/dash/timeline/manifest.mpd"), "--audio-only"});
    ASSERT_EQ(dash.status, 0) << dash.err;
    auto d = nlohmann::ordered_json::parse(dash.out);
    EXPECT_EQ(d["tracks"][0]["container"], "mp4");
    EXPECT_EQ(d["tracks"][0]["pieces"][0]["init"], true);
    EXPECT_TRUE(d["tracks"][0]["pieces"][0]["duration"].is_null());
}

TEST(JorvMediaTool, FailuresPrintTheDisplayText) {
    auto& media = tests::TestMedia::shared();
    auto missing = jorv_media({"resolve", media.url("/nothing.m3u8")});
    EXPECT_EQ(missing.status, 1);
    // Nothing goes to standard output on failure, so a caller reading it cannot mistake an error
    // for a record.
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "HTTP error: " + media.url("/nothing.m3u8") + ": HTTP 404\n");
    // The master loads, but it has no variant with this number.
    auto variant = jorv_media({"plan", media.url("/hls/master.m3u8"), "--variant", "v7"});
    EXPECT_EQ(variant.status, 1);
    EXPECT_EQ(variant.err, "no playable variant found\n");
    // A word that is neither resolve nor plan fails as well; here just the status is fixed, not
    // the text.
    auto usage = jorv_media({"fetch", media.url("/hls/master.m3u8")});
    EXPECT_EQ(usage.status, 1);
}
