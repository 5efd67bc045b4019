#pragma once
// What the player side asks of ffprobe and ffmpeg and reads back: the streams of a probe report with the
// codec strings the player's type test takes, the remux argument list, and WebVTT cues. No processes here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/requests.hpp"
#include "core/views.hpp"

namespace jorv::core::play::remux {

// Never fails: what the report lacks stays absent or empty.
PlayProbe parse_probe(const nlohmann::json& report, bool can_encode_video);

// What the tools may open for a download's input (a path, or the player's own address of it), to go before
// the input: the path's file or that address's own server (its proxy for every request), and the demuxers of
// containers that hold their media themselves. A file's bytes are the server's to choose, and a playlist or a
// list of files among them would make the tools fetch every address it names; only the player's own HLS
// playlist of a stream is read as one. None when `input` is neither a file's absolute path nor an address
// of the player's own server (on `own_port`): no other input reaches the tools.
std::optional<std::vector<std::string>> input_limits(std::string_view input,
                                                     std::optional<std::uint16_t> own_port);

// ffmpeg's arguments (without the program): fragmented MP4 on stdout, then one WebVTT file per subtitle.
std::vector<std::string> remux_args(
    std::string_view input, const RemuxRequest& request,
    const std::vector<std::pair<std::uint32_t, std::filesystem::path>>& subtitles);

std::optional<double> parse_time(std::string_view text);
std::vector<SubtitleCue> parse_cues(std::string_view text);

// The complete cues of bytes read from `from` on, and where the next read starts. Besides every block
// ended by a blank line, a last block that ends with a line feed and holds a timing line and text is
// taken too: ffmpeg writes a cue's blank line only before the next cue, so a file's last cue never gets
// one. `next` stays before that block, so a reader keeps a cue once by its start and text.
SubtitleCues complete_cues(std::string_view bytes, std::uint64_t from);

// The last line of ffmpeg's error output that is not blank, trimmed; "ffmpeg stopped" when there is none.
std::string last_error_line(std::string_view err);

}  // namespace jorv::core::play::remux
