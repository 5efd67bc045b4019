#pragma once
// What a stream is fetched as: tracks of pieces, each piece one address (or a byte range of one), and
// the container the pieces make when joined.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"

namespace jorv::media {

// In this order of their codes 0 to 4.
enum class Container { Ts, Mp4, WebM, Adts, Mp3 };

// "ts", "mp4", "webm", "aac", "mp3".
std::string_view container_name(Container c);

// The container a segment address names by its extension; MPEG-TS when nothing is recognised.
Container from_segment_url(const common::url::Url& url);

// First and last byte, both inclusive; no last byte is an open range.
struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
    bool operator==(const ByteRange&) const = default;
};

struct Piece {
    std::optional<double> duration;  // seconds; absent for initialisation pieces
    std::optional<ByteRange> range;
    common::url::Url url;
    bool init = false;  // the track's initialisation section
    bool operator==(const Piece&) const = default;
};

struct Track {
    std::string_view name;  // "video" or "audio"
    Container container = Container::Ts;
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::string> codecs;
    std::vector<Piece> pieces;
};

}  // namespace jorv::media
