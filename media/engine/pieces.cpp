// The plan's pieces on disk: their file names, the plan's fingerprint and the play description.
#include <algorithm>

#include "common/fmt.hpp"
#include "core/filename.hpp"
#include "media/engine/parts.hpp"

namespace jorv::media::engine {

namespace fs = std::filesystem;

// A 64-bit FNV-1a hash over the track names and pieces in order. Of each address only host name
// and path count, so a changed query string keeps the pieces on disk. Changing what is hashed
// makes settle_plan_file discard the pieces of earlier runs.
std::string fingerprint(const std::vector<Track>& tracks) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto add = [&h](std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
        h ^= 0xff;  // a separator, so that "ab","c" and "a","bc" differ
        h *= 0x100000001b3ull;
    };
    for (const auto& t : tracks) {
        add(t.name);
        for (const auto& p : t.pieces) {
            add(p.url.hostname());
            add(p.url.pathname());
            // Bytes 0 to 99 add "0-99", an open range from 100 adds "100-".
            add(p.range
                    ? fmt::format("{}-{}", p.range->start, p.range->end ? std::to_string(*p.range->end) : "")
                    : "");
            add(p.init ? "i" : "");
        }
    }
    return fmt::format("{:016x}", h);
}

std::optional<std::string> ext_of(const fs::path& path) {
    auto e = core::util::ext_of(path.filename().string());
    if (e.empty()) return std::nullopt;
    return e;
}

// The index counts initialisation pieces too: track "video", index 3 and "seg" give "video_3.seg".
// is_piece_file recognises leftovers by this pattern, so the two must change together.
fs::path piece_file(const fs::path& work, std::string_view track, std::size_t i, std::string_view ext) {
    return work / fmt::format("{}_{}.{}", track, i, ext);
}

// With 60 s and ten media pieces beside one initialisation piece, each gets 6 s. The floor of 1
// avoids dividing by zero.
double even_duration(const Track& track, std::optional<double> duration) {
    auto media =
        std::count_if(track.pieces.begin(), track.pieces.end(), [](const Piece& p) { return !p.init; });
    return duration ? *duration / static_cast<double>(std::max<std::ptrdiff_t>(media, 1)) : 0.0;
}

std::vector<core::PlayTrack> play_tracks(const std::vector<Track>& tracks, std::optional<double> duration,
                                         const fs::path& work) {
    std::vector<core::PlayTrack> out;
    for (const auto& t : tracks) {
        core::PlayTrack pt{
            std::string(t.name), t.bandwidth, t.codecs, {}, std::string(container_name(t.container))};
        double even = even_duration(t, duration);
        pt.pieces.reserve(t.pieces.size());
        double start = 0;
        for (std::size_t i = 0; i < t.pieces.size(); ++i) {
            const auto& p = t.pieces[i];
            core::PlayPiece pp;
            pp.path = piece_file(work, t.name, i).string();
            pp.map = p.init;
            if (p.init) {
                // Sorts before the first media piece at 0, as in pieces_to_fetch, whose times must
                // match these for take_next to find the wanted position.
                pp.start = -1;
                pp.duration = 0;
            } else {
                pp.start = start;
                pp.duration = p.duration.value_or(even);
                // Durations of 4, unknown (even share 6) and 5 start at 0, 4 and 10.
                start += pp.duration;
            }
            pt.pieces.push_back(std::move(pp));
        }
        out.push_back(std::move(pt));
    }
    return out;
}

}  // namespace jorv::media::engine
