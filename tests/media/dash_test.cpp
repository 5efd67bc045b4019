// DASH manifests: periods, kinds, ids, addressing, template expansion, ranking, tracks across periods,
// the piece budget and the arithmetic that must not wrap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "common/fmt.hpp"
#include "media/dash.hpp"

using namespace jorv::media;
using jorv::common::url::Url;

namespace {

// Relative addresses in the manifests resolve against the folder /m/ of this address, so most
// expected paths begin with these three characters. A change of the folder must be matched in the
// substr(3) calls below.
const Url kBase = *jorv::common::url::parse("http://h/m/manifest.mpd");

// Parses a manifest that should be accepted. A refusal is recorded with the parser's own message
// and gives an empty Dash. ASSERT macros cannot be used here, because they return without a value
// and this helper has to return one.
dash::Dash parsed(const std::string& text) {
    auto d = dash::parse(text, kBase);
    EXPECT_TRUE(d) << (d ? "" : d.error().display());
    return d ? *d : dash::Dash{};
}

// The counterpart of parsed() for manifests that must be refused. If the parser accepts one, the
// text is recorded and an empty string comes back, which matches none of the expected messages, so
// the caller's comparison fails as well.
std::string failure(const std::string& text) {
    auto d = dash::parse(text, kBase);
    EXPECT_FALSE(d) << text;
    return d ? std::string() : d.error().display();
}

// One period of `duration` holding one video representation with the given segment element.
std::string one_rep(std::string_view segments, std::string_view period_attrs = "duration=\"PT6S\"") {
    // The placeholders are filled in order: the period's attributes, then the segment element.
    // Passing "" as the attributes drops the default six seconds and leaves a period of unknown
    // length.
    return fmt::format(
        R"(<MPD><Period {}><AdaptationSet contentType="video"><Representation id="v" bandwidth="9">{}</Representation></AdaptationSet></Period></MPD>)",
        period_attrs, segments);
}

std::vector<std::string> urls(const dash::DashRep& r) {
    std::vector<std::string> out;
    for (const auto& p : r.pieces)
        out.push_back(std::string(p.url.pathname().substr(3)) + (p.init ? "*" : ""));
    return out;
}

// Joins the helpers above: wraps the element, parses it and lists the piece names. When parsing
// failed or nothing was kept, it returns an empty list instead of indexing into nothing, so the
// comparison in the test reports the problem.
std::vector<std::string> template_urls(std::string_view segments,
                                       std::string_view period_attrs = "duration=\"PT6S\"") {
    auto d = parsed(one_rep(segments, period_attrs));
    if (d.periods.empty() || d.periods[0].reps.empty()) return {};
    return urls(d.periods[0].reps[0]);
}

// The limit is written out as text, so a change to kPieceBudget has to be repeated here.
const std::string kTooMany =
    "could not parse the playlist: too many segments in the manifest (more than 500000)";

}  // namespace

// The first manifest combines several tolerances: a namespace prefix on the element names, and a
// type with spaces around it and a capital letter that still counts as dynamic. The
// ContentProtection sits on a single representation, yet it marks the whole manifest as encrypted.
TEST(Dash, ManifestLevel) {
    auto d = parsed(
        R"(<?xml version="1.0"?><dash:MPD xmlns:dash="urn:mpeg:dash:schema:mpd:2011" type=" Dynamic " mediaPresentationDuration="PT10S"><dash:Period><AdaptationSet><Representation id="a"><ContentProtection/></Representation></AdaptationSet></dash:Period></dash:MPD>)");
    EXPECT_TRUE(d.live);
    EXPECT_TRUE(d.encrypted);
    // The manifest states PT10S, but a live one reports no duration; the static manifest below
    // keeps its 10 seconds.
    EXPECT_EQ(d.duration, std::nullopt);
    EXPECT_EQ(failure("<Period/>"),
              "could not parse the playlist: not a DASH manifest (root element <Period>)");
    EXPECT_EQ(failure(""), "could not parse the playlist: empty XML document");
    auto s = parsed(R"(<MPD type="static" mediaPresentationDuration="PT10S"><Period/></MPD>)");
    EXPECT_FALSE(s.live);
    EXPECT_FALSE(s.encrypted);
    EXPECT_EQ(s.duration, 10.0);
}

