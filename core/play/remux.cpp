/*
 * Translates between the player and ffprobe and ffmpeg with functions that share no state.
 * parse_probe walks the report's streams and hands the chosen ones to stream_of, which reads
 * fields through small helpers that turn a missing or wrongly typed value into an empty result.
 * input_limits and remux_args build argument lists separately; remux_args does not add the limits
 * itself, so the caller joins them. On the way back complete_cues cuts raw bytes at blank lines,
 * and parse_cues, cue_of and parse_time turn a block into a cue or drop it.
 */
#include "core/play/remux.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/fmt.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace jorv::core::play::remux {
namespace {

using nlohmann::json;

// The const at() throws for a path that is not there, so contains() is asked first. The result
// points into v and is good only while v lives unchanged.
const json* at(const json& v, const char* pointer) {
    json::json_pointer p(pointer);
    return v.contains(p) ? &v.at(p) : nullptr;
}

// Floats and numeric strings count as absent. Unsigned values are read as such first, because one
// above INT64_MAX would not survive the signed read below.
std::optional<std::uint64_t> non_negative(const json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    auto n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

std::optional<std::uint32_t> u32_of(const json* v) {
    auto n = non_negative(v);
    // Checked before the cast, which would otherwise turn 4294967296 into 0.
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::string text_of(const json* v) {
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Treats "und", the ISO 639 code for an undetermined language, like a missing tag, so callers have
// one case to handle.
std::optional<std::string> tag(const json& s, const char* pointer) {
    auto t = text_of(at(s, pointer));
    if (t.empty() || t == "und") return std::nullopt;
    return t;
}

// Dispositions are the integers 0 and 1 in ffprobe's JSON; a boolean true or the string "1" reads
// as unset.
bool flag(const json& s, const char* pointer) {
    const json* v = at(s, pointer);
    return v && v->is_number_integer() && *v == 1;
}

// The whole text as one decimal number.
std::optional<double> number(std::string_view text) {
    double value = 0;
    auto end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops quietly at the first character it can't use, so the end check is what
    // rejects "12abc". Empty text already fails with an error code.
    if (ec != std::errc() || p != end) return std::nullopt;
    return value;
}

// Takes the first side data entry that holds the name as a non-negative integer; entries without
// it are passed over. Profile and level are looked up by separate calls.
std::optional<std::uint64_t> dv_field(const json& s, const char* name) {
    const json* list = at(s, "/side_data_list");
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& e : *list)
        if (e.is_object())
            if (auto n = non_negative(e.contains(name) ? &e[name] : nullptr)) return n;
    return std::nullopt;
}

// Gives the first two bytes after "avc1." for a profile reported by name or by number. "High" is
// not in the table and takes the fallback: 0x64, or 0x6E when the pixel format says 10 bits.
std::pair<int, int> h264_profile(std::string_view profile, int depth) {
    static constexpr std::pair<std::string_view, std::pair<int, int>> table[] = {
        {"66", {0x42, 0x00}},         {"Baseline", {0x42, 0x00}},
        {"578", {0x42, 0xE0}},        {"Constrained Baseline", {0x42, 0xE0}},
        {"77", {0x4D, 0x00}},         {"Main", {0x4D, 0x00}},
        {"110", {0x6E, 0x00}},        {"2158", {0x6E, 0x00}},
        {"High 10", {0x6E, 0x00}},    {"High 10 Intra", {0x6E, 0x00}},
        {"122", {0x7A, 0x00}},        {"2170", {0x7A, 0x00}},
        {"High 4:2:2", {0x7A, 0x00}}, {"High 4:2:2 Intra", {0x7A, 0x00}},
        {"244", {0xF4, 0x00}},        {"High 4:4:4 Predictive", {0xF4, 0x00}},
    };
    for (const auto& [name, bytes] : table)
        if (name == profile) return bytes;
    return {depth == 10 ? 0x6E : 0x64, 0x00};
}

std::uint64_t vp9_profile(std::string_view profile) {
    // Keeps what follows the last space, so "Profile 2" and "2" both give 2. The plus sign is
    // removed because from_chars does not accept one; text that is no number gives profile 0.
    auto space = profile.rfind(' ');
    auto last = space == std::string_view::npos ? profile : profile.substr(space + 1);
    if (last.starts_with('+')) last.remove_prefix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
    if (last.empty() || ec != std::errc() || p != last.data() + last.size()) return 0;
    return n;
}

// Builds the codec string from the most specific fact to the least: Dolby Vision profile 5 is
// tested before the codec name, so such a stream is never described as plain hevc. A codec with no
// rule here gives nullopt.
std::optional<std::string> codec_string(const json& s, const std::string& codec) {
    if (auto dv = dv_field(s, "dv_profile"); dv && *dv == 5)
        return fmt::format("dvh1.05.{:02}", dv_field(s, "dv_level").value_or(6));
    auto profile = text_of(at(s, "/profile"));
    // "yuv420p10le" gives 10, while "yuv420p" or a missing format gives 8.
    int depth = text_of(at(s, "/pix_fmt")).find("10") != std::string::npos ? 10 : 8;
    // 0: no usable level.
    std::uint64_t level = non_negative(at(s, "/level")).value_or(0);
    if (codec == "h264") {
        auto [p, c] = h264_profile(profile, depth);
        // The level is written in hex: High at level 40 becomes "avc1.640028". A missing or
        // negative level arrives here as 0 and is replaced by 40.
        return fmt::format("avc1.{:02X}{:02X}{:02X}", p, c, level ? level : 40);
    }
    if (codec == "hevc") {
        bool ten = profile.find("10") != std::string::npos || profile == "2" || depth == 10;
        // The level stays decimal here: "Main 10" at level 150 becomes "hvc1.2.4.L150.B0". Any one
        // of the three signs of 10 bits is enough, since a report may lack the others.
        return fmt::format("{}{}.B0", ten ? "hvc1.2.4.L" : "hvc1.1.6.L", level ? level : 120);
    }
    if (codec == "vp9") return fmt::format("vp09.{:02}.50.{:02}", vp9_profile(profile), depth);
    if (codec == "av1") return fmt::format("av01.0.08M.{:02}", depth);
    // An AAC profile that is absent or not named here is described as "mp4a.40.2".
    if (codec == "aac") {
        if (profile == "HE-AAC" || profile == "4") return "mp4a.40.5";
        if (profile == "HE-AACv2" || profile == "28") return "mp4a.40.29";
        return "mp4a.40.2";
    }
    static constexpr std::pair<std::string_view, std::string_view> plain[] = {
        {"mp3", "mp4a.6b"}, {"ac3", "ac-3"}, {"eac3", "ec-3"}, {"opus", "opus"}, {"flac", "flac"}};
    for (auto [name, out] : plain)
        if (name == codec) return std::string(out);
    return std::nullopt;
}

std::optional<std::string> hdr_of(const json& s) {
    // Must come before the transfer tests: a Dolby Vision stream can also report smpte2084 and
    // would then be labelled HDR10.
    if (dv_field(s, "dv_profile")) return "Dolby Vision";
    auto transfer = text_of(at(s, "/color_transfer"));
    if (transfer == "smpte2084") return "HDR10";
    if (transfer == "arib-std-b67") return "HLG";
    return std::nullopt;
}

// Fills a stream from whatever the report holds. codec has to be set before codec_string, which is
// chosen by it; channels stays absent when unknown so that remux_args can pick its own default.
ProbeStream stream_of(const json& s) {
    ProbeStream out;
    out.index = u32_of(at(s, "/index")).value_or(0);
    out.codec = text_of(at(s, "/codec_name"));
    out.codec_string = codec_string(s, out.codec);
    out.channels = u32_of(at(s, "/channels"));
    out.language = tag(s, "/tags/language");
    out.title = tag(s, "/tags/title");
    out.is_default = flag(s, "/disposition/default");
    out.hdr = hdr_of(s);
    static constexpr std::string_view text_codecs[] = {"srt",    "ass",    "ssa",     "text",
                                                       "subrip", "webvtt", "mov_text"};
    // Marks codecs whose cues are text. Picture subtitles such as dvd_subtitle match none of these
    // names.
    for (auto c : text_codecs) out.text = out.text || out.codec == c;
    out.forced = flag(s, "/disposition/forced");
    out.sdh = flag(s, "/disposition/hearing_impaired");
    out.commentary = flag(s, "/disposition/comment");
    out.described = flag(s, "/disposition/visual_impaired");
    return out;
}

// One pass from left to right; replaced text is not searched again. `from` must not be empty, or a
// match would consume nothing and the loop would never end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at; (at = text.find(from)) != std::string_view::npos;
         text.remove_prefix(at + from.size())) {
        out += text.substr(0, at);
        out += to;
    }
    out += text;
    return out;
}

// Removes tags before decoding entities, so an escaped "&lt;b&gt;" stays visible as "<b>" instead
// of being taken for a tag.
std::string clean_line(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '<') {
            out += line[i];
            continue;
        }
        auto close = line.find('>', i);
        // A tag that is never closed takes the rest of the line with it.
        if (close == std::string_view::npos) break;
        i = close;
    }
    static constexpr std::pair<std::string_view, std::string_view> entities[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", " "}, {"&lrm;", ""}, {"&rlm;", ""}};
    for (auto [from, to] : entities) out = replace_all(out, from, to);
    return out;
}

