#pragma once
// HLS playlists: a master playlist's variants and audio renditions, or a media playlist's pieces.
// Pure: the caller has fetched the text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/url.hpp"
#include "core/views.hpp"
#include "media/error.hpp"
#include "media/model.hpp"

namespace jorv::media {

using core::Variant;

namespace hls {

struct HlsVariant {
    std::string id;  // "v" and its number among the non-I-frame streams
    common::url::Url url;
    std::optional<std::string> codecs;
    std::optional<std::string> audio;  // the audio group
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::uint64_t bandwidth = 0;

    Variant to_variant() const;
};

struct HlsAudio {
    std::string id;  // "a0", "a1", … without gaps
    common::url::Url url;
    std::string group;
    std::string name;
    std::optional<std::string> language;
    std::optional<std::string> codec;  // the audio entry of a variant of this group
    bool is_default = false;
    bool autoselect = false;

    Variant to_variant() const;
};

struct Master {
    std::vector<HlsVariant> variants;  // tallest first, then highest bandwidth
    std::vector<HlsAudio> audio;       // the first variant's group first, then default, then autoselect
    bool encrypted = false;            // a session key other than NONE
};

struct Media {
    std::vector<Piece> pieces;
    double duration = 0;
    std::uint64_t segments = 0;
    bool live = false;  // no EXT-X-ENDLIST
    bool encrypted = false;
    Container container = Container::Ts;
};

using HlsPlaylist = std::variant<Master, Media>;

// `base` is the address the text came from (after redirects); every URI is resolved against it.
std::expected<HlsPlaylist, MediaError> parse(std::string_view text, const common::url::Url& base);

}  // namespace hls
}  // namespace jorv::media