// A period's length comes from its own duration, else from the next period's start, else, for the
// last one, from the manifest's length. The last two ways also need the period's own start, which
// is its attribute, zero for the first, or the end of the period before.
TEST(Dash, PeriodTiming) {
    auto d = parsed(
        R"(<MPD mediaPresentationDuration="PT30S"><Period/><Period start="PT10S"/><Period duration="PT5S"/><Period/></MPD>)");
    ASSERT_EQ(d.periods.size(), 4u);
    EXPECT_EQ(d.periods[0].duration, 10.0);          // from the next start
    EXPECT_EQ(d.periods[1].duration, std::nullopt);  // its end is unknown: no own duration, next has no start
    EXPECT_EQ(d.periods[2].duration, 5.0);
    EXPECT_EQ(d.periods[3].duration, std::nullopt);  // its start is unknown
    // With no length on the manifest itself, the periods are added up: 4 + 2.5 = 6.5.
    auto sum = parsed(R"(<MPD><Period duration="PT4S"/><Period duration="PT2.5S"/></MPD>)");
    EXPECT_EQ(sum.duration, 6.5);
    auto last = parsed(R"(<MPD mediaPresentationDuration="PT9S"><Period duration="PT4S"/><Period/></MPD>)");
    EXPECT_EQ(last.periods[1].duration, 5.0);  // start 4 from the first's end; the manifest's length gives 5
}

// Kinds come from the type, the codecs or the size, and a representation that gives no hint counts
// as video. Subtitles and images (ttml, stpp, jpeg, text) are left out of the result.
TEST(Dash, KindsAndIds) {
    auto d = parsed(R"(<MPD><Period duration="PT1S">
<AdaptationSet mimeType="video/mp4"><Representation id="x"/><Representation id="x"/><Representation/><Representation mimeType="application/ttml+xml"/><Representation/></AdaptationSet>
<AdaptationSet><Representation codecs="stpp"/><Representation/><Representation codecs="mp4a.40.2" lang="en"/><Representation width="10"/><Representation mimeType="image/jpeg"/><Representation contentType="text"/><Representation codecs="weird"/></AdaptationSet>
</Period><Period duration="PT1S"><AdaptationSet contentType="video"><Representation id="x"/></AdaptationSet></Period></MPD>)");
    std::vector<std::string> ids;
    for (const auto& r : d.periods[0].reps) ids.push_back(r.id + (r.is_audio ? "a" : "v"));
    // A made-up id holds the places of period, set and representation as counted in the manifest,
    // including those left out. That is why p0a0r2 is followed by p0a0r4: r3 was the ttml entry.
    // The second "x" becomes "x_2".
    EXPECT_EQ(ids, (std::vector<std::string>{"xv", "x_2v", "p0a0r2v", "p0a0r4v", "p0a1r1v", "p0a1r2a",
                                             "p0a1r3v", "p0a1r6v"}));
    // Ids need to be unique only within one period, so "x" keeps its name here. Tracks rely on
    // this to find the same representation in several periods.
    EXPECT_EQ(d.periods[1].reps[0].id, "x");
    // Index 5 is p0a1r2, the mp4a entry, since the list holds only the representations that were
    // kept.
    EXPECT_EQ(d.periods[0].reps[5].lang, "en");
    // With no addressing element, a representation is its base address.
    EXPECT_EQ(d.periods[0].reps[0].pieces.size(), 1u);
    // There is no BaseURL at any level, so the base address is that of the manifest itself.
    EXPECT_EQ(d.periods[0].reps[0].pieces[0].url.href(), kBase.href());
}

