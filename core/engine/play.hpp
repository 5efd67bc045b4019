#pragma once
// The play state of a run: Playback (core/engine/playback.hpp, where the player reads) and, beside it, the
// play handle of a media download (stream or site), with the segment index reader that
// cuts a growing fragmented MP4 into pieces.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/playback.hpp"
#include "core/engine/segments.hpp"

namespace jorv::core {

// One piece of a playable track: a byte range of the track's file, or a whole file of its own.
struct PlayPiece {
    struct Range {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        bool operator==(const Range&) const = default;
    };
    std::optional<Range> range;  // none: the whole resource
    std::string path;            // empty: the track's own file
    double start = 0;            // seconds; -1 for the initialisation piece
    double duration = 0;
    bool map = false;  // the initialisation piece, which must precede the others
    bool operator==(const PlayPiece&) const = default;
};

struct PlayTrack {
    std::string kind;  // "video" or "audio"
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::string> codec;  // in HLS CODECS form
    std::vector<PlayPiece> pieces;
    std::string container;  // "ts", "mp4", "webm", "aac", "mp3"; empty when not known
    bool operator==(const PlayTrack&) const = default;
};

// One requested format of a site-tool run.
struct GrowingPart {
    std::string format_id;
    std::string kind;  // "video" or "audio"
    std::optional<std::uint64_t> total;
    bool finished = false;
    bool operator==(const GrowingPart&) const = default;
};

struct GrowingView {
    std::optional<std::uint64_t> total;
    std::filesystem::path path;  // the file that holds the part's data so far
    bool finished = false;
};

// The segment index at the start of a fragmented MP4.
struct FragmentIndex {
    struct Fragment {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        double duration = 0;  // seconds
        bool operator==(const Fragment&) const = default;
    };
    std::vector<Fragment> fragments;
    std::uint64_t header_end = 0;  // where the header boxes end
};

// A "sidx" after the "moov" of the first bytes of a file; none when they hold no usable index. Every
// read is checked against the bytes given, so a head cut short is no index rather than a wrong one.
std::optional<FragmentIndex> parse_fragment_index(std::span<const std::uint8_t> bytes);

// Why growing files give no pieces: not yet (the caller answers "preparing"), or never for this output.
enum class NoPieces { NotYet, NoIndex };

// What a media download shares with its player: the producer (stream engine or site task) publishes
// tracks, growing files and the finished output; the player publishes the position it wants. One lock
// over all of it, held only to copy in or out; file work and wake-ups run with no lock held.
class PlayHandle {
  public:
    // How many bytes of a growing file are read for its index.
    static constexpr std::size_t kIndexHead = 524288;

    void set_output(std::filesystem::path path);
    void set_stream(std::vector<PlayTrack> tracks, std::optional<double> duration);
    // A stream's tracks made when they are read, from what the producer already holds: a plan of half a
    // million pieces is not kept a second time as its play description.
    void describe_stream(std::function<std::vector<PlayTrack>()> describe, std::optional<double> duration);
    void set_duration(double seconds);
    // `formats` is the site tool's requested id ("140+137"); audio comes first in a pair.
    void set_growing(std::string_view formats, bool audio_only, std::filesystem::path folder,
                     std::string stem);
    void update_growing(std::string_view format_id, std::optional<std::uint64_t> total, bool finished);
    // After a site-tool run: the per-format files beside the output go to the work folder while a
    // player is open, else they are deleted.
    void tidy_parts(const std::filesystem::path& output, const std::filesystem::path& work,
                    std::string_view stem);
    // The work folder to delete when the player closes (replacing an earlier one).
    void left_behind(std::filesystem::path path);
    std::optional<std::filesystem::path> take_left_behind();

    std::optional<GrowingView> growing_view(std::string_view kind) const;
    std::expected<std::vector<PlayTrack>, NoPieces> growing_as_pieces() const;

    // Stores the position the player wants and wakes the engine when it changed.
    void want(double seconds);
    std::optional<double> wanted() const;
    // The engine's wake-up for a new wanted position; a wake-up that came while none was set is
    // delivered when one is set (at most one is kept). An empty function removes it.
    void set_waker(std::function<void()> waker);

    std::vector<PlayTrack> tracks() const;
    std::vector<GrowingPart> growing() const;
    std::optional<double> duration() const;

    // Set while a playback session is open on the download.
    std::atomic<bool> player_open{false};
    // Set when the player has to read the site tool's own files (or the stream's webm pieces).
    std::atomic<bool> by_tool{false};

    // Raised when a stream or site run ends failed; never cleared within a run.
    bool failed() const { return failed_.load(); }
    void set_failed() { failed_.store(true); }

  private:
    struct Growing {
        std::filesystem::path folder;
        std::string stem;
    };
    struct State {
        std::optional<Growing> growing_file;
        std::optional<double> duration;
        std::optional<double> wanted;
        std::function<void()> waker;
        bool wake_pending = false;
        std::vector<PlayTrack> tracks;
        std::function<std::vector<PlayTrack>()> describe;  // when set, makes `tracks` on each read
        std::vector<GrowingPart> parts;
        std::optional<std::filesystem::path> output;
        std::optional<std::filesystem::path> left_behind;
    };
    mutable std::mutex mutex_;
    State state_;
    std::atomic<bool> failed_{false};
};

}  // namespace jorv::core
