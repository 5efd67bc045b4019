/*
 * Defines plain value structs for answers, followed by a table that gives each its JSON form. Code
 * elsewhere fills a struct, and the Record specialisation at the end names the keys and members to
 * be written. Scalars and enums have defaults and unknown values are empty optionals, so a partly
 * filled struct is still well defined. GrabberPage is the exception: it selects what to answer
 * with, has no record, and holds the only logic here. A new member needs both a place in its
 * struct and an entry in its record.
 */
#pragma once
// What pages are answered with besides downloads, queues and settings: pending offers and link lists,
// probe results, playback records, the grabber's progress, the integration status, the service lock and
// small application facts. Only ever written.
// (The service lock's view lives with the remote status, in the manager.)
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "core/model.hpp"
#include "core/requests.hpp"
#include "core/texts.hpp"

namespace jorv::core {

// Only the name has a ready value; the other strings stay empty until filled in.
struct AppInfo {
    std::string name = "Jorv";
    std::string version;
    std::string os;
    std::string data_dir;
    std::string db_path;
    bool ffmpeg_found = false;
    std::optional<std::string> ffmpeg_path;
    bool sends_stats = false;  // whether this run can send a usage report at all
};

// The time is optional, so an entry without one is told apart from one stamped 0.
struct ZipEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::optional<std::int64_t> modified;
    bool is_dir = false;
};

// When entries_limited is set, the length of entries is not the number of entries in the archive.
struct ZipListing {
    std::vector<ZipEntry> entries;
    std::uint64_t total_size = 0;
    std::string comment;
    bool entries_limited = false;  // the archive holds more: the list was cut at the listing's bound
};

// kind is a plain string, so the compiler does not check it against the fixed words listed; a
// reader that branches on it depends on their exact spelling.
struct LinkFileError {
    std::string name;
    std::string kind;  // "folder", "tooLarge", "unreadable"
    std::string message;
};

// The id is optional, so having no link list differs from a list with id 0. Errors sit beside the
// counts: a result can carry both links and failures.
struct ImportResult {
    std::optional<std::uint64_t> pending_links_id;
    std::uint64_t count = 0;
    std::uint64_t files = 0;
    std::uint64_t files_with_links = 0;
    std::vector<LinkFileError> errors;
    bool truncated = false;
};

// The answer of importing one list file.
struct ListImport {
    std::optional<std::uint64_t> pending_links_id;
    std::uint64_t count = 0;
};

// Pairs the run number with its addresses, so one answer carries both.
struct RemuxStart {
    std::uint64_t run = 0;
    std::vector<std::string> urls;
};

// Nothing here enforces that start comes before end; whoever fills the cue has to see to it.
struct SubtitleCue {
    double start = 0;
    double end = 0;
    std::string text;
};

// next stands beside the cues rather than being worked out from them, so it has a value even when
// the list is empty.
struct SubtitleCues {
    std::vector<SubtitleCue> cues;
    std::uint64_t next = 0;
};

// One type serves the video, audio and subtitle streams of PlayProbe. Details that suit only some
// of them, such as channels or hdr, are therefore optional, and the flags start as false.
struct ProbeStream {
    std::uint32_t index = 0;
    std::string codec;
    std::optional<std::string> codec_string;
    std::optional<std::uint32_t> channels;
    std::optional<std::string> language;
    std::optional<std::string> title;
    bool is_default = false;
    std::optional<std::string> hdr;
    bool text = false;
    bool forced = false;
    bool sdh = false;
    bool commentary = false;
    bool described = false;
};

// Holds at most one video stream but a list each of audio and subtitle streams. An empty video
// means there is none to report, as with a sound file.
struct PlayProbe {
    std::optional<double> duration;
    std::optional<ProbeStream> video;
    std::vector<ProbeStream> audio;
    std::vector<ProbeStream> subtitles;
    bool can_encode_video = false;
};

// The flags are independent of each other: a tool may be both not found and installable. Path and
// version stay empty when there is nothing to report.
struct ToolStatus {
    std::string name;
    bool found = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    bool managed = false;
    bool installable = false;
    bool busy = false;
};

// The order matters: the texts of Enum<core::PlayMode> below stand in the same order, so a new
// mode must be put at the same place in both.
enum class PlayMode { File, Tracks, Stream, Preparing, Unavailable };

// Starts as Unavailable, so an answer that nobody filled in does not promise something playable.
struct PlayInfo {
    PlayMode mode = PlayMode::Unavailable;
    std::string name;
    bool audio_only = false;
    std::vector<std::string> video;
    std::vector<std::string> audio;
    std::optional<std::string> external;
    std::optional<std::string> external_audio;
};

