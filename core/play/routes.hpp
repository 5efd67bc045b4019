#pragma once
// What the player's addresses ask for and how they are answered, shared by the HTTP server and the
// jorvplay scheme: the route grammar, the Range header, the reply record, name escaping, content types,
// exact file reads and the MP4 box scan that finds where the media data ends. No state, no networking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jorv::core::play {

struct Route {
    struct File {};
    struct Track {
        std::string track;
    };
    struct Master {};
    struct Playlist {
        std::string track;
    };
    struct Piece {
        std::string track;
        std::uint64_t index = 0;
    };
    struct Remux {
        std::uint64_t run = 0;
    };
    std::uint64_t id = 0;
    std::variant<File, Track, Master, Playlist, Piece, Remux> kind;

    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // inclusive; none for "N-"
    bool operator==(const ByteRange&) const = default;
};

struct PlayReply {
    struct Range {
        std::uint64_t first = 0;
        std::uint64_t last = 0;  // inclusive
        std::optional<std::uint64_t> total;
    };
    std::optional<Range> range;
    std::string content_type;
    std::vector<unsigned char> body;
    std::uint16_t status = 200;

    static PlayReply empty(std::uint16_t status);
    static PlayReply whole(std::string_view content_type, std::vector<unsigned char> body);
};

std::optional<Route> parse_route(std::string_view path);
std::optional<ByteRange> parse_range(std::string_view value);
// Every byte but ASCII letters and digits as %XX.
std::string escape_name(std::string_view name);
std::string mime_for(std::string_view name);
// Exactly `len` bytes at `offset`; "failed to fill whole buffer" when the file ends first.
std::expected<std::vector<unsigned char>, std::string> read_at(const std::filesystem::path& path,
                                                               std::uint64_t offset, std::uint64_t len);
// Where the first "mdat" box ends, when only boxes that may precede the media data come before it.
std::optional<std::uint64_t> mdat_end(std::span<const unsigned char> head);

}  // namespace jorv::core::play
