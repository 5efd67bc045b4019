#pragma once
// The HLS playlists the player is handed for a stream download that is still arriving: one master
// playlist and one media playlist per track, complete from the first request (the piece route waits for
// pieces not yet on disk), and the share of a track's timeline already on disk.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/play.hpp"

namespace jorv::core::play {

std::string master_playlist(const std::vector<PlayTrack>& tracks);
std::string media_playlist(const PlayTrack& track);
// [start, end] fractions of the whole duration whose pieces are on disk, ascending.
std::vector<std::pair<double, double>> piece_ranges(const PlayTrack* track, std::optional<double> duration);

}  // namespace jorv::core::play
