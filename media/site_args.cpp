// The site tool's command lines: the base every run shares, the format choice, the download run's list.
#include <charconv>

#include "common/fmt.hpp"
#include "common/wire.hpp"
#include "media/site.hpp"

namespace jorv::media::site {

namespace fs = std::filesystem;

// Builds the words shared by the download run and the "-J" run, which adds its own words and the
// address after them. A command made here has to go through `prepare` before it runs, because it
// may still hold the kCookiesFor word.
core::proc::Command base_command(const fs::path& program, const SiteOptions& options) {
    core::proc::Command c;
    c.program = program;
    c.args = {"--no-playlist", "--no-colors", "--no-warnings", "--encoding", "utf-8"};
    if (options.cookies_for) {
        c.args.emplace_back(kCookiesFor);
        c.args.push_back(*options.cookies_for);
    }
    for (const auto& [name, value] : options.headers) {
        // The tool splits at the first colon and sends the rest as one header line.
        if (!common::wire::header_name(name) || !common::wire::header_value(value)) continue;
        c.args.emplace_back("--add-header");
        c.args.push_back(name + ":" + value);
    }
    // An empty proxy is left out: the tool reads `--proxy ""` as an order to connect directly,
    // which is not the same as having no setting.
    if (options.proxy && !options.proxy->empty()) {
        c.args.emplace_back("--proxy");
        c.args.push_back(*options.proxy);
    }
    // Python is held to UTF-8 whatever the system locale says, since split_white decodes the
    // tool's lines as UTF-8.
    c.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
    c.own_group = true;
    return c;
}

namespace {

// Reads the ids that height_variant writes: "h1080" gives 1080. "best", "h", "h720p" and a number
// too large for 32 bits give nothing, which format_args takes as no height limit.
std::optional<std::uint32_t> height_of(const std::optional<std::string>& variant) {
    if (!variant || variant->size() < 2 || variant->front() != 'h') return std::nullopt;
    std::string_view digits = std::string_view(*variant).substr(1);
    // from_chars takes no leading plus, so "h+720" loses it here; "h+" is then empty and refused
    // below.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t height = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), height);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return height;
}

}  // namespace

// With ffmpeg the height is a sort preference, so "h720" becomes "res:720" and separate video and
// audio can be merged. Without it, "h720" becomes a filter on formats that carry both,
// "b[height<=720]...", and "/b" takes the best combined format when none fits. For playing, the
// audio is named first.
std::vector<std::string> format_args(const std::optional<std::string>& variant, bool audio_only,
                                     bool has_ffmpeg, bool play) {
    if (audio_only) return {"-f", "ba[ext=m4a]/ba/b"};
    auto height = height_of(variant);
    if (has_ffmpeg) {
        return {
            "-f",
            play ? "ba+bv*/b" : "bv*+ba/b",
            "-S",
            height ? fmt::format("res:{},vcodec:h264,ext:mp4:m4a", *height) : "res,vcodec:h264,ext:mp4:m4a",
            "--merge-output-format",
            "mp4/mkv"};
    }
    return {"-f", height ? fmt::format("b[height<={}][vcodec!=none][acodec!=none]/b", *height) : "b"};
}

std::vector<std::string> download_args_for(const Job& job, bool play) {
    // `--print` makes the tool quiet and can make it simulate, so `--progress` and `--no-simulate`
    // turn the download and its progress lines back on. The marker words must stay in step with
    // the code that reads them, such as kProgressMarker.
    std::vector<std::string> a = {
        "--newline",
        "--progress",
        "--no-simulate",
        "--continue",
        "--no-mtime",
        "--progress-template",
        "download:JORVP %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s "
        "%(progress.total_bytes_estimate)s %(info.format_id)s",
        "--print",
        "before_dl:JORVREQ %(format_id)s",
        "--print",
        "after_move:JORVFILE %(filepath)s",
        "--print",
        "pre_process:JORVLIVE %(is_live)s",
        "--match-filters",
        "!is_live",
    };
    auto retries = std::to_string(job.retries);
    a.insert(a.end(), {"--retries", retries, "--fragment-retries", retries});
    // The wait doubles from 1 second up to 30: 1, 2, 4, 8, 16, 30.
    a.insert(a.end(), {"--retry-sleep", "http:exp=1:30", "--retry-sleep", "fragment:exp=1:30"});
    // Without this the tool skips a missing fragment and finishes with a gap in the file.
    a.emplace_back("--abort-on-unavailable-fragments");
    a.emplace_back("--concurrent-fragments");
    // Kept within 1 to 16: 0 becomes 1 and 40 becomes 16.
    a.push_back(std::to_string(std::clamp<std::uint32_t>(job.fragments, 1, 16)));
    // Relative to the work folder, the tool's working folder: nothing the tool would expand.
    a.emplace_back("-o");
    a.push_back(std::string(kToolStem) + ".%(ext)s");
    auto formats = format_args(job.variant, job.audio_only, job.ffmpeg.has_value(), play);
    a.insert(a.end(), formats.begin(), formats.end());
    // The tool would otherwise delete the separate video and audio files after merging, while a
    // player may still be reading them.
    if (play) a.emplace_back("--keep-video");
    if (job.ffmpeg) {
        a.emplace_back("--ffmpeg-location");
        a.push_back(job.ffmpeg->native());
    }
    if (job.limit && *job.limit != 0) {
        a.emplace_back("--limit-rate");
        a.push_back(std::to_string(*job.limit));
    }
    return a;
}

}  // namespace jorv::media::site
