#pragma once
// The site tool yt-dlp seen from the media side: the address rules and program search shared with
// core, the command lines of every run, its page description read into qualities, and its output read
// back (progress marker lines, the per-format tally, the error text, the finished file).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/adds/programs.hpp"
#include "core/adds/site_url.hpp"
#include "core/proc/proc.hpp"
#include "core/views.hpp"
#include "media/error.hpp"
#include "media/model.hpp"

namespace jorv::media {

using core::adds::find_ffmpeg;

namespace site {
using core::adds::site::find;
using core::adds::site::is_site_url;

// How much of the tool's page description (-J) is kept: a page's can be several megabytes, and one cut
// short would not parse.
constexpr std::size_t kMaxDescription = 64 << 20;

// The name the tool gives its files in the work folder, where it runs. The tool expands "$VAR", "${VAR}"
// and a leading "~" in its output template and folder options, so no page title or folder name goes
// there: the finished file is renamed to its real name afterwards.
constexpr std::string_view kToolStem = "jorv-media";

// What every run is told about the network.
struct SiteOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> proxy;
    // The page a Cookie header was given for: the tool gets it as a cookie file for that page's host only.
    std::optional<std::string> cookies_for;
};
// The word before `cookies_for` on a base command; `prepare` takes it off again (the tool knows no such
// option, so a command that skipped `prepare` fails instead of sending the cookie everywhere).
inline constexpr std::string_view kCookiesFor = "--jorv-cookies-for";

// One download run of the tool.
struct Job {
    std::optional<std::uint64_t> limit;  // bytes per second
    std::string url;
    std::optional<std::uint64_t> known;  // a total known before the run
    SiteOptions site;
    std::filesystem::path program;
    std::filesystem::path output;  // the finished file without its extension
    std::filesystem::path temp;    // the work folder, where the tool runs
    std::optional<std::filesystem::path> ffmpeg;
    std::optional<std::string> variant;
    std::uint32_t retries = 3;
    std::uint32_t fragments = 1;
    bool audio_only = false;
};

core::proc::Command base_command(const std::filesystem::path& program, const SiteOptions& options);
std::vector<std::string> format_args(const std::optional<std::string>& variant, bool audio_only,
                                     bool has_ffmpeg, bool play);
std::vector<std::string> download_args_for(const Job& job, bool play);

// The answer of "-J" read into the qualities File Info offers.
std::expected<core::MediaInfo, MediaError> describe(const nlohmann::json& answer, bool has_ffmpeg);

// One stream the tool would fetch for the chosen quality, as it names it.
struct SiteStream {
    struct Hls {
        std::string url;  // a media playlist
    };
    struct Direct {
        std::string url;  // a plain file
    };
    struct Fragment {
        std::string url;
        std::optional<ByteRange> range;
        std::optional<double> duration;
    };
    struct Fragments {
        std::vector<Fragment> list;
        std::string ext;  // the container's extension
    };
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::string> codecs;
    std::variant<Hls, Direct, Fragments> source;
    bool audio_only = false;
    std::string ext;  // the entry's extension; empty when it gives none
};

// What the tool would fetch for the chosen quality, with the headers and cookies to fetch it directly.
struct SiteStreams {
    // Every stream a plain HTTP or HTTPS download; or one the program cannot fetch itself.
    struct Direct {};
    struct Unusable {};
    std::optional<double> duration;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> ext;
    std::optional<std::string> url;  // the first stream's
    std::optional<std::filesystem::path> info;
    std::variant<Direct, Unusable, std::vector<SiteStream>> streams;
};

// The answer of "-J" with a format selection read into its streams.
SiteStreams parse_streams(const nlohmann::json& answer);
// One entry of that answer; none when the program cannot fetch it itself.
std::optional<SiteStream> stream_of(const nlohmann::json& entry);

struct ProgressLine {
    bool finished = false;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::string format;
};

std::optional<ProgressLine> parse_progress(std::string_view line);

struct TallyEntry {
    std::optional<std::uint64_t> total;
    std::uint64_t downloaded = 0;
    bool finished = false;
};

// One account per format the tool fetches: video and audio come one after the other, then merge.
class Tally {
  public:
    explicit Tally(std::optional<std::uint64_t> known = std::nullopt) : known_(known) {}
    void requested(std::string_view format_id);
    const TallyEntry& update(const ProgressLine& line);
    std::optional<std::uint64_t> total() const;
    std::uint32_t requested_count() const { return requested_; }
    const std::map<std::string, TallyEntry>& entries() const { return entries_; }

  private:
    std::optional<std::uint64_t> known_;
    std::map<std::string, TallyEntry> entries_;
    std::uint32_t requested_ = 0;
};

MediaError error_from(std::string_view stderr_text);
std::optional<std::filesystem::path> find_output(const std::filesystem::path& output);

}  // namespace site

}  // namespace jorv::media
