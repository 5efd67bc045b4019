/*
 * Describes a download in progress so that it can be played before it is complete. PlayHandle
 * offers either tracks, given directly or made on demand by a function, or files still growing on
 * disk, which growing_as_pieces cuts into timed byte ranges with the index that
 * parse_fragment_index finds at their head. In the other direction, want records a position and
 * wakes whoever set the waker. The state sits behind one mutex; folder scans, file reads and the
 * stored callbacks work on copies after it is released.
 */
#include "core/engine/play.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/fs.hpp"
#include "core/engine/segments.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

namespace {

// Big-endian reads that never pass the end of the bytes.
struct Reader {
    std::span<const std::uint8_t> bytes;

    // Subtracts instead of adding at and n, since a sum of large values from the file could wrap
    // and pass the test.
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }
    // Does no bounds check of its own, so callers ask has first; n is at most 8, the width of the
    // result.
    std::uint64_t be(std::uint64_t at, int n) const {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | bytes[at + i];
        return v;
    }
};

}  // namespace

// Walks the MP4 boxes from the start of the file, stepping by each box's size, until a sidx that
// follows a moov. An index cut off by the end of the bytes gives nullopt just as a malformed one
// does, so the caller must judge whether more bytes could help.
std::optional<FragmentIndex> parse_fragment_index(std::span<const std::uint8_t> bytes) {
    Reader r{bytes};
    std::uint64_t at = 0;
    std::optional<std::uint64_t> header_end;
    while (r.has(at, 8)) {
        std::uint64_t size = r.be(at, 4);
        std::uint64_t head = 8;
        std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
        // A size of 1 means that the real size is a 64-bit number after the type, which makes the
        // box header 16 bytes long.
        if (size == 1) {
            if (!r.has(at, 16)) return std::nullopt;
            size = r.be(at + 8, 8);
            head = 16;
        }
        // Size 0 stands for a box that runs to the end of the file, so no index can follow it. A
        // size smaller than its own header is malformed.
        if (size == 0 || size < head) return std::nullopt;
        if (size > UINT64_MAX - at) return std::nullopt;
        std::uint64_t end = at + size;
        // Media data has begun before any index was found, so the search ends.
        if (type == "mdat" || type == "moof") return std::nullopt;
        if (type == "moov") {
            header_end = end;
        } else if (type == "sidx") {
            std::uint64_t p = at + head;
            if (!r.has(p, 12) || !header_end) return std::nullopt;
            int version = bytes[p];
            std::uint64_t timescale = r.be(p + 8, 4);
            std::uint64_t first_offset, count_at;
            // The version decides whether the time and offset fields before the count take 4 or 8
            // bytes each, which moves the count from p + 22 to p + 30.
            if (version == 0) {
                if (!r.has(p, 24)) return std::nullopt;
                first_offset = r.be(p + 16, 4);
                count_at = p + 22;
            } else {
                if (!r.has(p, 32)) return std::nullopt;
                first_offset = r.be(p + 20, 8);
                count_at = p + 30;
            }
            std::uint64_t count = r.be(count_at, 2);
            if (timescale == 0 || count == 0) return std::nullopt;
            if (first_offset > UINT64_MAX - end) return std::nullopt;
            FragmentIndex index;
            index.header_end = *header_end;
            // Fragments lie back to back, counted from the end of the index box plus first_offset.
            // With an end of 1000, a first_offset of 0 and sizes 500 and 300, they start at 1000
            // and 1500.
            std::uint64_t offset = end + first_offset;
            std::uint64_t ref = count_at + 2;
            for (std::uint64_t i = 0; i < count; ++i, ref += 12) {
                if (!r.has(ref, 12)) return std::nullopt;
                std::uint64_t word = r.be(ref, 4);
                // The top bit marks a reference to another index instead of media; such nested
                // indexes are not followed.
                if (word & 0x80000000u) return std::nullopt;
                std::uint64_t duration = r.be(ref + 4, 4);
                index.fragments.push_back(
                    {offset, word, static_cast<double>(duration) / static_cast<double>(timescale)});
                offset += word;
            }
            return index;
        }
        at = end;
    }
    return std::nullopt;
}

void PlayHandle::set_output(fs::path path) {
    std::lock_guard lock(mutex_);
    state_.output = std::move(path);
    // With the final output known, no part grows any more.
    for (auto& p : state_.parts) p.finished = true;
}

