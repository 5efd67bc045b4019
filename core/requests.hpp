/*
 * Plain values that can be compared member by member, followed by the tables that tie them to
 * JSON. A Record gives each member its key and an Enum gives each enumerator its text, so whatever
 * is added above needs its entry below. AddRequest and ProbeRequest build on RequestContext, which
 * lets fill_missing work on them directly. The relay does not go through the table:
 * read_download_request in messages.cpp fills an AddRequest key by key, under partly different
 * names, such as "fileSize" for what is "sizeHint" here.
 */
#pragma once
// The requests that pages and browsers hand to the engine: adding, probing, link lists, batch patterns,
// changes to a download, grabber projects and remux requests. Read from command arguments; never written
// back to a page.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "core/model.hpp"
#include "core/request_context.hpp"

namespace jorv::core {

enum class LinksSource { Browser, Batch, Clipboard, Import, Grabber };
// In messages.cpp, Media goes with every "media" message, whether its kind is known or not, and
// Browser with a "download" whose source is neither "capture" nor "transfer".
enum class PendingSource { Browser, Clipboard, Cli, Deeplink, Manual, Media };

// One download to add. Every field may be left out. The context's keys keep their places in the order
// below, as the array form reads them.
struct AddRequest : RequestContext {
    // Empty means no address; the relay answers such a request with "no URL" and offers nothing.
    std::string url;
    std::optional<std::string> file_name;
    std::optional<std::string> save_dir;
    std::optional<std::string> category;
    std::optional<std::string> description;
    bool start_now = false;
    std::optional<std::string> queue_id;
    std::optional<std::uint32_t> max_connections;
    std::optional<DuplicateAction> duplicate_action;
    // The relay sets this only for media messages of kind "hls", "dash" or "site"; otherwise it
    // stays absent.
    std::optional<Kind> kind;
    std::optional<std::string> media_variant;
    std::optional<std::string> media_audio;
    bool media_audio_only = false;
    bool play_while_downloading = false;
    bool remember_dir = false;
    std::optional<std::string> page_url;
    std::optional<std::string> mime;
    // From the relay this is 1 to INT64_MAX or absent, and it is dropped for media of a known
    // kind.
    std::optional<std::uint64_t> size_hint;
    std::optional<std::string> media_label;

    // The defaulted comparison takes in the RequestContext base, so two requests that differ in
    // their cookies alone are unequal.
    bool operator==(const AddRequest&) const = default;
};

// An address to look at before it is added.
struct ProbeRequest : RequestContext {
    std::string url;
    std::optional<Kind> kind;

    bool operator==(const ProbeRequest&) const = default;
};

// The links chosen in a pending link list.
struct AddLinksRequest {
    // Tells which list the addresses were chosen from. No cookies or referer travel here: the
    // relay hands those over as a template along with the list.
    std::uint64_t pending_id = 0;
    std::vector<std::string> urls;
    std::optional<std::string> save_dir;
    std::optional<std::string> category;
    std::optional<std::string> queue_id;
    bool start_now = false;

    bool operator==(const AddLinksRequest&) const = default;
};

// A batch pattern; every key is required.
struct BatchRequest {
    std::string pattern;
    std::string mode;
    // Both ends are text, so a start such as "001" keeps its zeros.
    std::string from;
    std::string to;
    std::uint32_t width = 0;

    bool operator==(const BatchRequest&) const = default;
};

// What the add-address dialog may send along with an address.
struct PendingExtra {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> referer;

    bool operator==(const PendingExtra&) const = default;
};

// A change to one download: only what is given changes. The clearable fields tell "leave alone" (absent)
// from "clear" (null).
struct DownloadPatch {
    // Can be changed but not cleared: a plain optional has no third state for that.
    std::optional<std::string> url;
    common::json::Clearable<std::string> referer;
    std::optional<std::string> description;
    std::optional<std::string> category;
    std::optional<std::string> file_name;
    std::optional<std::string> save_dir;
    common::json::Clearable<std::string> user;
    common::json::Clearable<std::string> password;  // null changes nothing, like absent
    // Absent leaves the limit alone, null clears it and a number sets it, which is one case more
    // than an optional holds.
    common::json::Clearable<std::uint64_t> speed_limit;
    std::optional<std::uint32_t> max_connections;
    std::optional<CompletionOptions> completion;

