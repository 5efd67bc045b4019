#pragma once
// The labels a person chooses a quality or an audio track by ("1080p · 5.2 Mbps · avc1.640028",
// "English (en) · AAC"), and the codec tests they rest on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::media {

// One codec entry (e.g. "mp4a.40.2").
bool is_audio_codec(std::string_view entry);
// The first audio entry of a comma-separated codecs list, trimmed, as written.
std::optional<std::string> audio_codec(std::string_view codecs);
// The first entry that is neither empty, audio nor subtitles.
std::optional<std::string> video_codec(std::string_view codecs);
bool has_video_codec(std::string_view codecs);

std::string video_label(std::optional<std::uint32_t> height, bool has_bandwidth, std::uint64_t bandwidth,
                        const std::optional<std::string>& codecs);
std::string audio_label(const std::optional<std::string>& name, const std::optional<std::string>& language,
                        const std::optional<std::string>& codecs, bool has_bandwidth,
                        std::uint64_t bandwidth);

// The English name of a language's 2- or 3-letter code (lower case), or none.
std::optional<std::string_view> language_name(std::string_view code);

}  // namespace jorv::media
