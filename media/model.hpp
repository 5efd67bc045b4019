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

struct Piece;

// A piece's address, kept small: a track of half a million pieces holds half a million of them. Each is an
// index into an address table shared by the addresses made together (in one `Scope`), which keeps their
// folders (the text up to the last "/" of the path) once and the rest of their texts in one block; the
// table goes with the last address that uses it.
class PieceUrl {
  public:
    PieceUrl(const common::url::Url& url);  // NOLINT(google-explicit-constructor): a piece takes any address

    std::string href() const;
    std::string pathname() const;
    std::string_view hostname() const;
    common::url::Url url() const;
    operator common::url::Url() const { return url(); }  // NOLINT(google-explicit-constructor)

    friend bool operator==(const PieceUrl& a, const PieceUrl& b) {
        return a.rest() == b.rest() && a.folder() == b.folder();
    }

    // While one lives, the addresses this thread makes share one table; without one, each has its own.
    // A reader opens one for the pieces of one playlist or manifest, and makes them without waiting.
    class Scope {
      public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        friend class PieceUrl;
        struct State;
        std::unique_ptr<State> state_;
        Scope* outer_;
    };

    friend std::size_t held_bytes(const std::vector<Piece>& pieces);

  private:
    struct Book;

    std::string_view folder() const;
    std::string_view rest() const;

    std::shared_ptr<const Book> book_;
    std::uint32_t index_ = 0;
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

// The memory pieces take with their address tables, each table counted once.
std::size_t held_bytes(const std::vector<Piece>& pieces);

}  // namespace jorv::media
