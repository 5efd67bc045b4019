#include "media/hls.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "media/hls_tags.hpp"
#include "media/labels.hpp"
#include "media/util.hpp"

namespace jorv::media::hls {
namespace {

constexpr std::size_t kDiagnosticChars = 300;

// The first `n` characters (not bytes) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (count++ == n) return std::string(s.substr(0, i));
    }
    return std::string(s);
}

MediaError diagnostic(std::string_view text) {
    return MediaError::parse(first_chars("HLS: " + std::string(text), kDiagnosticChars));
}

std::optional<std::uint32_t> cut32(std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
}

Master master_of(const tags::MasterTags& t, const common::url::Url& base) {
    Master m;
    std::uint64_t number = 0;
    for (const auto& s : t.streams) {
        if (s.iframe) continue;
        auto n = number++;
        auto url = join_url(base, s.uri);
        if (!url) continue;
        HlsVariant v{"v" + std::to_string(n),
                     std::move(*url),
                     s.codecs,
                     s.audio,
                     std::nullopt,
                     std::nullopt,
                     s.bandwidth};
        if (s.resolution) {
            v.width = cut32(s.resolution->first);
            v.height = cut32(s.resolution->second);
        }
        if (v.bandwidth == 0 && s.average_bandwidth) v.bandwidth = *s.average_bandwidth;
        m.variants.push_back(std::move(v));
    }
    std::stable_sort(m.variants.begin(), m.variants.end(), [](const HlsVariant& a, const HlsVariant& b) {
        auto ka = std::pair{a.height.value_or(0), a.bandwidth};
        auto kb = std::pair{b.height.value_or(0), b.bandwidth};
        return ka > kb;
    });
    // Indexed once: a master may list a great many renditions and streams.
    std::unordered_map<std::string_view, std::string> codec_of_group;
    for (const auto& s : t.streams) {
        if (!s.audio || !s.codecs || codec_of_group.contains(*s.audio)) continue;
        if (auto c = audio_codec(*s.codecs)) codec_of_group.emplace(*s.audio, std::move(*c));
    }
    std::unordered_set<std::string> kept;
    for (const auto& e : t.media) {
        if (e.type != "AUDIO" || !e.uri) continue;
        auto url = join_url(base, *e.uri);
        if (!url) continue;
        if (!kept.insert(url->href()).second) continue;
        HlsAudio a{"a" + std::to_string(m.audio.size()),
                   std::move(*url),
                   e.group_id,
                   e.name,
                   e.language,
                   std::nullopt,
                   e.is_default,
                   e.autoselect};
        if (auto c = codec_of_group.find(e.group_id); c != codec_of_group.end()) a.codec = c->second;
        m.audio.push_back(std::move(a));
    }
    std::optional<std::string> first_group;
    if (!m.variants.empty()) first_group = m.variants.front().audio;
    std::stable_sort(m.audio.begin(), m.audio.end(), [&](const HlsAudio& a, const HlsAudio& b) {
        auto key = [&](const HlsAudio& x) {
            return std::tuple{first_group && x.group == *first_group, x.is_default, x.autoselect};
        };
        return key(a) > key(b);
    });
    m.encrypted = std::any_of(t.session_keys.begin(), t.session_keys.end(),
                              [](const tags::Key& k) { return k.method != "NONE"; });
    return m;
}

// first + length - 1 (first when the length is 0), refusing a range past 2^64: the engine would
// otherwise ask for a wrapped range.
std::expected<ByteRange, MediaError> range_of(std::uint64_t first, std::uint64_t length) {
    if (length > 0 && first > std::numeric_limits<std::uint64_t>::max() - (length - 1))
        return std::unexpected(diagnostic("byte range of " + std::to_string(length) + " bytes at " +
                                          std::to_string(first) + " goes past 2^64"));
    return ByteRange{first, length == 0 ? first : first + length - 1};
}

std::expected<Media, MediaError> media_of(const tags::MediaTags& t, const common::url::Url& base) {
    Media m;
    bool key = false;
    std::optional<Piece> last_map;
    struct Continuation {
        std::string url;
        std::uint64_t next = 0;
        bool overflowed = false;
    };
    std::optional<Continuation> continuation;
    m.pieces.reserve(t.segments.size() + 1);
    for (const auto& s : t.segments) {
        if (s.key) key = s.key->method != "NONE";
        m.encrypted = m.encrypted || key;
        if (s.map) {
            auto url = join_url(base, s.map->uri);
            if (!url) return std::unexpected(url.error());
            std::optional<ByteRange> range;
            if (s.map->range) {
                auto r = range_of(s.map->range->offset.value_or(0), s.map->range->length);
                if (!r) return std::unexpected(r.error());
                range = *r;
            }
            Piece init{std::nullopt, range, std::move(*url), true};
            if (!last_map || last_map->url.href() != init.url.href() || last_map->range != init.range) {
                m.pieces.push_back(init);
                last_map = std::move(init);
            }
        }
        auto url = join_url(base, s.uri);
        if (!url) return std::unexpected(url.error());
        std::optional<ByteRange> range;
        if (!s.range) {
            continuation.reset();
        } else {
            std::uint64_t first = 0;
            if (s.range->offset) {
                first = *s.range->offset;
            } else if (continuation && continuation->url == url->href()) {
                if (continuation->overflowed)
                    return std::unexpected(diagnostic("byte range continues past 2^64 on " + url->href()));
                first = continuation->next;
            }
            auto r = range_of(first, s.range->length);
            if (!r) return std::unexpected(r.error());
            range = *r;
            bool overflowed = first > std::numeric_limits<std::uint64_t>::max() - s.range->length;
            continuation = Continuation{url->href(), first + s.range->length, overflowed};
        }
        m.pieces.push_back(Piece{s.duration, range, std::move(*url), false});
        m.duration += s.duration;
        ++m.segments;
    }
    m.live = !t.end_list;
    if (last_map) {
        m.container = Container::Mp4;
    } else {
        auto first = std::find_if(m.pieces.begin(), m.pieces.end(), [](const Piece& p) { return !p.init; });
        m.container = first == m.pieces.end() ? Container::Ts : from_segment_url(first->url);
    }
    return m;
}

}  // namespace

Variant HlsVariant::to_variant() const {
    Variant v;
    v.id = id;
    v.label = video_label(height, true, bandwidth, codecs);
    v.width = width;
    v.height = height;
    if (bandwidth != 0) v.bandwidth = bandwidth;
    v.codecs = codecs;
    return v;
}

Variant HlsAudio::to_variant() const {
    Variant v;
    v.id = id;
    v.label = audio_label(name, language, codec, false, 0);
    v.codecs = codec;
    return v;
}

std::expected<HlsPlaylist, MediaError> parse(std::string_view text, const common::url::Url& base) {
    auto rest = skip_marks_and_space(text);
    if (rest.size() < 7 || !rest.starts_with("#EXTM3U"))
        return std::unexpected(MediaError::parse("not an HLS playlist (missing #EXTM3U)"));
    std::string prepared;
    prepared.reserve(rest.size() + 1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') continue;
        prepared += rest[i];
    }
    if (prepared.empty() || prepared.back() != '\n') prepared += '\n';
    auto read = tags::read(prepared);
    if (!read) return std::unexpected(diagnostic(read.error()));
    if (read->master) return master_of(read->master_tags, base);
    auto media = media_of(read->media_tags, base);
    if (!media) return std::unexpected(media.error());
    return std::move(*media);
}

}  // namespace jorv::media::hls
