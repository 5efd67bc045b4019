// Whole manifests in the shapes real servers send (tests/fixtures/manifests/), each read into a short
// summary: what a person would be offered and what would be fetched.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/fmt.hpp"
#include "media/dash.hpp"
#include "media/hls.hpp"
#include "tests/support/files.hpp"
#include "tests/support/paths.hpp"

using namespace jorv::media;
namespace fs = std::filesystem;

namespace {

// Reduces each manifest fixture to a single line of text and compares it with a table, so one
// string equality covers labels, order, flags, durations and the first and last piece. summary()
// reads the file, picks the DASH or HLS parser by the file's extension and hands the result to the
// describe() overload for its type, which builds the line from the small helpers. The test then
// walks the folder and the table together, so that neither can hold an entry the other lacks.
std::string labels(const std::vector<Variant>& vs) {
    std::string out;
    for (const auto& v : vs) out += (out.empty() ? "" : " | ") + v.id + " " + v.label;
    return out;
}

// Path and query are kept while host and fragment are left out, to keep the table readable. A
// range prints as "0-718", and one without an end as "500-".
std::string piece(const Piece& p) {
    auto url = p.url.url();
    std::string out = std::string(url.pathname()) + std::string(url.search());
    if (p.init) out += " init";
    if (p.range)
        out += fmt::format(" {}-{}", p.range->start, p.range->end ? std::to_string(*p.range->end) : "");
    return out;
}

std::string pieces(const std::vector<Piece>& ps) {
    // front() and back() are undefined on an empty vector, so the empty case leaves first. A list
    // of one piece shows it as both first and last.
    if (ps.empty()) return "no pieces";
    return fmt::format("{} pieces, first {}, last {}", ps.size(), piece(ps.front()), piece(ps.back()));
}

// Both lists are converted to Variant first, so that labels() can serve masters and DASH manifests
// alike.
std::string describe(const hls::Master& m) {
    std::vector<Variant> video, audio;
    for (const auto& v : m.variants) video.push_back(v.to_variant());
    for (const auto& a : m.audio) audio.push_back(a.to_variant());
    return fmt::format("master{}; video: {}; audio: {}", m.encrypted ? " encrypted" : "", labels(video),
                       labels(audio));
}

std::string describe(const hls::Media& m) {
    // Three decimals hide the rounding of summed durations. Segments and pieces are told
    // separately because init pieces add to the second number alone.
    return fmt::format("media {}{}{}; {} segments, {:.3f} s; {}", container_name(m.container),
                       m.live ? " live" : "", m.encrypted ? " encrypted" : "", m.segments, m.duration,
                       pieces(m.pieces));
}

std::string describe(const dash::Dash& d) {
    std::string out = fmt::format("dash{}{}; {} period(s)", d.live ? " live" : "",
                                  d.encrypted ? " encrypted" : "", d.periods.size());
    // The duration is optional, and the live fixture's line has none.
    if (d.duration) out += fmt::format(", {:.3f} s", *d.duration);
    out += "; video: " + labels(d.variants()) + "; audio: " + labels(d.audio());
    // When no video track can be chosen the part is left out and the rest of the line still
    // stands.
    if (auto t = d.track(false, std::nullopt, "video")) out += "; best video: " + pieces(t->pieces);
    return out;
}

std::string summary(const std::string& name) {
    auto text = jorv::tests::read_file(fs::path(JORV_SOURCE_DIR) / "tests/fixtures/manifests" / name);
    // The base puts each fixture in the folder /show/, which is why relative addresses show up in
    // the table with that prefix.
    auto base = *jorv::common::url::parse("https://cdn.example/show/" + name);
    if (name.ends_with(".mpd")) {
        auto d = dash::parse(text, base);
        // A refusal becomes a summary too, so it shows up as a plain text difference with its
        // reason.
        return d ? describe(*d) : "refused: " + d.error().display();
    }
    auto p = hls::parse(text, base);
    if (!p) return "refused: " + p.error().display();
    // The generic lambda lets overload resolution choose describe() for whichever kind of playlist
    // was read, so both HLS overloads have to be declared above.
    return std::visit([](const auto& v) { return describe(v); }, *p);
}

}  // namespace

// Every file of the folder has its line here, so a fixture added without one fails.
TEST(ManifestFixtures, ReadAsPlayersReadThem) {
    // Keyed by file name. Variants keep their number from the file but are listed by quality: in
    // the first entry v1 at 1080p stands before v0 at 540p. In the second, 4 segments and one init
    // piece make 5 pieces.
    const std::map<std::string, std::string> expected = {
        {"vod-master.m3u8",
         "master; video: v1 1080p \u00b7 8.0 Mbps \u00b7 avc1.64002a | v0 540p \u00b7 2.2 Mbps \u00b7 "
         "avc1.640020 | "
         "v2 360p \u00b7 1.2 Mbps \u00b7 avc1.64001f; audio: a0 English (en) \u00b7 AAC | a1 Fran\u00e7ais "
         "(fr) \u00b7 AAC"},
        {"vod-byterange-crlf.m3u8",
         "media mp4; 4 segments, 20.500 s; 5 pieces, first /show/main.mp4 init 0-718, "
         "last /show/main.mp4 4564066-5176099"},
        {"live-sliding-aes.m3u8",
         "media ts live encrypted; 3 segments, 11.011 s; 3 pieces, first /show/segment_48213.ts, "
         "last /show/segment_48215.ts?cdn=edge"},
        {"on-demand-two-files.mpd",
         "dash; 1 period(s), 20.000 s; video: v 360p \u00b7 1.5 Mbps \u00b7 avc1.64001e; audio: a Audio "
         "\u00b7 AAC \u00b7 64 kbps; "
         "best video: 1 pieces, first /show/video.mp4, last /show/video.mp4"},
        {"live-timeline.mpd",
         "dash live; 1 period(s); video: video_1080 1080p \u00b7 5.0 Mbps \u00b7 avc1.640028 | video_720 "
         "720p \u00b7 2.8 Mbps \u00b7 "
         "avc1.64001f; audio: audio_en English (en) \u00b7 AAC \u00b7 128 kbps; best video: 7 pieces, first "
         "/show/video_1080/init.mp4 init, last /show/video_1080/54900000.m4s"},
    };
    std::size_t seen = 0;
    for (const auto& e : fs::directory_iterator(fs::path(JORV_SOURCE_DIR) / "tests/fixtures/manifests")) {
        auto name = e.path().filename().string();
        auto it = expected.find(name);
        if (it == expected.end()) {
            // The message contains the summary, which can be checked by eye and turned into the
            // new table line. Skipping on also avoids reading through the end iterator.
            ADD_FAILURE() << name << " has no line in the table: " << summary(name);
            continue;
        }
        ++seen;
        EXPECT_EQ(summary(name), it->second) << name;
    }
    // File names are unique in the folder and in the table, so equal counts mean that each line
    // found its file.
    EXPECT_EQ(seen, expected.size()) << "a line names a file that is not there";
}