struct MediaPlayer {
    std::string name;
    std::string path;
};

// An empty size means unknown, which a reader must not show as a file of 0 bytes.
struct FoundFile {
    std::string url;
    std::string file_name;
    std::string ext;
    std::optional<std::uint64_t> size;
    std::string page_url;
};

// A snapshot of a run with its counters; GrabberChange carries the same fields plus the position
// its files start at.
struct GrabberState {
    std::uint64_t id = 0;
    bool running = false;
    std::uint32_t pages_explored = 0;
    std::uint32_t pages_queued = 0;
    std::vector<FoundFile> files;
    // With 2,500 files found and a page of 1,000, this says 2,500 while `files` has 1,000 entries.
    // Use it, not the length of the list, for the total.
    std::uint64_t files_total = 0;  // `files` may be a page of them
    std::uint32_t errors = 0;
    std::optional<std::string> current_url;
    bool done = false;
    bool files_limited = false;  // files were left out: the run holds as many as it may
};

// Which of a run's files a reader is given: from `from` up to `to`, and of their text no more than `bytes`
// (but always the first). Answers and notices that go to a window or a tool are pages of it.
struct GrabberPage {
    // A capped run holds 100,000 files: megabytes of text that one answer would make a page parse at once.
    static constexpr std::uint64_t kFiles = 1000;
    // The second bound, 524,288 bytes, matters when addresses are long: 1,000 files of 2,000 bytes
    // each would be about 2 MB. A page can thus end before `to`, and a reader goes on from the
    // number of files it received.
    static constexpr std::uint64_t kBytes = 512 * 1024;

    // The defaults select the whole run without a cap. `to` is exclusive: from 0 to 1000 is the
    // first thousand files.
    std::uint64_t from = 0;
    std::uint64_t to = UINT64_MAX;
    std::uint64_t bytes = UINT64_MAX;

    // At most `limit` files from `from`, and never more than a page holds.
    static GrabberPage capped(std::uint64_t from, std::optional<std::uint64_t> limit) {
        // No limit gives 1,000 files, a limit of 5,000 is cut to 1,000, 20 stays 20, and 0 gives
        // an empty range.
        auto n = std::min(limit.value_or(kFiles), kFiles);
        // The comparison comes before the sum, because from + n could wrap round to a small
        // number; a start too near the maximum ends at UINT64_MAX instead. A start of 2,000 with a
        // limit of 50 gives 2,000 to 2,050. The values are matched to the members by position, so
        // the order of from, to and bytes must stay.
        return {from, from <= UINT64_MAX - n ? from + n : UINT64_MAX, kBytes};
    }
};

// What changed in a run since a reader last looked: its counters, and its files from `files_from` on.
struct GrabberChange {
    // The counters are current values, not differences, so a reader replaces its own with them.
    // Only the files are sent in part.
    std::uint64_t id = 0;
    bool running = false;
    std::uint32_t pages_explored = 0;
    std::uint32_t pages_queued = 0;
    // Tells the reader where the files belong in its own list. With 40 here, 10 files and a total
    // of 120, the reader then has entries 0 to 49 and 70 are still to come.
    std::uint64_t files_from = 0;
    std::vector<FoundFile> files;
    std::uint64_t files_total = 0;
    std::uint32_t errors = 0;
    std::optional<std::string> current_url;
    bool done = false;
    bool files_limited = false;
};

// Each flag is a separate finding and none implies another in this type, so a reader must test the
// one it needs.
struct BrowserStatus {
    std::string id;
    std::string name;
    bool detected = false;
    bool registered = false;
    std::string manifest_path;
    bool extension_installed = false;
    bool extension_enabled = false;
};

// Describes a live connection, apart from the BrowserStatus entries; one browser may appear here
// more than once, as the list has no unique key.
struct ConnectionStatus {
    std::string browser;
    std::string version;
    std::string ext_version;
    std::int64_t since = 0;
};

// Joins the paths, the state per browser and the open connections in one answer. The two lists are
// independent, so their positions must not be matched up.
struct IntegrationStatus {
    std::string extension_id;
    std::string chromium_extension_dir;
    std::string firefox_extension_dir;
    std::string firefox_xpi_path;
    std::string host_path;
    bool host_exists = false;
    std::vector<BrowserStatus> browsers;
    std::vector<ConnectionStatus> connected;
    bool extension_found = false;
};

