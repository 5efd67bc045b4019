#pragma once
// The player's runs of ffprobe and ffmpeg: which streams a download holds, its remux into fragmented MP4
// chunks from a chosen time with the subtitles written beside, and those subtitles' cues as they come.
// Both programs read the download through the player's server, which holds a read until its bytes exist.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/async.hpp"
#include "core/proc/proc.hpp"
#include "core/requests.hpp"
#include "core/views.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::core::play {

// One run of an outside media tool: stdin from the null device, both outputs piped, killed when dropped,
// and no proxy from the environment (its input is the player's own loopback address).
proc::Command media_command(std::filesystem::path program);

common::Task<std::expected<PlayProbe, std::string>> play_probe(std::shared_ptr<Inner> inner,
                                                               std::uint64_t id);

// Starts a remux that replaces the download's current one; its run number and addresses.
common::Task<std::expected<RemuxStart, std::string>> play_remux(std::shared_ptr<Inner> inner,
                                                                std::uint64_t id, RemuxRequest request);

// The complete cues of one subtitle stream of the current run, read from byte `from`; never fails.
SubtitleCues play_subtitles(const Inner& inner, std::uint64_t id, std::uint64_t run, std::uint32_t stream,
                            std::uint64_t from);

// Where the subtitle files go: "play" in the data folder. Emptied when the program starts.
std::filesystem::path subtitle_folder(const Inner& inner);
void clear_subtitle_folder(const Inner& inner);

}  // namespace jorv::core::play