// n separators give n + 1 parts, so empty text gives one empty part. The parts are views into
// `text`, which must outlive them, and `sep` must not be empty.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + sep.size());
    }
}

bool blank(std::string_view s) {
    return common::text::trim_white_space(s).empty();
}

std::string_view first_word(std::string_view s) {
    s = common::text::trim_white_space(s);
    auto end = s.find_first_of(" \t\n\r\f\v");
    return s.substr(0, end);
}

std::optional<SubtitleCue> cue_of(std::string_view block) {
    auto lines = split(block, "\n");
    std::size_t timing = 0;
    while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
    // Lines before the arrow, such as a cue identifier, are skipped. A block without an arrow,
    // like the "WEBVTT" header, is no cue.
    if (timing == lines.size()) return std::nullopt;
    auto arrow = lines[timing].find("-->");
    // Cue settings may follow the end time, as in "00:00:04.000 align:start", so just the first
    // word is parsed.
    auto end_word = first_word(lines[timing].substr(arrow + 3));
    auto start = parse_time(lines[timing].substr(0, arrow));
    auto end = parse_time(end_word);
    if (end_word.empty() || !start || !end) return std::nullopt;
    std::string text;
    bool any = false;
    for (std::size_t i = timing + 1; i < lines.size(); ++i) {
        auto line = clean_line(lines[i]);
        // A line can become blank once its tags are gone. It is skipped, and the line feed goes
        // only between kept lines.
        if (blank(line)) continue;
        if (any) text += '\n';
        text += line;
        any = true;
    }
    if (!any) return std::nullopt;
    return SubtitleCue{*start, *end, std::move(text)};
}