    bool operator==(const DownloadPatch&) const = default;
};

// The options of a site-grabber run.
struct GrabberProject {
    std::string start_url;
    std::uint32_t depth = 0;
    std::uint32_t other_sites_depth = 0;
    bool same_site_only = false;
    std::vector<std::string> include_patterns;
    std::vector<std::string> exclude_patterns;
    std::vector<std::string> file_types;
    std::uint64_t min_size_kb = 0;
    std::uint64_t max_size_kb = 0;
    std::uint32_t max_pages = 0;
    std::uint32_t concurrency = 0;
    // The login and the cookies are members of its own, as the project does not build on
    // RequestContext; fill_missing does not take it.
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> cookies;

    bool operator==(const GrabberProject&) const = default;
};

// What the built-in player asks for when it needs a playable stream from a position on.
struct RemuxRequest {
    double start = 0;
    // Optional because 0 is a stream number like any other and could not also mean that none was
    // named.
    std::optional<std::uint32_t> video_stream;
    std::optional<std::string> video_codec;
    std::optional<std::string> video_tag;
    bool encode_video = false;
    std::optional<std::uint32_t> audio_stream;
    bool encode_audio = false;
    std::optional<std::uint32_t> audio_channels;
    std::vector<std::uint32_t> subtitle_streams;

    bool operator==(const RemuxRequest&) const = default;
};

}  // namespace jorv::core