TEST(Dash, RepeatedIdsNeverTakeAnIdOfTheManifest) {
    struct Case {
        std::vector<std::string> ids;  // "" for a representation without one
        std::vector<std::string> made;
    };
    // A repeated id gets the first free suffix from _2 upwards, and an id written anywhere in the
    // period is not free, even if it comes later. In the first case the second "v" skips v_2,
    // which belongs to the third entry, and becomes v_3. An id made from places obeys the same
    // rule: in the fourth case p0a0r1 is already written on another entry, so the one without an
    // id becomes p0a0r1_2.
    const Case cases[] = {
        {{"v", "v", "v_2"}, {"v", "v_3", "v_2"}},
        {{"v_2", "v", "v"}, {"v_2", "v", "v_3"}},
        {{"v", "v", "v_2", "v_3", "v_2"}, {"v", "v_4", "v_2", "v_3", "v_2_2"}},
        {{"p0a0r1", "", "p0a0r1"}, {"p0a0r1", "p0a0r1_2", "p0a0r1_3"}},
        {{"a", "a", "a"}, {"a", "a_2", "a_3"}},
    };
    for (const auto& c : cases) {
        // Each representation is its own address, r0.mp4, r1.mp4, …
        std::string reps;
        for (std::size_t i = 0; i < c.ids.size(); ++i)
            reps += fmt::format(R"(<Representation{}><BaseURL>r{}.mp4</BaseURL></Representation>)",
                                c.ids[i].empty() ? "" : fmt::format(R"( id="{}")", c.ids[i]), i);
        auto d = parsed(fmt::format(
            R"(<MPD><Period duration="PT1S"><AdaptationSet contentType="video">{}</AdaptationSet></Period></MPD>)",
            reps));
        std::vector<std::string> made;
        for (const auto& r : d.periods.at(0).reps) made.push_back(r.id);
        EXPECT_EQ(made, c.made) << reps;
        // Choosing a quality downloads that representation and no other.
        for (std::size_t i = 0; i < made.size(); ++i) {
            auto t = d.track(false, made[i], "video");
            // A representation with only a BaseURL has exactly one piece, and its file name
            // carries the index, so the path below proves which entry the id selected.
            ASSERT_TRUE(t && t->pieces.size() == 1) << made[i];
            EXPECT_EQ(t->pieces[0].url.pathname(), fmt::format("/m/r{}.mp4", i)) << made[i];
        }
    }
}