// Demuxers that never open an address of their own: playlists, manifests and lists of files (hls, dash,
// concat, sdp, imf and the like) are not among them.
constexpr std::string_view kContainers =
    "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,avi,mpegts,mpeg,flv,ogg,asf,wav,w64,aiff,caf,mp3,aac,ac3,eac3,"
    "dts,truehd,flac,wv,ape,tta,amr,nut,rm,h264,hevc,m4v,mpegvideo,ivf,obu,dv,webvtt";

}  // namespace

std::optional<std::vector<std::string>> input_limits(std::string_view input,
                                                     std::optional<std::uint16_t> own_port) {
    constexpr std::string_view scheme = "http://";
    // "http,tcp" lets a playlist name "tcp://" as well, which no proxy stands in front of: only the
    // player's own server, whose playlists name nothing but its own addresses, is read that way.
    bool address = own_port && input.starts_with(fmt::format("{}127.0.0.1:{}/", scheme, *own_port));
    if (!address && !input.starts_with('/')) return std::nullopt;
    std::string formats(kContainers);
    // The player's own playlist names only its own pieces, and ffmpeg reads a piece that claims to be
    // another playlist as none.
    if (address && input.ends_with("/hls/master.m3u8")) formats += ",hls";
    std::vector<std::string> out{"-protocol_whitelist", address ? "http,tcp" : "file", "-format_whitelist",
                                 std::move(formats)};
    if (address) {
        // Every HTTP request goes to the input's own server as its proxy, whatever address it names: that
        // server answers for its own addresses only, so no other place is reached.
        auto origin = input.substr(0, input.find('/', scheme.size()));
        out.insert(out.end(), {"-http_proxy", std::string(origin)});
    }
    return out;
}