void PlayHandle::set_stream(std::vector<PlayTrack> tracks, std::optional<double> duration) {
    std::lock_guard lock(mutex_);
    state_.tracks = std::move(tracks);
    // tracks() prefers the function to the stored list, so an older one has to go for these tracks
    // to be seen.
    state_.describe = nullptr;
    if (duration) state_.duration = duration;
}

void PlayHandle::describe_stream(std::function<std::vector<PlayTrack>()> describe,
                                 std::optional<double> duration) {
    std::lock_guard lock(mutex_);
    state_.tracks.clear();
    state_.describe = std::move(describe);
    if (duration) state_.duration = duration;
}

void PlayHandle::set_duration(double seconds) {
    std::lock_guard lock(mutex_);
    state_.duration = seconds;
}

// Splits the ids at each plus sign. "a+b" gives a as audio and b as video; a single id, or each of
// three or more, counts as video unless audio_only is set.
void PlayHandle::set_growing(std::string_view formats, bool audio_only, fs::path folder, std::string stem) {
    std::vector<std::string_view> ids;
    for (;;) {
        auto plus = formats.find('+');
        ids.push_back(formats.substr(0, plus));
        if (plus == std::string_view::npos) break;
        formats.remove_prefix(plus + 1);
    }
    std::vector<GrowingPart> parts;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // A run with a player asks for the best audio before the best video.
        bool audio = audio_only || (ids.size() == 2 && i == 0);
        parts.push_back({std::string(ids[i]), audio ? "audio" : "video", std::nullopt, false});
    }
    std::lock_guard lock(mutex_);
    state_.parts = std::move(parts);
    state_.growing_file = Growing{std::move(folder), std::move(stem)};
}

void PlayHandle::update_growing(std::string_view format_id, std::optional<std::uint64_t> total,
                                bool finished) {
    std::lock_guard lock(mutex_);
    for (auto& p : state_.parts) {
        if (p.format_id != format_id) continue;
        if (total) p.total = total;
        // Once true, finished stays true here, even if a late update says false; a missing total
        // likewise keeps the earlier one.
        p.finished = p.finished || finished;
        return;
    }
}

// Clears away the separate track files beside the output once there are two or more parts,
// matching names such as "clip.f137.mp4" for stem "clip" and id 137. The output itself is kept
// even if its name matches.
void PlayHandle::tidy_parts(const fs::path& output, const fs::path& work, std::string_view stem) {
    auto parts = growing();
    if (parts.size() < 2 || !output.has_parent_path()) return;
    std::error_code ec;
    fs::directory_iterator it(output.parent_path(), ec);
    if (ec) return;
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        for (const auto& p : parts) {
            if (!name.starts_with(std::string(stem) + ".f" + p.format_id + ".")) continue;
            if (entry.path() != output) {
                std::error_code e;
                bool moved = false;
                // While a player is open the file is moved into the work folder under the same
                // name. If the rename fails, for instance across file systems, the file is removed
                // after all.
                if (player_open.load()) {
                    fs::rename(entry.path(), work / name, e);
                    moved = !e;
                }
                if (!moved) fs::remove(entry.path(), e);
            }
            break;
        }
    }
}

void PlayHandle::left_behind(fs::path path) {
    std::lock_guard lock(mutex_);
    state_.left_behind = std::move(path);
}

std::optional<fs::path> PlayHandle::take_left_behind() {
    std::lock_guard lock(mutex_);
    // Empties the field as it reads it, so each path is handed out once.
    return std::exchange(state_.left_behind, std::nullopt);
}

// Finds the file that now holds the first part of this kind. The names on disk decide: a finished
// name wins over a ".part" one, and the recorded output serves only when there is a single part
// and the folder shows no match.
std::optional<GrowingView> PlayHandle::growing_view(std::string_view kind) const {
    std::optional<GrowingPart> part;
    bool several;
    std::optional<Growing> file;
    std::optional<fs::path> output;
    {
        std::lock_guard lock(mutex_);
        for (const auto& p : state_.parts) {
            if (p.kind == kind) {
                part = p;
                break;
            }
        }
        several = state_.parts.size() > 1;
        file = state_.growing_file;
        output = state_.output;
    }
    if (!part || !file) return std::nullopt;
    std::optional<std::string> done_name, part_name;
    std::error_code ec;
    fs::directory_iterator it(file->folder, ec);
    if (!ec) {
        std::string marker = ".f" + part->format_id + ".";
        for (const auto& entry : it) {
            auto name = entry.path().filename().string();
            if (!name.starts_with(file->stem) || name.ends_with(".ytdl") ||
                name.find(".part-Frag") != std::string::npos)
                continue;
            // With several parts, a file without this part's format id in its name belongs to
            // another track.
            if (several && name.find(marker) == std::string::npos) continue;
            if (!name.ends_with(".part")) {
                done_name = name;
                break;
            }
            if (!part_name) part_name = name;
        }
    }
    if (!done_name) done_name = part_name;
    if (done_name) return GrowingView{part->total, file->folder / *done_name, part->finished};
    if (several || !output) return std::nullopt;
    return GrowingView{part->total, *output, part->finished};
}

