#pragma once
// The tag grammar of HLS playlists, read into plain records: only the tags and attributes the playlist
// reader uses. Private to media/hls.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::media::hls::tags {

struct StreamInf {
    bool iframe = false;
    std::string uri;
    std::uint64_t bandwidth = 0;
    std::optional<std::uint64_t> average_bandwidth;
    std::optional<std::string> codecs;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> resolution;
    std::optional<std::string> audio;
};

struct Media {
    std::string type;
    std::optional<std::string> uri;
    std::string group_id;
    std::string name;
    std::optional<std::string> language;
    bool is_default = false;
    bool autoselect = false;
};

struct ByteRange {
    std::uint64_t length = 0;
    std::optional<std::uint64_t> offset;
};

struct Key {
    std::string method;
};

struct Map {
    std::string uri;
    std::optional<ByteRange> range;
};

struct Segment {
    std::string uri;
    double duration = 0;  // as the tag gives it, in single precision
    std::optional<ByteRange> range;
    std::optional<Key> key;  // the EXT-X-KEY right before this segment
    std::optional<Map> map;  // the EXT-X-MAP right before this segment
};

struct MasterTags {
    std::vector<StreamInf> streams;  // in playlist order, I-frame streams included
    std::vector<Media> media;
    std::vector<Key> session_keys;
};

struct MediaTags {
    std::vector<Segment> segments;  // empty when they went to a sink instead
    bool end_list = false;
};

struct Playlist {
    bool master = false;
    MasterTags master_tags;
    MediaTags media_tags;
};

// Takes the segments of a media playlist one by one as they are read, so that they are never all held.
using SegmentSink = std::function<void(Segment&&)>;

// The prepared text (LF line ends, a final LF); the diagnostic names the line. With a sink, a media
// playlist's segments go to it rather than into the result.
std::expected<Playlist, std::string> read(std::string_view text, SegmentSink sink = {});

}  // namespace jorv::media::hls::tags