namespace jorv::common::json {

template <>
struct Enum<core::LinksSource> {
    static constexpr std::string_view name = "LinksSource";
    // Position ties a text to its enumerator: "import" is fourth, as Import has the value 3. A
    // sixth text would not compile, but one too few would leave an empty text at the end without
    // any error.
    static constexpr std::array<std::string_view, 5> texts{"browser", "batch", "clipboard", "import",
                                                           "grabber"};
};

template <>
struct Enum<core::PendingSource> {
    static constexpr std::string_view name = "PendingSource";
    // A new enumerator needs its text at the same place and the array size raised by one.
    static constexpr std::array<std::string_view, 6> texts{"browser",  "clipboard", "cli",
                                                           "deeplink", "manual",    "media"};
};

template <>
struct Record<core::AddRequest> {
    using T = core::AddRequest;
    static constexpr std::string_view name = "AddRequest";
    // Order counts: in the array form "url" is first, "referer" sixth and "startNow" thirteenth,
    // so a key put in between shifts all that follow. &T::referer is a pointer to a member of
    // RequestContext, not of AddRequest, so one table mixes members of two classes.
    static constexpr auto fields = Fields{
        field("url", &T::url),
        field("fileName", &T::file_name),
        field("saveDir", &T::save_dir),
        field("category", &T::category),
        field("description", &T::description),
        field("referer", &T::referer),
        field("cookies", &T::cookies),
        field("userAgent", &T::user_agent),
        field("headers", &T::headers),
        field("postData", &T::post_data),
        field("user", &T::user),
        field("password", &T::password),
        field("startNow", &T::start_now),
        field("queueId", &T::queue_id),
        field("maxConnections", &T::max_connections),
        field("duplicateAction", &T::duplicate_action),
        field("kind", &T::kind),
        field("mediaVariant", &T::media_variant),
        field("mediaAudio", &T::media_audio),
        field("mediaAudioOnly", &T::media_audio_only),
        field("playWhileDownloading", &T::play_while_downloading),
        field("rememberDir", &T::remember_dir),
        field("pageUrl", &T::page_url),
        field("mime", &T::mime),
        field("sizeHint", &T::size_hint),
        field("mediaLabel", &T::media_label),
    };
};

template <>
struct Record<core::ProbeRequest> {
    using T = core::ProbeRequest;
    static constexpr std::string_view name = "ProbeRequest";
    // Not the order of AddRequest: "kind" is second here and seventeenth there, so values listed
    // by position for one do not fit the other.
    static constexpr auto fields = Fields{
        field("url", &T::url),
        field("kind", &T::kind),
        field("referer", &T::referer),
        field("cookies", &T::cookies),
        field("userAgent", &T::user_agent),
        field("headers", &T::headers),
        field("postData", &T::post_data),
        field("user", &T::user),
        field("password", &T::password),
    };
};

template <>
struct Record<core::AddLinksRequest> {
    using T = core::AddLinksRequest;
    static constexpr std::string_view name = "AddLinksRequest";
    // Folder, category, queue and start are given once, for all the chosen addresses together.
    static constexpr auto fields = Fields{
        field("pendingId", &T::pending_id), field("urls", &T::urls),        field("saveDir", &T::save_dir),
        field("category", &T::category),    field("queueId", &T::queue_id), field("startNow", &T::start_now),
    };
};

template <>
struct Record<core::BatchRequest> {
    using T = core::BatchRequest;
    static constexpr std::string_view name = "BatchRequest";
    // Goes with the rule that every key is required: a missing "width" is not to pass as the
    // member's 0.
    static constexpr bool has_default = false;
    static constexpr auto fields = Fields{
        field("pattern", &T::pattern), field("mode", &T::mode),   field("from", &T::from),
        field("to", &T::to),           field("width", &T::width),
    };
};

template <>
struct Record<core::PendingExtra> {
    using T = core::PendingExtra;
    static constexpr std::string_view name = "PendingExtra";
    static constexpr auto fields = Fields{
        field("user", &T::user),
        field("password", &T::password),
        field("referer", &T::referer),
    };
};

template <>
struct Record<core::DownloadPatch> {
    using T = core::DownloadPatch;
    static constexpr std::string_view name = "DownloadPatch";
    static constexpr bool has_default = false;
    // Members shared with AddRequest have the same keys in both tables, such as "fileName" and
    // "maxConnections"; "speedLimit" and "completion" are found only here.
    static constexpr auto fields = Fields{
        field("url", &T::url),
        field("referer", &T::referer),
        field("description", &T::description),
        field("category", &T::category),
        field("fileName", &T::file_name),
        field("saveDir", &T::save_dir),
        field("user", &T::user),
        field("password", &T::password),
        field("speedLimit", &T::speed_limit),
        field("maxConnections", &T::max_connections),
        field("completion", &T::completion),
    };
};

template <>
struct Record<core::GrabberProject> {
    using T = core::GrabberProject;
    static constexpr std::string_view name = "GrabberProject";
    // The unit is part of the keys "minSizeKb" and "maxSizeKb", so a change of unit means a change
    // of key.
    static constexpr auto fields = Fields{
        field("startUrl", &T::start_url),
        field("depth", &T::depth),
        field("otherSitesDepth", &T::other_sites_depth),
        field("sameSiteOnly", &T::same_site_only),
        field("includePatterns", &T::include_patterns),
        field("excludePatterns", &T::exclude_patterns),
        field("fileTypes", &T::file_types),
        field("minSizeKb", &T::min_size_kb),
        field("maxSizeKb", &T::max_size_kb),
        field("maxPages", &T::max_pages),
        field("concurrency", &T::concurrency),
        field("user", &T::user),
        field("password", &T::password),
        field("cookies", &T::cookies),
    };
};

template <>
struct Record<core::RemuxRequest> {
    using T = core::RemuxRequest;
    static constexpr std::string_view name = "RemuxRequest";
    // No key names the file to play: the request tells only the position, the streams and their
    // encoding, so the download must be named beside it.
    static constexpr auto fields = Fields{
        field("start", &T::start),
        field("videoStream", &T::video_stream),
        field("videoCodec", &T::video_codec),
        field("videoTag", &T::video_tag),
        field("encodeVideo", &T::encode_video),
        field("audioStream", &T::audio_stream),
        field("encodeAudio", &T::encode_audio),
        field("audioChannels", &T::audio_channels),
        field("subtitleStreams", &T::subtitle_streams),
    };
};

}  // namespace jorv::common::json