TEST(Dash, TemplateExpansion) {
    struct Case {
        const char* tmpl;
        std::string out;
    };
    // Expansion leaves alone what it does not understand: unknown names, an unclosed $ and a lone
    // $ stay as written, while $$ gives one $. A width pads with zeros up to 32 characters, so
    // %40d gives 30 zeros and "42". A malformed format falls back to the plain number, and a width
    // on RepresentationID is ignored.
    const Case cases[] = {
        {"$RepresentationID$-$Number$-$Time$-$Bandwidth$.m4s", "r1-42-9000-128000.m4s"},
        {"$Number%05d$", "00042"},
        {"$Number%40d$", std::string(30, '0') + "42"},
        {"$Number%0d$|$Number%xd$|$Number%5x$", "42|42|42"},
        {"$RepresentationID%05d$", "r1"},
        {"cost $$5", "cost $5"},
        {"$Other$ and $Number", "$Other$ and $Number"},
        {"$Other%03d$", "$Other%03d$"},
        {"$", "$"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dash::expand_template(c.tmpl, "r1", 42, 9000, 128000), c.out) << c.tmpl;
}

TEST(Dash, TimelineSegments) {
    // The default timescale is 10 units a second, so the usual period of six seconds is 60 units
    // long. Each expected name is a start time in these units.
    auto st = [](std::string_view body, std::string_view attrs = "timescale=\"10\"") {
        return fmt::format(
            R"(<SegmentTemplate {} media="$Time$" initialization="init-$RepresentationID$"><SegmentTimeline>{}</SegmentTimeline></SegmentTemplate>)",
            attrs, body);
    };
    // A repeat count of 2 means three segments, at 0, 10 and 20. The next S has no time of its own
    // and continues at 30.
    EXPECT_EQ(template_urls(st(R"(<S t="0" d="10" r="2"/><S d="5"/>)")),
              (std::vector<std::string>{"init-v*", "0", "10", "20", "30"}));
    // A repeat of -1 fills the period: 60 units / 10 = 6 segments.
    EXPECT_EQ(template_urls(st(R"(<S t="0" d="10" r="-1"/>)")).size(), 7u);  // 6 segments and the init piece
    // The start at 100 is already past the period's end at 60, but an S gives at least one
    // segment.
    EXPECT_EQ(template_urls(st(R"(<S t="100" d="10" r="-1"/>)")),
              (std::vector<std::string>{"init-v*", "100"}));
    EXPECT_EQ(template_urls(st(R"(<S t="0" d="10" r="-1"/>)"), "").size(), 2u);  // period length unknown
    // Here the open repeat stops at the next S that has a time, not at the period's end. The
    // segment at 30 still starts before 35 and is kept, although it would run to 40.
    EXPECT_EQ(template_urls(st(R"(<S d="10" r="-1"/><S t="35" d="5"/>)")),
              (std::vector<std::string>{"init-v*", "0", "10", "20", "30", "35"}));
    // With an offset, the period's end moves with it; "d" of 0 skips an S but its "t" still counts.
    EXPECT_EQ(template_urls(st(R"(<S t="100" d="0"/><S d="20" r="-1"/>)",
                               R"(timescale="10" presentationTimeOffset="100")")),
              (std::vector<std::string>{"init-v*", "100", "120", "140"}));
    // Repeat counts that cannot be read count as 0, so the three S elements give one segment each,
    // plus the init piece.
    EXPECT_EQ(template_urls(st(R"(<S t="0" d="10" r="x"/><S d="10" r="+"/><S d="10" r="-"/>)")).size(), 4u);
}

// The number of segments is the period's length divided by the segment's, rounded up: 9.5 / 2 =
// 4.75 gives 5.
TEST(Dash, DurationSegmentsAndTheEpsilon) {
    auto tmpl = [](std::string_view attrs) {
        return fmt::format(R"(<SegmentTemplate media="$Number$" {}/>)", attrs);
    };
    EXPECT_EQ(template_urls(tmpl(R"(duration="2")"), R"(duration="PT10S")").size(), 5u);
    EXPECT_EQ(template_urls(tmpl(R"(duration="2")"), R"(duration="PT9.5S")").size(), 5u);
    // 10.000000001 / 2 is a hair above 5. Without a small tolerance before rounding up, this noise
    // would add a sixth segment that does not exist. The 10.1 below is a real remainder and does
    // give 6.
    EXPECT_EQ(template_urls(tmpl(R"(duration="2")"), R"(duration="PT10.000000001S")").size(), 5u);
    EXPECT_EQ(template_urls(tmpl(R"(duration="2")"), R"(duration="PT10.1S")").size(), 6u);
    // With an endNumber the period's length is not needed. An end before the start still gives one
    // segment, the one at startNumber.
    EXPECT_EQ(template_urls(tmpl(R"(duration="2" startNumber="5" endNumber="3")"), ""),
              (std::vector<std::string>{"5"}));
    EXPECT_EQ(failure(one_rep(tmpl(R"(duration="2")"), "")),
              "could not parse the playlist: cannot count segments: unknown period duration");
    EXPECT_EQ(failure(one_rep(R"(<SegmentTemplate duration="2"/>)")),
              "could not parse the playlist: SegmentTemplate without @media (representation v)");
    EXPECT_EQ(
        failure(one_rep(R"(<SegmentTemplate media="x" duration="0"/>)")),
        "could not parse the playlist: SegmentTemplate without duration or timeline (representation v)");
    // The address is resolved after expansion, so the message shows the number already filled in,
    // 1 being the default start.
    EXPECT_EQ(failure(one_rep(R"(<SegmentTemplate media="http://[::1/$Number$" duration="1"/>)")),
              "could not parse the playlist: bad URL \"http://[::1/1\": invalid IPv6 address");
}

TEST(Dash, TemplateLevelsMerge) {
    // The period's template gives media and timescale; the representation's replaces the duration; the
    // set's Initialization child is the most specific one.
    auto d = parsed(
        R"(<MPD><Period duration="PT4S"><BaseURL>p/</BaseURL><SegmentTemplate media="$Number$-$Time$.m4s" timescale="2" duration="8"/>
<AdaptationSet contentType="audio"><BaseURL>s/</BaseURL><SegmentTemplate><Initialization sourceURL="i-$Bandwidth$.mp4"/></SegmentTemplate>
<Representation id="r" bandwidth="64"><BaseURL>r/</BaseURL><SegmentTemplate duration="4" startNumber="0"/></Representation></AdaptationSet></Period></MPD>)");
    auto& r = d.periods[0].reps[0];
    // The period lasts 4 seconds and a segment 4 / 2 = 2, so there are two, numbered from 0 with
    // times 0 and 4. The BaseURL elements of the three levels are joined in order, and $Bandwidth$
    // in the set's initialization is filled from the representation.
    EXPECT_EQ(urls(r), (std::vector<std::string>{"p/s/r/i-64.mp4*", "p/s/r/0-0.m4s", "p/s/r/1-4.m4s"}));
    // Index 1 is the first media piece, after the init piece. The period's own duration of 8 would
    // have given 4.0 here.
    EXPECT_EQ(r.pieces[1].duration, 2.0);
    EXPECT_TRUE(r.is_audio);
}

TEST(Dash, SegmentListAndBase) {
    // The absolute BaseURL replaces the manifest's host and folder for everything below it.
    auto d = parsed(
        R"(<MPD><BaseURL>http://cdn/base/</BaseURL><Period duration="PT4S"><AdaptationSet contentType="video">
<Representation id="l"><SegmentList duration="3" timescale="2"><Initialization sourceURL="init.mp4" range="0-99"/><SegmentURL media="a.m4s" mediaRange="100-"/><SegmentURL mediaRange="200-299"/></SegmentList></Representation>
<Representation id="b"><BaseURL>file.mp4</BaseURL><SegmentBase indexRange="0-10"><Initialization range="0-5"/></SegmentBase></Representation>
</AdaptationSet></Period></MPD>)");
    auto& l = d.periods[0].reps[0];
    ASSERT_EQ(l.pieces.size(), 3u);
    EXPECT_EQ(l.pieces[0].url.href(), "http://cdn/base/init.mp4");
    // Both ends of a byte range are inclusive, as in HTTP, and "100-" below has no end.
    EXPECT_EQ(l.pieces[0].range, (ByteRange{0, 99}));
    EXPECT_TRUE(l.pieces[0].init);
    EXPECT_EQ(l.pieces[1].range, (ByteRange{100, std::nullopt}));
    // Duration 3 at a timescale of 2 gives 1.5 seconds.
    EXPECT_EQ(l.pieces[1].duration, 1.5);
    // A SegmentURL without media is a range of the base address itself.
    EXPECT_EQ(l.pieces[2].url.href(), "http://cdn/base/");
    auto& b = d.periods[0].reps[1];
    ASSERT_EQ(b.pieces.size(), 1u);
    EXPECT_EQ(b.pieces[0].url.href(), "http://cdn/base/file.mp4");
    // With SegmentBase the file is fetched whole as one piece. The index and initialization ranges
    // lie inside it, so they give neither a range nor an init piece.
    EXPECT_EQ(b.pieces[0].range, std::nullopt);
}

TEST(Dash, RankingVariantsAndAudio) {
    auto d = parsed(R"(<MPD><Period duration="PT1S">
<AdaptationSet contentType="video"><Representation id="v1080" height="1080" bandwidth="5000000" codecs="avc1.640028"/></AdaptationSet>
<AdaptationSet contentType="video"><Role value="main"/><Representation id="v720lo" height="720" bandwidth="1000"/><Representation id="v720hi" height="720" bandwidth="2000"/></AdaptationSet>
<AdaptationSet contentType="audio" lang="en"><Label> Main mix </Label><Representation id="a1" codecs="mp4a.40.2" bandwidth="128000"/></AdaptationSet>
</Period></MPD>)");
    std::vector<std::string> ids;
    for (const auto& v : d.variants()) ids.push_back(v.id + "=" + v.label);
    // The set with the main role comes before a set of greater height, so 1080p is last. Within a
    // set the higher bandwidth leads. A label holds only the parts the manifest gives, which is
    // why the 720p entries show no codec.
    EXPECT_EQ(ids, (std::vector<std::string>{"v720hi=720p \u00b7 2 kbps", "v720lo=720p \u00b7 1 kbps",
                                             "v1080=1080p \u00b7 5.0 Mbps \u00b7 avc1.640028"}));
    ASSERT_EQ(d.audio().size(), 1u);
    EXPECT_EQ(d.audio()[0].label, "Main mix (en) \u00b7 AAC \u00b7 128 kbps");

    // Without any video, the audio representations become the variants, ranked by bandwidth, and
    // audio() is empty so that they are not offered twice.
    auto only_audio = parsed(
        R"(<MPD><Period><AdaptationSet mimeType="audio/mp4"><Representation id="lo" bandwidth="1"/><Representation id="hi" bandwidth="2"/></AdaptationSet></Period></MPD>)");
    EXPECT_TRUE(only_audio.audio().empty());
    ASSERT_EQ(only_audio.variants().size(), 2u);
    EXPECT_EQ(only_audio.variants()[0].id, "hi");
    // The last argument only names the track; the first one asks for audio.
    auto t = only_audio.track(true, std::nullopt, "video");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "video");
}

TEST(Dash, TrackAcrossPeriods) {
    auto d = parsed(R"(<MPD><Period duration="PT2S"><AdaptationSet contentType="video">
<Representation id="hi" height="720"><SegmentList><Initialization sourceURL="shared-init"/><SegmentURL media="p0-hi"/></SegmentList></Representation>
<Representation id="lo" height="360"><SegmentList><Initialization sourceURL="lo-init"/><SegmentURL media="p0-lo"/></SegmentList></Representation>
</AdaptationSet></Period><Period duration="PT2S"><AdaptationSet contentType="video">
<Representation id="top" height="1080"><SegmentList><Initialization sourceURL="top-init"/><SegmentURL media="p1-top"/></SegmentList></Representation>
<Representation id="mid" height="720"><SegmentList><Initialization sourceURL="shared-init"/><SegmentURL media="p1-mid"/></SegmentList></Representation>
</AdaptationSet></Period><Period duration="PT2S"><AdaptationSet contentType="video">
<Representation id="hi" height="720" mimeType="video/webm"><SegmentList><Initialization sourceURL="shared-init"/><SegmentURL media="p2-hi"/></SegmentList></Representation>
</AdaptationSet></Period></MPD>)");
    // Like urls() but for a finished track and without the star, since the init pieces are
    // recognizable by name.
    auto names = [](const Track& t) {
        std::vector<std::string> out;
        for (const auto& p : t.pieces) out.push_back(std::string(p.url.pathname().substr(3)));
        return out;
    };
    // The id exists only in the second period: it anchors there at place 1; the first period gives its
    // second best, the third its only one.
    auto mid = d.track(false, "mid", "video");
    ASSERT_TRUE(mid);
    // An init piece is left out when it is the one already in force: p2-hi needs shared-init,
    // which p1-mid has just used. The third period has no place 1, so its last representation is
    // taken.
    EXPECT_EQ(names(*mid), (std::vector<std::string>{"lo-init", "p0-lo", "shared-init", "p1-mid", "p2-hi"}));
    auto best = d.track(false, std::nullopt, "video");
    // Here top-init comes in between, so shared-init has to be sent again before p2-hi.
    EXPECT_EQ(names(*best), (std::vector<std::string>{"shared-init", "p0-hi", "top-init", "p1-top",
                                                      "shared-init", "p2-hi"}));
    // "hi" anchors in the first period at place 0: the second period, without that id, gives its best.
    auto hi = d.track(false, "hi", "video");
    EXPECT_EQ(names(*hi), (std::vector<std::string>{"shared-init", "p0-hi", "top-init", "p1-top",
                                                    "shared-init", "p2-hi"}));
    // The third period is webm, but it does not decide the container of the joined track.
    EXPECT_EQ(hi->container, Container::Mp4);
    // An unknown id gives no track rather than falling back to the best one.
    EXPECT_FALSE(d.track(false, "none", "video"));
    EXPECT_FALSE(d.track(true, std::nullopt, "audio"));
}

TEST(Dash, PieceBudget) {
    // The period has no length, so endNumber alone sets the count: numbers run from 1 to count.
    // The second argument adds further representations to the same set.
    auto numbered = [](std::uint64_t count, std::string_view more = "") {
        return fmt::format(
            R"(<MPD><Period><AdaptationSet contentType="video"><Representation id="v"><SegmentTemplate media="s$Number$" duration="1" endNumber="{}"/></Representation>{}</AdaptationSet></Period></MPD>)",
            count, more);
    };
    auto full = parsed(numbered(500000));
    EXPECT_EQ(full.periods[0].reps[0].pieces.size(), 500000u);
    EXPECT_EQ(failure(numbered(500001)), kTooMany);
    // The budget is shared by the whole manifest. Each bare representation costs one piece, its
    // base address, so 499999 + 2 is one too many, while 499999 + 1 below just fits.
    EXPECT_EQ(failure(numbered(499999, "<Representation id=\"b1\"/><Representation id=\"b2\"/>")), kTooMany);
    EXPECT_TRUE(dash::parse(numbered(499999, "<Representation id=\"b1\"/>"), kBase));
    auto timeline = [](std::string_view s, std::string_view period = "") {
        return fmt::format(
            R"(<MPD><Period {}><AdaptationSet contentType="video"><Representation id="v"><SegmentTemplate media="$Time$"><SegmentTimeline>{}</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>)",
            period, s);
    };
    // The repeat of 499999 gives exactly 500000 segments, and the second S asks for one more.
    EXPECT_EQ(failure(timeline(R"(<S d="1" r="499999"/><S d="1"/>)")), kTooMany);
    EXPECT_EQ(parsed(timeline(R"(<S d="1" r="499999"/>)")).periods[0].reps[0].pieces.size(), 500000u);
}

// A template at the budget that numbers folders, not names: every piece has a folder of its own, kept once
// in the manifest's table with the piece an index into it.
TEST(Dash, PiecesAtTheBudgetAreIndexesIntoOneTable) {
    auto full = parsed(
        R"(<MPD><Period><AdaptationSet contentType="video"><Representation id="v"><SegmentTemplate media="seg/$Number$/c.m4s" duration="1" endNumber="500000"/></Representation></AdaptationSet></Period></MPD>)");
    const auto& pieces = full.periods.at(0).reps.at(0).pieces;
    ASSERT_EQ(pieces.size(), kPieceBudget);
    EXPECT_EQ(pieces[0].url.href(), "http://h/m/seg/1/c.m4s");
    // Numbers start at 1, so the piece at index 499999 carries the number 500000.
    EXPECT_EQ(pieces[499'999].url.pathname(), "/m/seg/500000/c.m4s");
    // The limit is an average of 192 bytes a piece, 96 million bytes in all, covering the pieces
    // and what they hold.
    EXPECT_LE(held_bytes(pieces), kPieceBudget * 192);
}

TEST(Dash, ArithmeticNeverWraps) {
    auto timeline = [](std::string_view s, std::string_view tmpl_attrs = "", std::string_view period = "") {
        return fmt::format(
            R"(<MPD><Period {}><AdaptationSet contentType="video"><Representation id="v"><SegmentTemplate media="$Time$-$Number$" {}><SegmentTimeline>{}</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>)",
            period, tmpl_attrs, s);
    };
    // Each entry drives a different sum or product past its type: the repeat count plus one, a
    // start time plus a duration, the segment number, the period's end in timescale units, that
    // end plus the offset, the count from 0 to the highest number (2^64, which would wrap to 0), a
    // quotient too large for an integer, and a time of 1e300. In the third, the times are ...610
    // and ...615, and the next would wrap.
    const std::string cases[] = {
        timeline(R"(<S d="1" r="9223372036854775807"/>)"),
        timeline(R"(<S t="18446744073709551615" d="2" r="1"/>)"),
        timeline(R"(<S t="18446744073709551610" d="5" r="2"/>)"),
        timeline(R"(<S d="1" r="1"/>)", R"(startNumber="18446744073709551615")"),
        timeline(R"(<S d="1" r="-1"/>)", R"(timescale="18446744073709551615")", R"(duration="P99999999Y")"),
        timeline(R"(<S d="1" r="-1"/>)", R"(presentationTimeOffset="18446744073709551615")",
                 R"(duration="PT1S")"),
        one_rep(
            R"(<SegmentTemplate media="$Number$" startNumber="0" endNumber="18446744073709551615" duration="1"/>)"),
        one_rep(
            R"(<SegmentTemplate media="$Number$" duration="0.000000000000001" timescale="18446744073709551615"/>)",
            R"(duration="P99999999Y")"),
        one_rep(
            R"(<SegmentTemplate media="$Time$" duration="1e300" presentationTimeOffset="5" endNumber="3"/>)"),
    };
    // Overflow is reported with the budget's message even where only two or three segments were
    // asked for, so callers see a single kind of refusal.
    for (const auto& text : cases) EXPECT_EQ(failure(text), kTooMany) << text;
    // The last representable time and number still work.
    auto edge =
        parsed(timeline(R"(<S t="18446744073709551614" d="1"/>)", R"(startNumber="18446744073709551615")"));
    EXPECT_EQ(edge.periods[0].reps[0].pieces[0].url.pathname(),
              "/m/18446744073709551614-18446744073709551615");
}

namespace {

// The generative fuzz of the manifest reader: periods, sets and representations built from parts that
// reach every addressing mode and its arithmetic, some with a byte changed or cut short. No manifest may
// crash the reader or give a track past the piece budget. Seeded, so a failure repeats; JORV_FUZZ_RUNS
// runs longer.
TEST(DashFuzz, BuiltManifestsKeepTheBudget) {
    // These are inserted at all three levels, period, set and representation, so the merging of
    // templates and the joining of base addresses are exercised too, not just each mode alone.
    const std::vector<std::string> segments{
        R"(<SegmentTemplate media="s$Number$.m4s" initialization="i.mp4" duration="2" timescale="1"/>)",
        R"(<SegmentTemplate media="s$Number%05d$.m4s" startNumber="18446744073709551615" duration="1"/>)",
        R"(<SegmentTemplate media="$Time$.m4s" timescale="90000"><SegmentTimeline><S t="0" d="90000" r="3"/><S d="1" r="-1"/></SegmentTimeline></SegmentTemplate>)",
        R"(<SegmentTemplate media="$Time$.m4s"><SegmentTimeline><S t="18446744073709551615" d="18446744073709551615" r="2147483647"/></SegmentTimeline></SegmentTemplate>)",
        R"(<SegmentList duration="1"><Initialization sourceURL="i.mp4"/><SegmentURL media="a.m4s"/><SegmentURL mediaRange="0-99"/></SegmentList>)",
        R"(<SegmentBase indexRange="0-10"><Initialization range="0-5"/></SegmentBase>)",
        R"(<BaseURL>http://other/x/</BaseURL>)",
        R"(<SegmentTemplate media="s$Number$.m4s" duration="0.0000001"/>)",
        "",
    };
    // The very long periods push the counts over the budget: a million hours is 3.6e9 seconds, or
    // 1.8e9 segments of two seconds.
    const std::vector<std::string> periods{R"(duration="PT6S")", R"(duration="PT1000000H")",
                                           R"(start="PT1S")", "", R"(duration="P99999999Y")"};
    const std::vector<std::string> kinds{R"(contentType="video")", R"(contentType="audio")",
                                         R"(mimeType="video/mp4")", R"(mimeType="audio/mp4" lang="en")", ""};
    const char* env = std::getenv("JORV_FUZZ_RUNS");
    const int runs = env ? std::atoi(env) : 300;
    // The C++ standard fixes this engine's sequence for a given seed, so the same build makes the
    // same manifests each time, and a longer run begins with the same ones as a short one. An
    // added or removed draw changes everything after it.
    std::mt19937_64 random(1212);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    for (int run = 0; run < runs; ++run) {
        // One manifest in six, on average, is live.
        std::string text =
            random() % 6 ? R"(<MPD mediaPresentationDuration="PT10S">)" : R"(<MPD type="dynamic">)";
        // The counter starts at 0, 1 or 2 and runs down to 0, so there are one to three periods.
        // The loops for sets and representations work the same way, which gives at most 27
        // representations.
        for (int p = static_cast<int>(random() % 3); p >= 0; --p) {
            text += "<Period " + pick(periods) + ">" + pick(segments);
            for (int a = static_cast<int>(random() % 3); a >= 0; --a) {
                text += "<AdaptationSet " + pick(kinds) + ">" + pick(segments);
                // The ids start again in every set, so sets of one period repeat them and the
                // renaming of duplicates is exercised as well.
                for (int r = static_cast<int>(random() % 3); r >= 0; --r)
                    text += fmt::format(
                        R"(<Representation id="r{}" bandwidth="{}" width="{}">{}</Representation>)", r,
                        random() % 100000, random() % 4000, pick(segments));
                text += "</AdaptationSet>";
            }
            text += "</Period>";
        }
        text += "</MPD>";
        // The byte must be changed before the text is cut: the cut may leave nothing, and the
        // remainder by a size of zero would be undefined.
        if (random() % 20 == 0) text[random() % text.size()] = static_cast<char>(random());
        // The + 1 lets the new length be anything from 0 to the full size, so it cannot grow the
        // text.
        if (random() % 10 == 0) text.resize(random() % (text.size() + 1));
        auto d = dash::parse(text, kBase);
        // A refusal is a good outcome, since many of these manifests are over the budget or
        // damaged. Only accepted ones are measured.
        if (!d) continue;
        for (bool audio : {false, true}) {
            auto t = d->track(audio, std::nullopt, "x");
            // A manifest may have no representation of one kind, and then there is no track to
            // measure. On a failure the run and the full text are printed, so the manifest can be
            // replayed by itself.
            if (t) {
                EXPECT_LE(t->pieces.size(), kPieceBudget + 1) << "run " << run << ": " << text;
            }
        }
    }
}

}  // namespace