PlayProbe parse_probe(const nlohmann::json& report, bool can_encode_video) {
    PlayProbe out;
    // ffprobe writes the duration as a string. from_chars also accepts "inf" and "nan", hence the
    // isfinite test; zero and negative lengths count as unknown.
    if (auto d = number(text_of(at(report, "/format/duration"))); d && std::isfinite(*d) && *d > 0)
        out.duration = d;
    if (const json* streams = at(report, "/streams"); streams && streams->is_array()) {
        for (const auto& s : *streams) {
            if (!s.is_object()) continue;
            auto type = text_of(at(s, "/codec_type"));
            if (type == "video") {
                // Cover art is reported as a video stream, so it is passed over; after that the
                // first video stream wins.
                if (flag(s, "/disposition/attached_pic") || out.video) continue;
                out.video = stream_of(s);
            } else if (type == "audio") {
                out.audio.push_back(stream_of(s));
            } else if (type == "subtitle") {
                out.subtitles.push_back(stream_of(s));
            }
        }
    }
    out.can_encode_video = can_encode_video;
    return out;
}

// ffmpeg applies options to the next input or output named, so order matters: seek, input, options
// of the MP4 output closed by "pipe:1", then a group per subtitle file.
std::vector<std::string> remux_args(
    std::string_view input, const RemuxRequest& r,
    const std::vector<std::pair<std::uint32_t, std::filesystem::path>>& subtitles) {
    std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-nostdin"};
    // Placed before -i, this seeks in the input rather than decoding and discarding everything up
    // to the start.
    if (r.start > 0) a.insert(a.end(), {"-ss", fmt::format("{:.3f}", r.start)});
    a.insert(a.end(), {"-i", std::string(input)});
    // "0:N" is the stream's absolute index in the first input, the same number ffprobe reports as
    // its index.
    if (r.video_stream) a.insert(a.end(), {"-map", fmt::format("0:{}", *r.video_stream)});
    if (r.audio_stream) a.insert(a.end(), {"-map", fmt::format("0:{}", *r.audio_stream)});
    a.insert(a.end(), {"-sn", "-dn"});
    if (r.video_stream) {
        // The scale filter never enlarges: 3840x2160 becomes 1920x1080, and a width of 1280 stays.
        // The -2 keeps the aspect ratio with an even height, which yuv420p needs.
        if (r.encode_video) {
            // Debian's ffmpeg has no hardware encoder these machines can use: libx264 at the player's level.
            a.insert(a.end(),
                     {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-level:v", "4.0",
                      "-b:v", "6M", "-g", "60", "-vf", "scale='min(1920,iw)':-2,format=yuv420p"});
        } else {
            a.insert(a.end(), {"-c:v", "copy"});
            // ffmpeg would tag copied HEVC as hev1 by default, which Apple players refuse. For
            // dvh1, its MP4 muxer writes the Dolby Vision configuration only with the unofficial
            // setting.
            if (r.video_codec == "hevc") {
                auto tag = r.video_tag.value_or("hvc1");
                a.insert(a.end(), {"-tag:v", tag});
                if (tag == "dvh1") a.insert(a.end(), {"-strict", "unofficial"});
            }
        }
    }
    if (r.audio_stream) {
        if (r.encode_audio) {
            // An unknown count is taken as 2 and 8 is cut to 6. Counts of 3 to 5 are also sent out
            // as 6, and 0 or 1 becomes mono.
            auto n = std::min<std::uint32_t>(r.audio_channels.value_or(2), 6);
            if (n <= 2)
                a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", n == 2 ? "2" : "1"});
            else
                a.insert(a.end(), {"-c:a", "aac", "-b:a", "384k", "-ac", "6"});
        } else {
            a.insert(a.end(), {"-c:a", "copy"});
        }
    }
    // The copied timestamps keep a seeked run on the source's timeline. A pipe can't be rewound,
    // so empty_moov writes the header before any sample; fragments then follow at keyframes or
    // after 2000000 microseconds, which is 2 seconds.
    a.insert(a.end(),
             {"-copyts", "-start_at_zero", "-avoid_negative_ts", "make_non_negative", "-use_editlist", "0",
              "-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof+frag_discont",
              "-frag_duration", "2000000", "-flush_packets", "1", "pipe:1"});
    // -y is needed because -nostdin leaves ffmpeg no way to ask about an existing file, and it
    // would stop.
    for (const auto& [index, path] : subtitles)
        a.insert(a.end(), {"-map", fmt::format("0:{}", index), "-c:s", "webvtt", "-f", "webvtt",
                           "-flush_packets", "1", "-y", common::utf8::lossy(path.string())});
    return a;
}