// One offer waiting in the file-info window.
struct PendingDownload {
    std::uint64_t id = 0;
    std::string url;
    std::optional<std::string> referer;
    std::optional<std::string> file_name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> mime;
    // Manual is the default, so an offer that comes from elsewhere has to set its source.
    PendingSource source = PendingSource::Manual;
    std::optional<std::string> page_url;
    std::optional<std::string> page_title;
    std::optional<Kind> kind;
    // Says only that cookies exist. Their values have no field here, so they do not go out with
    // the offer.
    bool has_cookies = false;
    // Empty for an ordinary offer; a plain 0 could be mistaken for an id.
    std::optional<std::uint64_t> refresh_target;
};

// Has no page or referer of its own: those are kept once in PendingLinks for the whole list.
struct PendingLink {
    std::string url;
    std::string text;
    std::string file_name;
    std::string ext;
};

// The page and the referer apply to every link in the list, so links from different pages need
// separate lists.
struct PendingLinks {
    std::uint64_t id = 0;
    LinksSource source = LinksSource::Browser;
    std::optional<std::string> page_url;
    std::optional<std::string> referer;
    std::vector<PendingLink> links;
};

// size and eta may be unknown while a download runs, hence optional, whereas downloaded and speed
// always have a number, 0 at first.
struct PlayStatus {
    DownloadStatus status = DownloadStatus::Stopped;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> size;
    std::uint64_t speed = 0;
    std::optional<std::uint64_t> eta;
    std::optional<std::string> stage;
    // Being fractions, the pairs need no file size: 0.25 to 0.5 of a 200 MB file is the stretch
    // from 50 to 100 MB. An empty list means no stretch is reported.
    std::vector<std::pair<double, double>> ranges;  // fractions of the whole file
    bool can_seek_ahead = false;
    std::optional<std::string> error;
};

// Used for both the variants and the audio of MediaInfo. Sound has no width or height, which is
// one reason those are optional.
struct Variant {
    std::string id;
    std::string label;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::string> codecs;
    std::optional<std::uint64_t> size;  // left out when unknown
};

struct SiteInfo {
    std::optional<std::string> title;
    std::optional<std::string> uploader;
    std::optional<std::string> thumbnail;
    std::optional<std::string> site;
    std::optional<std::string> page_url;
    bool needs_ffmpeg = false;
};

// Separate audio variants have their own list; an empty one means that none are offered apart.
struct MediaInfo {
    Kind kind = Kind::Hls;  // hls, dash or site
    std::vector<Variant> variants;
    std::vector<Variant> audio;
    std::optional<double> duration;
    bool encrypted = false;
    bool live = false;
    std::optional<SiteInfo> site;  // left out when there is none
};

// Gathers what is known about an address before a download is made. media is filled only for
// streams and sites, so a plain file leaves it empty.
struct ProbeResult {
    std::string url;
    std::string final_url;
    std::string file_name;
    std::optional<std::uint64_t> size;
    bool resumable = false;
    std::optional<std::string> mime;
    Kind kind = Kind::Http;
    std::string category;
    std::string save_dir;
    std::optional<MediaInfo> media;
    // The id of the download already there. It is separate from file_exists, since a file can be
    // on disk without a download and the reverse.
    std::optional<std::uint64_t> duplicate_of;
    bool file_exists = false;
    std::optional<std::string> warning;
    std::optional<Text>
        warning_text;  // `warning` by its key, when its failure has a kind or a known sentence
    std::optional<std::string> needs_tool;
    // A plain list, not an optional: empty and absent mean the same to the reader.
    std::vector<std::string> photos;  // left out when empty
    // The name "rename" would save under, when the file or the download is there already; left out else.
    std::optional<std::string> free_name;
};

}  // namespace jorv::core

