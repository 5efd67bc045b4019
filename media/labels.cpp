/*
 * Builds the labels for video and audio choices and sorts the entries of a codecs list into audio,
 * subtitles and, by exclusion, video. Both label functions collect the parts that are known and
 * leave joined() to put the separator between them. The codec tests ignore ASCII case, but an
 * entry is handed back in the letters it came in.
 */
#include "media/labels.hpp"

#include <array>
#include <vector>

#include "common/fmt.hpp"
#include "common/text.hpp"

namespace jorv::media {
namespace {

namespace text = common::text;

constexpr std::string_view kJoin = " \u00b7 ";

// The result has at least one entry: an empty list gives one empty entry, and "a,,b" gives three.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> entries(std::string_view codecs) {
    std::vector<std::string_view> out;
    for (;;) {
        auto comma = codecs.find(',');
        out.push_back(text::trim_white_space(codecs.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        codecs.remove_prefix(comma + 1);
    }
}

bool is_subtitle_codec(std::string_view entry) {
    auto e = text::ascii_lower(entry);
    return e.size() >= 4 && (e.starts_with("stpp") || e.starts_with("wvtt") || e.starts_with("tx3g"));
}

// Zero counts as unknown and gives no part. Below a million, adding 500 rounds to the nearest
// thousand: 128500 becomes "129 kbps" and 999999 becomes "1000 kbps". From a million on, 5200000
// becomes "5.2 Mbps".
std::optional<std::string> bandwidth_part(bool has_bandwidth, std::uint64_t bandwidth) {
    if (!has_bandwidth || bandwidth == 0) return std::nullopt;
    if (bandwidth < 1000000) return fmt::format("{} kbps", (bandwidth + 500) / 1000);
    return fmt::format("{:.1f} Mbps", static_cast<double>(bandwidth) / 1000000.0);
}

std::string codec_display(std::string_view entry) {
    auto e = text::ascii_lower(entry);
    // This test has to come before the one for "mp4a", since these MP3 entries share that prefix
    // and would otherwise be shown as AAC.
    if (e == "mp4a.6b" || e == "mp4a.69" || e == "mp4a.40.34" || e.starts_with("mp3")) return "MP3";
    if (e.starts_with("mp4a")) return "AAC";
    if (e.starts_with("ec-3")) return "E-AC-3";
    if (e.starts_with("ac-3")) return "AC-3";
    if (e.starts_with("ac-4")) return "AC-4";
    if (e.starts_with("opus")) return "Opus";
    if (e.size() >= 6 && e.starts_with("vorbis")) return "Vorbis";
    if (e.starts_with("flac")) return "FLAC";
    if (e.starts_with("alac")) return "ALAC";
    if (e.starts_with("dts")) return "DTS";
    // An entry that matches nothing above is shown as written.
    return std::string(entry);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += kJoin;
        out += p;
    }
    return out;
}

struct Language {
    std::string_view name;
    std::array<std::string_view, 4> codes;  // empty entries unused
};

constexpr Language kLanguages[] = {
    {"English", {"en", "eng"}},
    {"Spanish", {"es", "spa"}},
    {"French", {"fr", "fra", "fre"}},
    {"German", {"de", "deu", "ger"}},
    {"Italian", {"it", "ita"}},
    {"Portuguese", {"pt", "por"}},
    {"Dutch", {"nl", "nld", "dut"}},
    {"Swedish", {"sv", "swe"}},
    {"Norwegian", {"no", "nb", "nor", "nob"}},
    {"Danish", {"da", "dan"}},
    {"Finnish", {"fi", "fin"}},
    {"Polish", {"pl", "pol"}},
    {"Czech", {"cs", "ces", "cze"}},
    {"Turkish", {"tr", "tur"}},
    {"Greek", {"el", "ell", "gre"}},
    {"Russian", {"ru", "rus"}},
    {"Ukrainian", {"uk", "ukr"}},
    {"Arabic", {"ar", "ara"}},
    {"Hebrew", {"he", "heb"}},
    {"Hindi", {"hi", "hin"}},
    {"Bengali", {"bn", "ben"}},
    {"Tamil", {"ta", "tam"}},
    {"Telugu", {"te", "tel"}},
    {"Japanese", {"ja", "jpn"}},
    {"Korean", {"ko", "kor"}},
    {"Chinese", {"zh", "zho", "chi"}},
    {"Thai", {"th", "tha"}},
    {"Vietnamese", {"vi", "vie"}},
    {"Indonesian", {"id", "ind"}},
    {"Malay", {"ms", "msa", "may"}},
    {"Hungarian", {"hu", "hun"}},
    {"Romanian", {"ro", "ron", "rum"}},
};

}  // namespace

bool is_audio_codec(std::string_view entry) {
    auto e = text::ascii_lower(text::trim_white_space(entry));
    // Three letters are too short for the prefixes below, so "mp3" alone is settled here.
    if (e.size() == 3) return e == "mp3";
    if (e.size() < 4) return false;
    static constexpr std::string_view kPrefixes[] = {"mp4a", "ac-3", "ec-3", "ac-4", "opus", "flac",
                                                     "mp3",  "alac", "dtsc", "dtse", "dtsh", "dtsx"};
    for (auto p : kPrefixes)
        if (e.starts_with(p)) return true;
    return e.size() >= 6 && e.starts_with("vorbis");
}

std::optional<std::string> audio_codec(std::string_view codecs) {
    for (auto e : entries(codecs))
        if (is_audio_codec(e)) return std::string(e);
    return std::nullopt;
}

// Video is whatever is left over: an unknown codec counts as video too. "mp4a.40.2, avc1.4d401f"
// gives "avc1.4d401f".
std::optional<std::string> video_codec(std::string_view codecs) {
    for (auto e : entries(codecs))
        if (!e.empty() && !is_audio_codec(e) && !is_subtitle_codec(e)) return std::string(e);
    return std::nullopt;
}

bool has_video_codec(std::string_view codecs) {
    return video_codec(codecs).has_value();
}

std::optional<std::string_view> language_name(std::string_view code) {
    for (const auto& l : kLanguages)
        for (auto c : l.codes)
            if (!c.empty() && c == code) return l.name;
    return std::nullopt;
}

std::string video_label(std::optional<std::uint32_t> height, bool has_bandwidth, std::uint64_t bandwidth,
                        const std::optional<std::string>& codecs) {
    std::vector<std::string> parts;
    if (height) parts.push_back(fmt::format("{}p", *height));
    if (auto b = bandwidth_part(has_bandwidth, bandwidth)) parts.push_back(*b);
    if (codecs)
        if (auto v = video_codec(*codecs)) parts.push_back(*v);
    // "Default" appears only when height, bandwidth and video codec are all missing.
    return parts.empty() ? std::string("Default") : joined(parts);
}

std::string audio_label(const std::optional<std::string>& name, const std::optional<std::string>& language,
                        const std::optional<std::string>& codecs, bool has_bandwidth,
                        std::uint64_t bandwidth) {
    std::optional<std::string_view> lang;
    if (language) {
        auto t = text::trim_white_space(*language);
        // "und" is the standard code for an undetermined language and is treated as if no language
        // were given.
        if (!t.empty() && t != "und") lang = t;
    }
    std::string first;
    auto trimmed_name = name ? text::trim_white_space(*name) : std::string_view();
    if (!trimmed_name.empty()) {
        first = trimmed_name;
    } else if (lang) {
        // Only the part before the first '-' or '_' is looked up, while the whole tag is shown:
        // "en-US" gives "English (en-US)", and a code missing from the table, say "xx", gives
        // "Audio (xx)".
        auto primary = text::ascii_lower(lang->substr(0, lang->find_first_of("-_")));
        auto found = (primary.size() == 2 || primary.size() == 3) ? language_name(primary) : std::nullopt;
        first = found ? std::string(*found) : std::string("Audio");
    } else {
        first = "Audio";
    }
    // The tag follows a given name as well: "Commentary" with "en" becomes "Commentary (en)".
    if (lang) first += fmt::format(" ({})", *lang);
    std::vector<std::string> parts{first};
    if (codecs)
        if (auto a = audio_codec(*codecs)) parts.push_back(codec_display(*a));
    if (auto b = bandwidth_part(has_bandwidth, bandwidth)) parts.push_back(*b);
    return joined(parts);
}

}  // namespace jorv::media
