// The site tool's answer for a chosen quality read into the streams it would fetch, so that they can be
// fetched piece by piece for a player.
#include "media/site.hpp"
#include "media/util.hpp"

namespace jorv::media::site {

namespace {

using nlohmann::json;

// A value of another type, null included, counts as absent, so the conversion below cannot throw
// on an odd answer. The two readers after this one keep the same rule.
std::optional<std::string> text_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> number_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Negative numbers and fractions are refused rather than cast, since a cast of -1 would become a
// huge offset.
std::optional<std::uint64_t> offset_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
    return std::nullopt;
}

// The tool writes "none" for a track the stream does not have. That, an empty name and a missing
// key all come back as no codec.
std::optional<std::string> codec_of(const json& entry, const char* key) {
    auto c = text_of(entry, key);
    if (!c || c->empty() || *c == "none") return std::nullopt;
    return c;
}

// The tool's end is exclusive; a range here names its last byte.
std::optional<ByteRange> range_of(const json& fragment) {
    auto it = fragment.find("byte_range");
    if (it == fragment.end() || !it->is_object()) return std::nullopt;
    auto start = offset_of(*it, "start").value_or(0);
    ByteRange r{start, std::nullopt};
    // Start 500 and end 1000 become bytes 500 to 999. An end at or before the start is dropped and
    // leaves the range without one, which also keeps an end of 0 from wrapping when 1 is taken
    // off.
    if (auto end = offset_of(*it, "end"); end && *end > start) r.end = *end - 1;
    return r;
}

// A missing list gives an empty one, not a failure. A single unreadable fragment refuses the whole
// stream, because skipping it would leave a hole in the joined file.
std::optional<SiteStream::Fragments> fragments_of(const json& entry) {
    SiteStream::Fragments out;
    out.ext = text_of(entry, "ext").value_or("mp4");
    // Put before a fragment's path as plain text, with no slash added: "v/" and "1.m4s" give
    // "v/1.m4s".
    auto base = text_of(entry, "fragment_base_url");
    auto list = entry.find("fragments");
    if (list == entry.end() || !list->is_array()) return out;
    for (const auto& f : *list) {
        if (!f.is_object()) return std::nullopt;
        SiteStream::Fragment fragment;
        if (auto url = text_of(f, "url")) {
            fragment.url = *url;
        } else if (auto path = text_of(f, "path")) {
            // Without a base the path stands alone: an absolute address still works, a relative one
            // fails when it is fetched.
            fragment.url = base.value_or("") + *path;
        } else {
            return std::nullopt;
        }
        fragment.range = range_of(f);
        fragment.duration = number_of(f, "duration");
        out.list.push_back(std::move(fragment));
    }
    return out;
}

// A missing protocol compares unequal to both names, so such an entry is not plain.
bool plain_http(const json& entry) {
    auto protocol = entry.is_object() ? text_of(entry, "protocol") : std::nullopt;
    return protocol == "http" || protocol == "https";
}

}  // namespace

// Empty when the entry is no object, its protocol is not one of those handled below, or its
// address or fragments cannot be read.
std::optional<SiteStream> stream_of(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    SiteStream s;
    // The tool gives kilobits per second: 128.5 becomes 128500 bits.
    if (auto tbr = number_of(entry, "tbr")) s.bandwidth = static_cast<std::uint64_t>(*tbr * 1000);
    // Only an explicit "none" counts; an entry that says nothing of its video codec is not taken
    // for audio.
    s.audio_only = text_of(entry, "vcodec") == "none";
    auto video = codec_of(entry, "vcodec");
    auto audio = codec_of(entry, "acodec");
    if (video && audio)
        s.codecs = *video + "," + *audio;
    else if (video || audio)
        s.codecs = video ? video : audio;
    s.ext = text_of(entry, "ext").value_or("");
    auto protocol = text_of(entry, "protocol");
    auto url = text_of(entry, "url");
    if (protocol == "m3u8" || protocol == "m3u8_native") {
        if (!url) return std::nullopt;
        s.source = SiteStream::Hls{*url};
    } else if (protocol == "http" || protocol == "https") {
        if (!url) return std::nullopt;
        s.source = SiteStream::Direct{*url};
    } else if (protocol == "http_dash_segments") {
        auto fragments = fragments_of(entry);
        if (!fragments) return std::nullopt;
        s.source = std::move(*fragments);
    } else {
        return std::nullopt;
    }
    return s;
}

// A quality made of separate video and audio lists them under "requested_formats"; otherwise the
// answer itself is the one entry. The result is all or nothing: one unreadable entry makes the
// streams unusable, as the rest alone would lack a track. Headers, address, duration and extension
// are filled in either way.
SiteStreams parse_streams(const json& answer) {
    // These point into the answer and are used only while it is alive.
    std::vector<const json*> entries;
    if (answer.is_object()) {
        auto it = answer.find("requested_formats");
        if (it != answer.end() && it->is_array() && !it->empty())
            for (const auto& e : *it) entries.push_back(&e);
    }
    if (entries.empty()) entries.push_back(&answer);

    SiteStreams out;
    // When every entry is plain, only the marker is set and no stream is built. One plain entry
    // beside a playlist still goes through the loop below as a direct source.
    if (std::ranges::all_of(entries, [](const json* e) { return plain_http(*e); })) {
        out.streams = SiteStreams::Direct{};
    } else {
        std::vector<SiteStream> streams;
        for (const auto* e : entries) {
            auto s = stream_of(*e);
            if (!s) {
                out.streams = SiteStreams::Unusable{};
                break;
            }
            streams.push_back(std::move(*s));
        }
        // The break above leaves only the loop, so the mark it set must not be overwritten by a
        // partial list.
        if (!std::holds_alternative<SiteStreams::Unusable>(out.streams)) out.streams = std::move(streams);
    }

    // Headers, cookies and address are all taken from the first entry, so they belong together;
    // those of later entries are not read.
    const json& first = *entries.front();
    if (first.is_object()) {
        if (auto h = first.find("http_headers"); h != first.end() && h->is_object())
            for (const auto& [name, value] : h->items())
                if (value.is_string()) out.headers.emplace_back(name, value.get<std::string>());
        if (auto cookies = text_of(first, "cookies"); cookies && !cookies->empty()) {
            std::string joined;
            for (const auto& pair : cookie_pairs(*cookies)) joined += (joined.empty() ? "" : "; ") + pair;
            out.headers.emplace_back("Cookie", joined);
        }
        out.url = text_of(first, "url");
    }
    // Taken from the whole answer, not an entry: for separate tracks, an entry's extension names
    // only its own part.
    if (answer.is_object()) {
        out.duration = number_of(answer, "duration");
        out.ext = text_of(answer, "ext");
    }
    return out;
}

}  // namespace jorv::media::site