// Gives all tracks or none. NotYet means that asking again later may succeed, NoIndex that it will
// not help.
std::expected<std::vector<PlayTrack>, NoPieces> PlayHandle::growing_as_pieces() const {
    auto parts = growing();
    if (parts.empty()) return std::unexpected(NoPieces::NotYet);
    std::vector<PlayTrack> tracks;
    for (const auto& part : parts) {
        auto view = growing_view(part.kind);
        if (!view) return std::unexpected(NoPieces::NotYet);
        std::vector<std::uint8_t> head(kIndexHead);
        std::size_t got = 0;
        {
            common::fs::Fd fd(::open(view->path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) return std::unexpected(NoPieces::NotYet);
            // A read may return less than asked for; the end of a file that is still growing
            // simply leaves got short.
            while (got < head.size()) {
                auto n = ::read(fd.get(), head.data() + got, head.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected(NoPieces::NotYet);
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
        }
        auto index = parse_fragment_index(std::span(head.data(), got));
        if (!index) {
            // A finished file or a full head has nothing more to show, so the missing index is
            // final. A shorter head of a growing file may still gain one.
            if (part.finished || got >= kIndexHead) return std::unexpected(NoPieces::NoIndex);
            return std::unexpected(NoPieces::NotYet);
        }
        PlayTrack track{part.kind, std::nullopt, std::nullopt, {}, "mp4"};
        // The header goes first as a piece outside the timeline, with start -1 and no duration.
        // The fragments then start at the running sum of durations: lengths of 5, 5 and 4 seconds
        // start at 0, 5 and 10.
        track.pieces.push_back({PlayPiece::Range{0, index->header_end}, "", -1, 0, true});
        double start = 0;
        for (const auto& f : index->fragments) {
            track.pieces.push_back({PlayPiece::Range{f.offset, f.size}, "", start, f.duration, false});
            start += f.duration;
        }
        tracks.push_back(std::move(track));
    }
    // Puts video ahead of the other kinds and keeps the order within each group; set_growing lists
    // audio first in a pair.
    std::stable_sort(tracks.begin(), tracks.end(), [](const PlayTrack& a, const PlayTrack& b) {
        return a.kind == "video" && b.kind != "video";
    });
    return tracks;
}

void PlayHandle::want(double seconds) {
    std::function<void()> waker;
    {
        std::lock_guard lock(mutex_);
        // Asking for the same position again does not wake anyone.
        if (state_.wanted && *state_.wanted == seconds) return;
        state_.wanted = seconds;
        if (state_.waker)
            waker = state_.waker;
        else
            state_.wake_pending = true;
    }
    // Called without the lock, because a waker that reads wanted() takes the same mutex.
    if (waker) waker();
}

std::optional<double> PlayHandle::wanted() const {
    std::lock_guard lock(mutex_);
    return state_.wanted;
}

void PlayHandle::set_waker(std::function<void()> waker) {
    bool pending;
    {
        std::lock_guard lock(mutex_);
        state_.waker = waker;
        // The flag is cleared only when there is a waker to call, so setting an empty one keeps
        // the pending wake-up for the next.
        pending = state_.waker && std::exchange(state_.wake_pending, false);
    }
    if (pending) waker();
}

std::vector<PlayTrack> PlayHandle::tracks() const {
    std::function<std::vector<PlayTrack>()> describe;
    {
        std::lock_guard lock(mutex_);
        if (!state_.describe) return state_.tracks;
        describe = state_.describe;
    }
    // Made without the lock: the engine's wake-ups and wanted positions do not wait for it.
    return describe();
}

// Returns a snapshot, which callers can walk without the lock while updates go on.
std::vector<GrowingPart> PlayHandle::growing() const {
    std::lock_guard lock(mutex_);
    return state_.parts;
}

std::optional<double> PlayHandle::duration() const {
    std::lock_guard lock(mutex_);
    return state_.duration;
}

}  // namespace jorv::core
