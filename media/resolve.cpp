/*
 * Turns a stream address into either a list of its qualities (resolve_url) or a plan of the tracks
 * to fetch (plan_streams). Both first call read_top, which fetches the text, lets sniff decide
 * between HLS and DASH, and parses it. A DASH manifest is answered from that one text, while an
 * HLS master only points to playlists, which media_playlist then fetches one after the other. A
 * failed fetch or parse ends the call with its MediaError, so a plan is never returned with a
 * track missing because of one.
 */
#include "media/resolve.hpp"

#include <algorithm>
#include <variant>

#include "common/fmt.hpp"
#include "common/text.hpp"
#include "core/rt.hpp"
#include "media/dash.hpp"
#include "media/util.hpp"

namespace jorv::media::resolve {
namespace {

using common::url::Url;
using core::http::HeaderMap;

const char* const kNeither = "the URL is neither an HLS playlist nor a DASH manifest";

struct Document {
    StreamKind kind;
    Url url;  // the final address: the base of what it refers to
    std::variant<hls::HlsPlaylist, dash::Dash> parsed;
};

// After a redirect, relative addresses must be resolved against where the text was found, not
// where it was asked for. Should the reported address not parse, the asked one serves as the base.
Url final_of(const util::FetchedText& f, const Url& asked) {
    auto u = common::url::parse(f.final_url);
    return u ? std::move(*u) : asked;
}

std::expected<Document, MediaError> read_document(const util::FetchedText& fetched, const Url& address) {
    auto kind = sniff(fetched);
    if (!kind) return std::unexpected(MediaError::parse(kNeither));
    auto base = final_of(fetched, address);
    if (*kind == StreamKind::Dash) {
        auto d = dash::parse(fetched.body, base);
        if (!d) return std::unexpected(d.error());
        return Document{*kind, std::move(base), std::move(*d)};
    }
    auto h = hls::parse(fetched.body, base);
    if (!h) return std::unexpected(h.error());
    return Document{*kind, std::move(base), std::move(*h)};
}

// Fetches, recognises and parses the top-level address.
Task<std::expected<Document, MediaError>> read_top(core::http::Client client, const Url& address,
                                                   HeaderMap headers) {
    auto fetched = co_await util::fetch_text(client, address, std::move(headers));
    if (!fetched) co_return std::unexpected(fetched.error());
    // A manifest may be 32 MiB of text: it is read on the blocking pool, never on an engine worker.
    auto read = [text = std::move(*fetched), address] { return read_document(text, address); };
    co_return co_await core::rt::blocking(std::move(read));
}

// Takes the playlist's pieces: half a million of them are not held twice.
Track track_of(std::string_view name, hls::Media& m, std::optional<std::uint64_t> bandwidth) {
    Track t;
    t.name = name;
    t.container = m.container;
    t.bandwidth = bandwidth;
    // Only the pieces leave the playlist; its duration, live and encrypted fields are still read
    // by the callers after this.
    t.pieces = std::move(m.pieces);
    return t;
}

// The group's marked default wins wherever it stands, else the group's first entry. A missing
// group and one with no entries both give null. The pointer goes into m.audio, so the master must
// outlive it.
const hls::HlsAudio* default_of_group(const hls::Master& m, const std::optional<std::string>& group) {
    if (!group) return nullptr;
    const hls::HlsAudio* first = nullptr;
    for (const auto& a : m.audio) {
        if (a.group != *group) continue;
        if (a.is_default) return &a;
        if (!first) first = &a;
    }
    return first;
}

// No id means the first entry, while an id that is not in the list gives null. The result points
// into the list, so the list must be a named local that outlives it, not a temporary.
const Variant* by_id(const std::vector<Variant>& list, const std::optional<std::string>& id) {
    if (!id) return list.empty() ? nullptr : &list.front();
    auto it = std::find_if(list.begin(), list.end(), [&](const Variant& v) { return v.id == *id; });
    return it == list.end() ? nullptr : &*it;
}

bool has_kind(const dash::Dash& d, bool is_audio) {
    return std::any_of(d.periods.begin(), d.periods.end(), [&](const dash::DashPeriod& p) {
        return std::any_of(p.reps.begin(), p.reps.end(),
                           [&](const dash::DashRep& r) { return r.is_audio == is_audio; });
    });
}

std::expected<StreamPlan, MediaError> plan_dash(const dash::Dash& d,
                                                const std::optional<std::string>& variant_id,
                                                const std::optional<std::string>& audio_id, bool audio_only) {
    StreamPlan plan;
    plan.duration = d.duration;
    plan.live = d.live;
    plan.encrypted = d.encrypted;
    std::optional<std::string_view> aid;
    if (audio_id) aid = *audio_id;
    if (audio_only) {
        auto t = d.track(true, aid, "audio");
        if (!t) return std::unexpected(MediaError::parse("this stream has no audio track"));
        plan.tracks.push_back(std::move(*t));
        auto audio = d.audio();
        auto variants = d.variants();
        const Variant* v = by_id(audio, audio_id);
        // An id missing from the audio list may still name a variant, and with no id and no audio
        // entries the first variant is taken. This settles the label only; the track was chosen
        // above.
        if (!v) v = by_id(variants, audio_id);
        plan.label = v ? "Audio only \u00b7 " + v->label : "Audio only";
        return plan;
    }
    bool main_video = has_kind(d, false);
    std::optional<std::string_view> vid;
    if (variant_id) vid = *variant_id;
    // In a manifest without video, !main_video is true, so the audio itself is asked for,
    // variant_id picks among it, and the track still goes by the name "video". The main_video test
    // below then keeps a second audio track from being added.
    auto video = d.track(!main_video, vid, "video");
    if (!video) return std::unexpected(MediaError::no_variant());
    plan.tracks.push_back(std::move(*video));
    auto variants = d.variants();
    const Variant* v = by_id(variants, variant_id);
    plan.label = v ? v->label : std::string();
    if (main_video && has_kind(d, true)) {
        auto audio = d.track(true, aid, "audio");
        if (!audio) return std::unexpected(MediaError::no_variant());
        plan.tracks.push_back(std::move(*audio));
        auto audio_list = d.audio();
        if (const Variant* a = by_id(audio_list, audio_id))
            plan.label = fmt::format("{} + {}", plan.label, a->label);
    }
    return plan;
}

}  // namespace

// What the text says goes before what the address and content type say: a playlist served as plain
// text is still recognised by its first tag.
std::optional<StreamKind> sniff(const util::FetchedText& fetched) {
    auto rest = skip_marks_and_space(fetched.body);
    if (rest.size() >= 7 && rest.starts_with("#EXTM3U")) return StreamKind::Hls;
    std::size_t bytes = 0;
    // Measures the first 4096 UTF-8 characters in bytes. Continuation bytes (10xxxxxx) are passed
    // over uncounted, and the loop stops at the byte that starts character 4097, so no character
    // is cut: 4096 two-byte letters give 8192 bytes.
    for (std::size_t count = 0; bytes < rest.size(); ++bytes) {
        if ((static_cast<unsigned char>(rest[bytes]) & 0xC0) == 0x80) continue;
        if (count++ == 4096) break;
    }
    // The tag need not come first, as an XML declaration or comments may stand before it; lowering
    // the text lets "<MPD" match.
    if (common::text::ascii_lower(rest.substr(0, bytes)).find("<mpd") != std::string::npos)
        return StreamKind::Dash;
    std::optional<std::string_view> type;
    if (fetched.content_type) type = *fetched.content_type;
    return detect_kind(fetched.final_url, type);
}

Task<std::expected<hls::Media, MediaError>> media_playlist(core::http::Client client, Url address,
                                                           HeaderMap headers, Url origin) {
    // The origin is the address the caller asked for, not where a redirect led; headers_for takes
    // it together with this playlist's address to settle which headers go along.
    auto allowed = util::headers_for(headers, origin, address);
    auto fetched = co_await util::fetch_text(client, address, std::move(allowed));
    if (!fetched) co_return std::unexpected(fetched.error());
    auto read = [text = std::move(*fetched), address]() -> std::expected<hls::Media, MediaError> {
        auto parsed = hls::parse(text.body, final_of(text, address));
        if (!parsed) return std::unexpected(parsed.error());
        // A master that points to another master is refused, so following playlists goes one level
        // deep and cannot loop.
        if (std::holds_alternative<hls::Master>(*parsed))
            return std::unexpected(MediaError::parse(
                fmt::format("{}: expected a media playlist, got a master playlist", address.href())));
        return std::get<hls::Media>(std::move(*parsed));
    };
    co_return co_await core::rt::blocking(std::move(read));
}

Task<std::expected<MediaInfo, MediaError>> resolve_url(core::http::Client client, Request request) {
    auto address = util::parse_url(request.url);
    if (!address) co_return std::unexpected(address.error());
    auto doc = co_await read_top(client, *address, request.headers);
    if (!doc) co_return std::unexpected(doc.error());
    MediaInfo info;
    if (auto* d = std::get_if<dash::Dash>(&doc->parsed)) {
        info.kind = core::Kind::Dash;
        info.variants = d->variants();
        if (info.variants.empty()) co_return std::unexpected(MediaError::no_variant());
        info.audio = d->audio();
        info.duration = d->duration;
        info.live = d->live;
        info.encrypted = d->encrypted;
        co_return info;
    }
    info.kind = core::Kind::Hls;
    auto& playlist = std::get<hls::HlsPlaylist>(doc->parsed);
    if (auto* media = std::get_if<hls::Media>(&playlist)) {
        Variant only;
        // For a lone playlist plan_streams accepts this id, or none, and refuses others.
        only.id = "v0";
        only.label = "Default";
        info.variants.push_back(std::move(only));
        info.live = media->live;
        // A live playlist lists only its current stretch, so its length says nothing of the whole
        // stream's and is left out.
        if (!media->live) info.duration = media->duration;
        info.encrypted = media->encrypted;
        co_return info;
    }
    auto& master = std::get<hls::Master>(playlist);
    for (const auto& v : master.variants) info.variants.push_back(v.to_variant());
    for (const auto& a : master.audio) info.audio.push_back(a.to_variant());
    if (master.variants.empty()) co_return std::unexpected(MediaError::no_variant());
    // Length, liveness and encryption are read from a media playlist, so the first variant is
    // fetched and stands for the others. The check above makes front() valid.
    auto first = co_await media_playlist(client, master.variants.front().url, request.headers, *address);
    if (!first) co_return std::unexpected(first.error());
    info.live = first->live;
    if (!first->live) info.duration = first->duration;
    info.encrypted = first->encrypted || master.encrypted;
    co_return info;
}

Task<std::expected<StreamPlan, MediaError>> plan_streams(core::http::Client client, std::string address_text,
                                                         HeaderMap headers,
                                                         std::optional<std::string> variant_id,
                                                         std::optional<std::string> audio_id,
                                                         bool audio_only) {
    auto address = util::parse_url(address_text);
    if (!address) co_return std::unexpected(address.error());
    auto doc = co_await read_top(client, *address, headers);
    if (!doc) co_return std::unexpected(doc.error());
    if (auto* d = std::get_if<dash::Dash>(&doc->parsed))
        co_return plan_dash(*d, variant_id, audio_id, audio_only);

    auto& playlist = std::get<hls::HlsPlaylist>(doc->parsed);
    StreamPlan plan;
    if (auto* media = std::get_if<hls::Media>(&playlist)) {
        if (audio_only)
            co_return std::unexpected(MediaError::parse("this stream has no separate audio track"));
        if (variant_id && *variant_id != "v0") co_return std::unexpected(MediaError::no_variant());
        plan.tracks.push_back(track_of("video", *media, std::nullopt));
        plan.label = "Default";
        plan.duration = media->duration;
        plan.live = media->live;
        plan.encrypted = media->encrypted;
        co_return plan;
    }
    auto& master = std::get<hls::Master>(playlist);
    // The pointers found here and below go into doc, which stays in the coroutine's frame, so they
    // hold across the fetches that follow.
    auto find_audio = [&](const std::string& id) -> const hls::HlsAudio* {
        auto it = std::find_if(master.audio.begin(), master.audio.end(),
                               [&](const hls::HlsAudio& a) { return a.id == id; });
        return it == master.audio.end() ? nullptr : &*it;
    };
    if (audio_only) {
        const hls::HlsAudio* rendition = nullptr;
        // With no id, the first choice is the default of the first variant's group, then the first
        // rendition of the master. An unknown id gets no such replacement and ends in the error
        // below; variant_id plays no part here.
        if (audio_id) {
            rendition = find_audio(*audio_id);
        } else {
            if (!master.variants.empty()) rendition = default_of_group(master, master.variants.front().audio);
            if (!rendition && !master.audio.empty()) rendition = &master.audio.front();
        }
        if (!rendition)
            co_return std::unexpected(MediaError::parse("this stream has no separate audio track"));
        auto media = co_await media_playlist(client, rendition->url, headers, *address);
        if (!media) co_return std::unexpected(media.error());
        plan.tracks.push_back(track_of("audio", *media, std::nullopt));
        plan.label = "Audio only \u00b7 " + rendition->to_variant().label;
        plan.duration = media->duration;
        plan.live = media->live;
        plan.encrypted = media->encrypted || master.encrypted;
        co_return plan;
    }
    const hls::HlsVariant* variant = nullptr;
    if (variant_id) {
        auto it = std::find_if(master.variants.begin(), master.variants.end(),
                               [&](const hls::HlsVariant& v) { return v.id == *variant_id; });
        if (it != master.variants.end()) variant = &*it;
    } else if (!master.variants.empty()) {
        variant = &master.variants.front();
    }
    if (!variant) co_return std::unexpected(MediaError::no_variant());
    auto media = co_await media_playlist(client, variant->url, headers, *address);
    if (!media) co_return std::unexpected(media.error());
    plan.tracks.push_back(track_of("video", *media, variant->bandwidth));
    plan.label = variant->to_variant().label;
    plan.live = media->live;
    plan.encrypted = media->encrypted || master.encrypted;
    plan.duration = media->duration;

    const hls::HlsAudio* rendition = nullptr;
    // A named rendition must exist, but without a name it is fine to find none: a variant with no
    // audio group, or an empty one, gives a plan with one track.
    if (audio_id) {
        rendition = find_audio(*audio_id);
        if (!rendition) co_return std::unexpected(MediaError::no_variant());
    } else {
        rendition = default_of_group(master, variant->audio);
    }
    // A rendition with the variant's own address is already being fetched as the first track; a
    // second one would load the same pieces again.
    if (rendition && rendition->url.href() != variant->url.href()) {
        auto audio = co_await media_playlist(client, rendition->url, headers, *address);
        if (!audio) co_return std::unexpected(audio.error());
        plan.tracks.push_back(track_of("audio", *audio, std::nullopt));
        // One live track makes the plan live, and one encrypted track makes it encrypted. The
        // duration stays that of the video, and master.encrypted has been counted already.
        plan.live = plan.live || audio->live;
        plan.encrypted = plan.encrypted || audio->encrypted;
        plan.label = fmt::format("{} + {}", plan.label, rendition->to_variant().label);
    }
    co_return plan;
}

}  // namespace jorv::media::resolve