namespace jorv::common::json {

// A view's JSON form: named as its type, with its fields as `field("key", &T::member)`.
#define JORV_VIEW_RECORD(Type, ...)                         \
    template <>                                             \
    struct Record<core::Type> {                             \
        using T = core::Type;                               \
        static constexpr std::string_view name = #Type;     \
        static constexpr auto fields = Fields{__VA_ARGS__}; \
    }

// Gives the modes their JSON texts. The array size is fixed at five: a sixth text without raising
// it does not compile, while raising it without adding a text leaves an empty one at the end.
template <>
struct Enum<core::PlayMode> {
    static constexpr std::string_view name = "PlayMode";
    static constexpr std::array<std::string_view, 5> texts{"file", "tracks", "stream", "preparing",
                                                           "unavailable"};
};

// T is the alias the macro defines inside the record, and the name is the bare type, "AppInfo"
// without its namespace. A member not listed here still compiles but is missing from the JSON, so
// nothing warns of a forgotten one.
JORV_VIEW_RECORD(AppInfo, field("name", &T::name), field("version", &T::version), field("os", &T::os),
                 field("dataDir", &T::data_dir), field("dbPath", &T::db_path),
                 field("ffmpegFound", &T::ffmpeg_found), field("ffmpegPath", &T::ffmpeg_path),
                 field("sendsStats", &T::sends_stats));

// Records of nested types stand before those of the types holding them, here ZipEntry before
// ZipListing. Keep that order: C++ requires a specialisation to be declared before anything
// instantiates it.
JORV_VIEW_RECORD(ZipEntry, field("name", &T::name), field("size", &T::size),
                 field("compressedSize", &T::compressed_size), field("modified", &T::modified),
                 field("isDir", &T::is_dir));

JORV_VIEW_RECORD(ZipListing, field("entries", &T::entries), field("totalSize", &T::total_size),
                 field("comment", &T::comment), field("entriesLimited", &T::entries_limited));

JORV_VIEW_RECORD(LinkFileError, field("name", &T::name), field("kind", &T::kind),
                 field("message", &T::message));

JORV_VIEW_RECORD(ImportResult, field("pendingLinksId", &T::pending_links_id), field("count", &T::count),
                 field("files", &T::files), field("filesWithLinks", &T::files_with_links),
                 field("errors", &T::errors), field("truncated", &T::truncated));

// Both keys are spelled as in ImportResult, so a reader can treat the two answers alike for them.
JORV_VIEW_RECORD(ListImport, field("pendingLinksId", &T::pending_links_id), field("count", &T::count));

JORV_VIEW_RECORD(RemuxStart, field("run", &T::run), field("urls", &T::urls));

JORV_VIEW_RECORD(SubtitleCue, field("start", &T::start), field("end", &T::end), field("text", &T::text));

JORV_VIEW_RECORD(SubtitleCues, field("cues", &T::cues), field("next", &T::next));

// The key "default" cannot be a member name, as it is a C++ keyword, so the member is is_default.
JORV_VIEW_RECORD(ProbeStream, field("index", &T::index), field("codec", &T::codec),
                 field("codecString", &T::codec_string), field("channels", &T::channels),
                 field("language", &T::language), field("title", &T::title), field("default", &T::is_default),
                 field("hdr", &T::hdr), field("text", &T::text), field("forced", &T::forced),
                 field("sdh", &T::sdh), field("commentary", &T::commentary),
                 field("described", &T::described));

JORV_VIEW_RECORD(PlayProbe, field("duration", &T::duration), field("video", &T::video),
                 field("audio", &T::audio), field("subtitles", &T::subtitles),
                 field("canEncodeVideo", &T::can_encode_video));

JORV_VIEW_RECORD(ToolStatus, field("name", &T::name), field("found", &T::found), field("path", &T::path),
                 field("version", &T::version), field("managed", &T::managed),
                 field("installable", &T::installable), field("busy", &T::busy));

// mode is written through the Enum above, as a word such as "tracks".
JORV_VIEW_RECORD(PlayInfo, field("mode", &T::mode), field("name", &T::name),
                 field("audioOnly", &T::audio_only), field("video", &T::video), field("audio", &T::audio),
                 field("external", &T::external), field("externalAudio", &T::external_audio));

JORV_VIEW_RECORD(MediaPlayer, field("name", &T::name), field("path", &T::path));

JORV_VIEW_RECORD(FoundFile, field("url", &T::url), field("fileName", &T::file_name), field("ext", &T::ext),
                 field("size", &T::size), field("pageUrl", &T::page_url));

JORV_VIEW_RECORD(GrabberState, field("id", &T::id), field("running", &T::running),
                 field("pagesExplored", &T::pages_explored), field("pagesQueued", &T::pages_queued),
                 field("files", &T::files), field("filesTotal", &T::files_total), field("errors", &T::errors),
                 field("currentUrl", &T::current_url), field("done", &T::done),
                 field("filesLimited", &T::files_limited));

// The keys are those of GrabberState plus "filesFrom". Keep shared ones the same in both, so that
// a reader can merge a change into its state.
JORV_VIEW_RECORD(GrabberChange, field("id", &T::id), field("running", &T::running),
                 field("pagesExplored", &T::pages_explored), field("pagesQueued", &T::pages_queued),
                 field("filesFrom", &T::files_from), field("files", &T::files),
                 field("filesTotal", &T::files_total), field("errors", &T::errors),
                 field("currentUrl", &T::current_url), field("done", &T::done),
                 field("filesLimited", &T::files_limited));

JORV_VIEW_RECORD(BrowserStatus, field("id", &T::id), field("name", &T::name), field("detected", &T::detected),
                 field("registered", &T::registered), field("manifestPath", &T::manifest_path),
                 field("extensionInstalled", &T::extension_installed),
                 field("extensionEnabled", &T::extension_enabled));

JORV_VIEW_RECORD(ConnectionStatus, field("browser", &T::browser), field("version", &T::version),
                 field("extVersion", &T::ext_version), field("since", &T::since));

// Member names and keys differ only in style, snake case here and camel case in JSON. Renaming a
// key changes what pages read, while renaming a member does not.
JORV_VIEW_RECORD(IntegrationStatus, field("extensionId", &T::extension_id),
                 field("chromiumExtensionDir", &T::chromium_extension_dir),
                 field("firefoxExtensionDir", &T::firefox_extension_dir),
                 field("firefoxXpiPath", &T::firefox_xpi_path), field("hostPath", &T::host_path),
                 field("hostExists", &T::host_exists), field("browsers", &T::browsers),
                 field("connected", &T::connected), field("extensionFound", &T::extension_found));

JORV_VIEW_RECORD(PendingDownload, field("id", &T::id), field("url", &T::url), field("referer", &T::referer),
                 field("fileName", &T::file_name), field("size", &T::size), field("mime", &T::mime),
                 field("source", &T::source), field("pageUrl", &T::page_url),
                 field("pageTitle", &T::page_title), field("kind", &T::kind),
                 field("hasCookies", &T::has_cookies), field("refreshTarget", &T::refresh_target));

JORV_VIEW_RECORD(PendingLink, field("url", &T::url), field("text", &T::text),
                 field("fileName", &T::file_name), field("ext", &T::ext));

JORV_VIEW_RECORD(PendingLinks, field("id", &T::id), field("source", &T::source),
                 field("pageUrl", &T::page_url), field("referer", &T::referer), field("links", &T::links));

// ranges is a list of number pairs, so it needs no record of its own here.
JORV_VIEW_RECORD(PlayStatus, field("status", &T::status), field("downloaded", &T::downloaded),
                 field("size", &T::size), field("speed", &T::speed), field("eta", &T::eta),
                 field("stage", &T::stage), field("ranges", &T::ranges),
                 field("canSeekAhead", &T::can_seek_ahead), field("error", &T::error));

// Only size is dropped from the output when empty; the other optionals use the ordinary field
// form.
JORV_VIEW_RECORD(Variant, field("id", &T::id), field("label", &T::label), field("width", &T::width),
                 field("height", &T::height), field("bandwidth", &T::bandwidth), field("codecs", &T::codecs),
                 omitted_when_empty("size", &T::size));

JORV_VIEW_RECORD(SiteInfo, field("title", &T::title), field("uploader", &T::uploader),
                 field("thumbnail", &T::thumbnail), field("site", &T::site), field("pageUrl", &T::page_url),
                 field("needsFfmpeg", &T::needs_ffmpeg));

// site alone is left out when empty, so a reader must test for the key before it looks inside.
JORV_VIEW_RECORD(MediaInfo, field("kind", &T::kind), field("variants", &T::variants),
                 field("audio", &T::audio), field("duration", &T::duration),
                 field("encrypted", &T::encrypted), field("live", &T::live),
                 omitted_when_empty("site", &T::site));

// Three keys can be absent: "warningText", "photos" and "freeName". A reader should take a missing
// "photos" as an empty list, and fall back to "warning" when there is no "warningText".
JORV_VIEW_RECORD(ProbeResult, field("url", &T::url), field("finalUrl", &T::final_url),
                 field("fileName", &T::file_name), field("size", &T::size), field("resumable", &T::resumable),
                 field("mime", &T::mime), field("kind", &T::kind), field("category", &T::category),
                 field("saveDir", &T::save_dir), field("media", &T::media),
                 field("duplicateOf", &T::duplicate_of), field("fileExists", &T::file_exists),
                 field("warning", &T::warning), omitted_when_empty("warningText", &T::warning_text),
                 field("needsTool", &T::needs_tool), omitted_when_empty("photos", &T::photos),
                 omitted_when_empty("freeName", &T::free_name));

#undef JORV_VIEW_RECORD

}  // namespace jorv::common::json
