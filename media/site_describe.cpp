// The site tool's page description ("-J") read into File Info's qualities.
#include <cmath>
#include <tuple>

#include "common/fmt.hpp"
#include "common/text.hpp"
#include "media/site.hpp"

namespace jorv::media::site {

namespace {

using nlohmann::json;

// One entry of the "formats" list cut down to what the choice needs. An entry with both codecs
// absent counts as video and as muxed, but not as audio-only, because audio_only() wants a stated
// "none" for the video.
struct Format {
    std::optional<double> fps;
    std::optional<std::uint64_t> size;
    std::optional<double> abr;
    std::string ext;
    std::optional<std::string> vcodec;
    std::optional<std::string> acodec;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> width;

    // Only the text "none" says a stream is missing; an absent codec is unknown, and the tool counts
    // such a format as carrying it.
    bool video() const { return !vcodec || *vcodec != "none"; }
    bool audio() const { return !acodec || *acodec != "none"; }
    bool muxed() const { return video() && audio(); }
    bool audio_only() const { return audio() && vcodec && *vcodec == "none"; }
};

// Takes whole numbers from zero up. A missing key, null, a negative number or a fraction such as
// 1080.0 gives none, so one odd field does not spoil the entry.
std::optional<std::uint64_t> count(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> number(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Treats "" like a missing field, so that describe can fall back from "uploader" to "channel" and
// from "extractor_key" to "extractor".
std::optional<std::string> non_empty(const json& obj, const char* key) {
    auto t = text(obj, key);
    if (t && t->empty()) return std::nullopt;
    return t;
}

std::optional<std::uint32_t> dimension(const json& obj, const char* key) {
    auto v = count(obj, key);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// The size comes from the best source there is: the exact size, then the tool's estimate, then bit
// rate times duration.
Format read_format(const json& f, std::optional<double> duration) {
    Format r;
    r.ext = text(f, "ext").value_or("");
    r.size = count(f, "filesize");
    if (!r.size) r.size = count(f, "filesize_approx");
    if (!r.size) {
        // tbr is in kilobits per second: 100 seconds at 800 give 100 * 800 * 1000 / 8 = 10,000,000
        // bytes.
        auto tbr = number(f, "tbr");
        if (tbr && *tbr > 0 && duration && *duration > 0)
            r.size = static_cast<std::uint64_t>(*duration * *tbr * 1000 / 8);
    }
    r.height = dimension(f, "height");
    r.width = dimension(f, "width");
    r.fps = number(f, "fps");
    r.abr = number(f, "abr");
    r.vcodec = text(f, "vcodec");
    r.acodec = text(f, "acodec");
    return r;
}

// The later of equals wins, as in a stable sort's last place.
template <class Key>
const Format* best_of(const std::vector<const Format*>& formats, Key key) {
    // Stays null for an empty list, which describe reads as "nothing fits". The tool lists its
    // formats from worst to best, so on a tie the later one is the better guess.
    const Format* best = nullptr;
    for (const auto* f : formats)
        if (!best || key(*f) >= key(*best)) best = f;
    return best;
}

// Tuples compare from the left, so H.264 outweighs the container, and both outweigh frame rate and
// size: an H.264 format at 30 fps beats a VP9 one at 60. An unknown rate or size counts as 0.
auto video_rank(const Format& f) {
    bool h264 = f.vcodec && (f.vcodec->starts_with("avc1") || f.vcodec->starts_with("h264"));
    return std::make_tuple(h264, f.ext == "mp4", f.fps.value_or(0), f.size.value_or(0));
}

// The id goes back into format_args as the chosen variant, so its form must stay one that
// height_of reads.
core::Variant height_variant(std::uint32_t height, const Format& f, std::optional<std::uint64_t> size) {
    core::Variant v;
    v.id = fmt::format("h{}", height);
    v.label = fmt::format("{}p", height);
    // Only rates above 31 show in the label: 59.94 rounds to "1080p60", while 30 stays "1080p".
    if (f.fps && *f.fps > 31) v.label += fmt::format("{}", static_cast<long long>(std::round(*f.fps)));
    v.codecs = f.vcodec;
    v.width = f.width;
    v.height = height;
    v.size = size;
    return v;
}

// An abr of 128 in an m4a gives "M4A · 128 kbps" and a bandwidth of 128000 bits per second.
// Without abr the label is the extension alone and the bandwidth stays unset.
core::Variant audio_variant(const Format& f) {
    core::Variant v;
    v.id = "best";
    v.label = common::text::ascii_upper(f.ext);
    if (f.abr) {
        v.label += fmt::format(" · {} kbps", static_cast<long long>(std::round(*f.abr)));
        v.bandwidth = static_cast<std::uint64_t>(*f.abr * 1000);
    }
    v.size = f.size;
    v.codecs = f.acodec;
    return v;
}

}  // namespace

// Refuses playlists and live streams first, then offers one variant per height, highest first, and
// at most one audio choice. has_ffmpeg decides whether video without sound may be offered, since
// such a format needs merging.
std::expected<core::MediaInfo, MediaError> describe(const json& answer, bool has_ffmpeg) {
    if (answer.is_object() && text(answer, "_type") == "playlist")
        return std::unexpected(
            MediaError::other("This is a playlist. Open one of its videos and download that."));
    // Compared as JSON values, so a null or a text in this field counts as not live instead of
    // throwing.
    if (answer.is_object() && answer.value("is_live", json()) == json(true))
        return std::unexpected(MediaError::live());

    core::MediaInfo info;
    info.kind = core::Kind::Site;
    if (answer.is_object()) info.duration = number(answer, "duration");

    std::vector<Format> formats;
    // Protected formats are passed over. They decide the error only when no other usable format is
    // left.
    bool protected_seen = false;
    if (answer.is_object() && answer.contains("formats") && answer["formats"].is_array()) {
        for (const auto& f : answer["formats"]) {
            if (!f.is_object()) continue;
            if (f.value("has_drm", json()) == json(true)) {
                protected_seen = true;
                continue;
            }
            if (text(f, "ext") == "mhtml" || text(f, "format_note") == "storyboard") continue;
            formats.push_back(read_format(f, info.duration));
        }
    }
    if (formats.empty())
        return std::unexpected(protected_seen ? MediaError::encrypted() : MediaError::no_variant());

    // These lists point into `formats`, which must not grow or move from here on.
    std::vector<const Format*> audio_only, video;
    for (const auto& f : formats) {
        if (f.audio_only()) audio_only.push_back(&f);
        if (f.video()) video.push_back(&f);
    }
    // An m4a wins over other containers even at a lower bit rate: m4a at 128 beats webm at 160.
    const Format* best_audio = best_of(
        audio_only, [](const Format& f) { return std::make_tuple(f.ext == "m4a", f.abr.value_or(0)); });

    std::vector<std::uint32_t> heights;
    for (const auto* f : video)
        if (f->height && *f->height != 0 && std::ranges::find(heights, *f->height) == heights.end())
            heights.push_back(*f->height);
    std::ranges::sort(heights, std::greater<>());

    bool needs_ffmpeg = false;
    for (auto h : heights) {
        std::vector<const Format*> pick;
        // Without ffmpeg only formats that already carry sound count for this height.
        for (const auto* f : video)
            if (f->height == h && (has_ffmpeg || f->muxed())) pick.push_back(f);
        const Format* chosen = best_of(pick, video_rank);
        if (!chosen) {
            // The height exists but cannot be had without merging; the flag lets File Info say so
            // while the other heights are still offered.
            needs_ffmpeg = true;
            continue;
        }
        auto size = chosen->size;
        // A silent video is merged with the best audio, so 80 MB and 5 MB show as 85 MB. When the
        // audio's size is unknown, the video's own size stands.
        if (!chosen->audio() && best_audio && chosen->size && best_audio->size)
            size = *chosen->size + *best_audio->size;
        info.variants.push_back(height_variant(h, *chosen, size));
    }
    // Reached when no height could be offered, for instance because the page names none. The id
    // "best" gives height_of nothing, so the tool chooses without a limit.
    if (info.variants.empty() && !video.empty() &&
        (has_ffmpeg || std::ranges::any_of(video, [](const Format* f) { return f->muxed(); }))) {
        core::Variant best;
        best.id = "best";
        best.label = "Best";
        info.variants.push_back(std::move(best));
    }
    if (best_audio) info.audio.push_back(audio_variant(*best_audio));
    // An example is a page with nothing but silent video while ffmpeg is missing: no variant and
    // no audio came out.
    if (info.variants.empty() && info.audio.empty()) return std::unexpected(MediaError::no_ffmpeg());

    core::SiteInfo site;
    site.title = non_empty(answer, "title");
    site.uploader = non_empty(answer, "uploader");
    if (!site.uploader) site.uploader = non_empty(answer, "channel");
    site.thumbnail = non_empty(answer, "thumbnail");
    site.site = non_empty(answer, "extractor_key");
    if (!site.site) site.site = non_empty(answer, "extractor");
    site.page_url = non_empty(answer, "webpage_url");
    site.needs_ffmpeg = needs_ffmpeg;
    info.site = std::move(site);
    return info;
}

}  // namespace jorv::media::site
