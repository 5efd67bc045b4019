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

MediaError budget_error() {
    return MediaError::parse("too many segments in the playlist (more than " + std::to_string(kPieceBudget) +
                             ")");
}

// A media playlist's pieces, made as its segments are read. The first failure is kept and the rest of
// the segments are passed over.
class MediaBuilder {
  public:
    MediaBuilder(const common::url::Url& base, std::size_t expected) : base_(base) {
        // Growing the list a piece at a time would move every piece again and again.
        m_.pieces.reserve(std::min<std::size_t>(expected, kPieceBudget) + 1);
    }

    void add(const tags::Segment& s) {
        if (!failure_) {
            if (auto added = take(s); !added) failure_ = std::move(added.error());
        }
    }

    std::expected<Media, MediaError> finish(bool end_list) {
        if (failure_) return std::unexpected(std::move(*failure_));
        m_.live = !end_list;
        if (last_map_) {
            m_.container = Container::Mp4;
        } else {
            auto first =
                std::find_if(m_.pieces.begin(), m_.pieces.end(), [](const Piece& p) { return !p.init; });
            m_.container = first == m_.pieces.end() ? Container::Ts : from_segment_url(first->url);
        }
        return std::move(m_);
    }

  private:
    struct Continuation {
        std::string url;
        std::uint64_t next = 0;
        bool overflowed = false;
    };

    std::expected<void, MediaError> push(Piece piece) {
        if (m_.pieces.size() >= kPieceBudget) return std::unexpected(budget_error());
        m_.pieces.push_back(std::move(piece));
        return {};
    }

    std::expected<void, MediaError> take_map(const tags::Map& map) {
        auto url = join_url(base_, map.uri);
        if (!url) return std::unexpected(url.error());
        std::optional<ByteRange> range;
        if (map.range) {
            auto r = range_of(map.range->offset.value_or(0), map.range->length);
            if (!r) return std::unexpected(r.error());
            range = *r;
        }
        if (last_map_ && last_map_->first == url->href() && last_map_->second == range) return {};
        last_map_ = std::pair{url->href(), range};
        return push(Piece{std::nullopt, range, std::move(*url), true});
    }

    std::expected<std::optional<ByteRange>, MediaError> range_for(const tags::Segment& s,
                                                                  const std::string& href) {
        if (!s.range) {
            continuation_.reset();
            return std::nullopt;
        }
        std::uint64_t first = 0;
        if (s.range->offset) {
            first = *s.range->offset;
        } else if (continuation_ && continuation_->url == href) {
            if (continuation_->overflowed)
                return std::unexpected(diagnostic("byte range continues past 2^64 on " + href));
            first = continuation_->next;
        }
        auto r = range_of(first, s.range->length);
        if (!r) return std::unexpected(r.error());
        bool overflowed = first > std::numeric_limits<std::uint64_t>::max() - s.range->length;
        continuation_ = Continuation{href, first + s.range->length, overflowed};
        return *r;
    }

    std::expected<void, MediaError> take(const tags::Segment& s) {
        if (s.key) key_ = s.key->method != "NONE";
        m_.encrypted = m_.encrypted || key_;
        if (s.map) {
            if (auto mapped = take_map(*s.map); !mapped) return mapped;
        }
        auto url = join_url(base_, s.uri);
        if (!url) return std::unexpected(url.error());
        auto range = range_for(s, url->href());
        if (!range) return std::unexpected(range.error());
        if (auto pushed = push(Piece{s.duration, *range, std::move(*url), false}); !pushed) return pushed;
        m_.duration += s.duration;
        ++m_.segments;
        return {};
    }

    const common::url::Url& base_;
    Media m_;
    bool key_ = false;
    std::optional<std::pair<std::string, std::optional<ByteRange>>> last_map_;
    std::optional<Continuation> continuation_;
    std::optional<MediaError> failure_;
};

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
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
    // A playlist already in the reader's form is read where it is: it may be 32 MiB.
    std::string copy;
    std::string_view prepared = rest;
    if (rest.find('\r') != std::string_view::npos || rest.back() != '\n') {
        copy.reserve(rest.size() + 1);
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') continue;
            copy += rest[i];
        }
        if (copy.empty() || copy.back() != '\n') copy += '\n';
        prepared = copy;
    }
    // The playlist's pieces share one address table.
    PieceUrl::Scope addresses;
    MediaBuilder media(base, count_of(prepared, "#EXTINF"));
    auto read = tags::read(prepared, [&media](tags::Segment&& s) { media.add(s); });
    if (!read) return std::unexpected(diagnostic(read.error()));
    if (read->master) return master_of(read->master_tags, base);
    auto made = media.finish(read->media_tags.end_list);
    if (!made) return std::unexpected(made.error());
    return std::move(*made);
}

}  // namespace jorv::media::hls