// Reads base 60 from the left, so hours are optional: "01:02:03.5" goes 1, 62, 3723.5. An empty or
// non-numeric part makes the whole time invalid.
std::optional<double> parse_time(std::string_view text) {
    double value = 0;
    for (auto part : split(common::text::trim_white_space(text), ":")) {
        auto n = number(part);
        if (!n) return std::nullopt;
        value = value * 60 + *n;
    }
    return value;
}

std::vector<SubtitleCue> parse_cues(std::string_view text) {
    // CRLF is unified first, or "\r\n\r\n" would not count as a blank line. `unified` also has to
    // outlive the views that split returns.
    auto unified = replace_all(text, "\r\n", "\n");
    std::vector<SubtitleCue> out;
    for (auto block : split(unified, "\n\n"))
        if (auto cue = cue_of(block)) out.push_back(std::move(*cue));
    return out;
}

// With from 100 and bytes "A\n\nB\n", the pair is at 1, so next is 103 and "B\n" is the rest.
// Without a blank line next stays at from.
SubtitleCues complete_cues(std::string_view bytes, std::uint64_t from) {
    SubtitleCues out{{}, from};
    auto pair = bytes.rfind("\n\n");
    std::string_view rest = bytes;
    if (pair != std::string_view::npos) {
        out.cues = parse_cues(common::utf8::lossy(bytes.substr(0, pair)));
        // Counted in the raw bytes, so it does not depend on what lossy does to the text.
        out.next = from + pair + 2;
        rest = bytes.substr(pair + 2);
    }
    // Without a final line feed the last line may be half written; it is left for the next read,
    // which starts at the same block.
    if (rest.ends_with('\n'))
        for (auto& cue : parse_cues(common::utf8::lossy(rest.substr(0, rest.size() - 1))))
            out.cues.push_back(std::move(cue));
    return out;
}

std::string last_error_line(std::string_view err) {
    auto text = common::utf8::lossy(err);
    auto lines = split(text, "\n");
    // Searched from the end, and copied out because the lines are views into the local `text`.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!blank(*it)) return std::string(common::text::trim_white_space(*it));
    return "ffmpeg stopped";
}

}  // namespace jorv::core::play::remux
