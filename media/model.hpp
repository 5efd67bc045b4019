#pragma once
// What a stream is fetched as: tracks of pieces, each piece one address (or a byte range of one), and
// the container the pieces make when joined.
#include <cstdint>
#include <memory>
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

// The most pieces one playlist or manifest may make, initialisation pieces included.
inline constexpr std::uint64_t kPieceBudget = 500000;

// A piece's address, kept small: a track of half a million pieces holds half a million of them. The part
// up to the last "/" of the path is shared with the address made before it on the same thread when they
// agree, which the pieces of one playlist or manifest almost always do; each keeps only the rest.
class PieceUrl {
  public:
    PieceUrl(const common::url::Url& url);  // NOLINT(google-explicit-constructor): a piece takes any address
    PieceUrl(common::url::Url&& url);       // NOLINT(google-explicit-constructor)

    std::string href() const;
    std::string pathname() const;
    std::string_view hostname() const { return folder_->first.hostname(); }
    common::url::Url url() const;
    operator common::url::Url() const { return url(); }  // NOLINT(google-explicit-constructor)

    friend bool operator==(const PieceUrl& a, const PieceUrl& b) {
        return a.rest_ == b.rest_ && (a.folder_ == b.folder_ || a.folder() == b.folder());
    }

  private:
    struct Folder {
        common::url::Url first;  // the address that made it; its text up to `end` is the shared part
        std::size_t end;
    };
    std::string_view folder() const {
        return std::string_view(folder_->first.href()).substr(0, folder_->end);
    }
    void share(const common::url::Url& url);

    std::shared_ptr<const Folder> folder_;
    std::string rest_;
};

struct Piece {
    std::optional<double> duration;  // seconds; absent for initialisation pieces
    std::optional<ByteRange> range;
    PieceUrl url;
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
