/*
 * Declares plain values with defaulted equality, then describes the enums, and every record but
 * StoredSegment, to the JSON codec through specialisations of Enum and Record. A new member takes
 * part in comparisons by itself, but reaches JSON only once it is added to its record's field
 * table. A download's failure is spread over three members, which set_failure writes together and
 * failure_of joins again. The codecs of DownloadRecord and Queue are declared extern at the end,
 * so including this header does not compile them again.
 */
#pragma once
// The records the engine keeps and stores: downloads and queues, with their enums.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "core/failure.hpp"

namespace jorv::core {

// The order counts: Enum<DownloadStatus> below lists its texts in the same order, so a new value
// needs its text at the same place. Completed has the value 5, and texts[5] is "completed".
enum class DownloadStatus { Stopped, Queued, Connecting, Downloading, Processing, Completed, Failed };
enum class Kind { Http, Ftp, Hls, Dash, Site };
enum class DuplicateAction { Ask, Rename, Overwrite, Resume };
// None comes first and is the default in both CompletionOptions and WhenDone, so a default-made
// record asks for no action.
enum class WhenDoneAction { None, Exit, Shutdown, Sleep, Hibernate };

// What happens when this one download ends. `force` qualifies `action` and has nothing to apply to
// while that is None.
struct CompletionOptions {
    bool show_complete_dialog = true;
    WhenDoneAction action = WhenDoneAction::None;
    bool force = false;
    bool operator==(const CompletionOptions&) const = default;
};

// One download. Holds no password: that lives in the secret store under "download:<id>".
struct DownloadRecord {
    std::uint64_t id = 0;
    std::string url;
    std::optional<std::string> final_url;
    std::string file_name;
    std::string save_dir;
    // Absent while the size is unknown, which keeps that case apart from a file of 0 bytes.
    std::optional<std::uint64_t> size;
    std::uint64_t downloaded = 0;
    DownloadStatus status = DownloadStatus::Stopped;
    std::optional<std::string> error;
    // The failure's kind by name and its values beside `error`; a record of an earlier program has none.
    std::optional<std::string> error_kind;
    // An ordered map, so equality does not depend on the order in which the values were put in.
    std::map<std::string, std::string> error_values;
    std::optional<bool> resumable;
    std::uint32_t max_connections = 0;
    std::string category;
    std::optional<std::string> queue_id;
    std::string description;
    std::optional<std::string> referer;
    std::optional<std::string> page_url;
    std::optional<std::string> cookies;
    std::optional<std::string> user_agent;
    // Pairs in a vector rather than a map: the order is kept and a name may occur more than once.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> post_data;
    std::optional<std::string> user;
    Kind kind = Kind::Http;
    std::optional<std::string> mime;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> last_try_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::uint64_t> speed_limit;  // KB/s (1024 bytes)
    CompletionOptions completion;
    std::optional<std::string> media_variant;
    std::optional<std::string> media_audio;
    std::optional<std::string> media_label;
    bool media_audio_only = false;
    bool name_locked = false;
    std::optional<std::string> temp_path;
    std::uint32_t queue_failures = 0;
    bool play_while_downloading = false;

    bool operator==(const DownloadRecord&) const = default;
};

// The record's failure with its kind, when it failed; every write of a failure into a record goes through
// set_failure, so that a kind never stays beside another failure's text.
inline std::optional<Failure> failure_of(const DownloadRecord& r) {
    // `error` alone decides whether there is a failure; a kind or values without it are ignored.
    if (!r.error) return std::nullopt;
    if (!r.error_kind) return Failure::words(*r.error);
    // The kind is stored by name, not by number, so the enum can be reordered without changing
    // what stored records mean.
    return Failure(failure_kind_named(*r.error_kind), *r.error, r.error_values);
}
inline void set_failure(DownloadRecord& r, std::optional<Failure> failure) {
    // Kind and values are cleared before anything is decided, so each way out leaves the three
    // members in step. Take a record with a kind and a "detail" value that now gets a failure made
    // of words only: it ends with the new text, no kind and no values.
    r.error_kind.reset();
    r.error_values.clear();
    if (!failure) {
        r.error.reset();
        return;
    }
    r.error = failure->text;
    // Without a kind the text stands alone, and failure_of later rebuilds it through
    // Failure::words.
    if (failure->has_kind()) {
        r.error_kind = std::string(failure_kind_name(failure->kind).name);
        r.error_values = failure->values;
    }
}

// The times are kept as "HH:MM" text beside their own switches: a default schedule holds 23:00 and
// 07:30, yet neither starts nor stops anything, as both switches are off.
struct QueueSchedule {
    bool start_enabled = false;
    std::string start_time = "23:00";
    std::string mode = "daily";
    std::optional<std::string> once_date;
    std::vector<std::uint8_t> days{0, 1, 2, 3, 4, 5, 6};  // 0 Sunday … 6 Saturday; empty: every day
    bool repeat_enabled = false;
    std::uint32_t repeat_every_minutes = 60;
    bool stop_enabled = false;
    std::string stop_time = "07:30";
    bool wake_to_start = false;

    // Empty braces take the member initialisers above, so the defaults are written in one place.
    static QueueSchedule default_schedule() { return {}; }
    bool operator==(const QueueSchedule&) const = default;
};

// The same pair as in CompletionOptions, without the dialog, for a whole queue.
struct WhenDone {
    WhenDoneAction action = WhenDoneAction::None;
    bool force = false;
    bool operator==(const WhenDone&) const = default;
};

// A queue as it is stored, with its schedule and final action held by value, so copying a queue
// copies those too.
struct Queue {
    std::string id;
    std::string name;
    bool builtin = false;
    bool running = false;
    // The type matches DownloadRecord::id. Equality looks at the order as well: {1, 2} and {2, 1}
    // are different queues.
    std::vector<std::uint64_t> items;
    std::uint32_t files_at_once = 4;
    std::uint32_t max_retries = 10;
    QueueSchedule schedule;
    WhenDone when_done;
    // Optional, so that having no interval needs no special number.
    std::optional<std::uint32_t> sync_every_minutes;
    bool start_on_launch = false;

    bool operator==(const Queue&) const = default;
};

// One row of the segment table as the engine saves and restores it. `end` is inclusive; absent for a
// segment that runs to the end of a file of unknown size.
struct StoredSegment {
    // With `end` inclusive, a segment from 0 to 99 is 100 bytes long: its length is end - start +
    // 1. An `end` equal to `start` is one byte, not an empty segment.
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
    std::uint64_t downloaded = 0;

    bool operator==(const StoredSegment&) const = default;
};

}  // namespace jorv::core

namespace jorv::common::json {

// The array's size is written out, so a text too many does not compile, but a text too few leaves
// an empty string in the last place. Raise the size together with the enum.
template <>
struct Enum<core::DownloadStatus> {
    static constexpr std::string_view name = "DownloadStatus";
    static constexpr std::array<std::string_view, 7> texts{
        "stopped", "queued", "connecting", "downloading", "processing", "completed", "failed"};
};
template <>
struct Enum<core::Kind> {
    static constexpr std::string_view name = "Kind";
    static constexpr std::array<std::string_view, 5> texts{"http", "ftp", "hls", "dash", "site"};
};
template <>
struct Enum<core::DuplicateAction> {
    static constexpr std::string_view name = "DuplicateAction";
    static constexpr std::array<std::string_view, 4> texts{"ask", "rename", "overwrite", "resume"};
};
// These texts are what a stored action is written as; changing one changes the stored form of both
// CompletionOptions and WhenDone.
template <>
struct Enum<core::WhenDoneAction> {
    static constexpr std::string_view name = "WhenDoneAction";
    static constexpr std::array<std::string_view, 5> texts{"none", "exit", "shutdown", "sleep", "hibernate"};
};

// Stands before the table of DownloadRecord, which contains this type: an explicit specialisation
// has to be declared before anything makes the compiler instantiate the general template.
template <>
struct Record<core::CompletionOptions> {
    using T = core::CompletionOptions;
    static constexpr std::string_view name = "CompletionOptions";
    static constexpr auto fields = Fields{
        field("showCompleteDialog", &T::show_complete_dialog),
        field("action", &T::action),
        field("force", &T::force),
    };
};

// Pairs each JSON key with its member. The order here is not quite that of the struct: the
// failure's kind and values follow `error` there but close the table here. A position is part of
// the array form, so moving a field changes that form even when its key stays the same.
template <>
struct Record<core::DownloadRecord> {
    using T = core::DownloadRecord;
    static constexpr std::string_view name = "DownloadRecord";
    static constexpr auto fields = Fields{
        field("id", &T::id),
        field("url", &T::url),
        field("finalUrl", &T::final_url),
        field("fileName", &T::file_name),
        field("saveDir", &T::save_dir),
        field("size", &T::size),
        field("downloaded", &T::downloaded),
        field("status", &T::status),
        field("error", &T::error),
        field("resumable", &T::resumable),
        field("maxConnections", &T::max_connections),
        field("category", &T::category),
        field("queueId", &T::queue_id),
        field("description", &T::description),
        field("referer", &T::referer),
        field("pageUrl", &T::page_url),
        field("cookies", &T::cookies),
        field("userAgent", &T::user_agent),
        field("headers", &T::headers),
        field("postData", &T::post_data),
        field("user", &T::user),
        field("kind", &T::kind),
        field("mime", &T::mime),
        field("etag", &T::etag),
        field("lastModified", &T::last_modified),
        field("addedAt", &T::added_at),
        field("lastTryAt", &T::last_try_at),
        field("completedAt", &T::completed_at),
        field("speedLimit", &T::speed_limit),
        field("completion", &T::completion),
        field("mediaVariant", &T::media_variant),
        field("mediaAudio", &T::media_audio),
        field("mediaLabel", &T::media_label),
        field("mediaAudioOnly", &T::media_audio_only),
        field("nameLocked", &T::name_locked),
        field("tempPath", &T::temp_path),
        field("queueFailures", &T::queue_failures),
        field("playWhileDownloading", &T::play_while_downloading),
        // Last, so that the record's array form keeps its older order.
        omitted_when_empty("errorKind", &T::error_kind),
        omitted_when_empty("errorValues", &T::error_values),
    };
};

// The keys are spelled out apart from the member names, so a member can be renamed without
// touching stored data as long as its key stays.
template <>
struct Record<core::QueueSchedule> {
    using T = core::QueueSchedule;
    static constexpr std::string_view name = "QueueSchedule";
    static constexpr auto fields = Fields{
        field("startEnabled", &T::start_enabled),
        field("startTime", &T::start_time),
        field("mode", &T::mode),
        field("onceDate", &T::once_date),
        field("days", &T::days),
        field("repeatEnabled", &T::repeat_enabled),
        field("repeatEveryMinutes", &T::repeat_every_minutes),
        field("stopEnabled", &T::stop_enabled),
        field("stopTime", &T::stop_time),
        field("wakeToStart", &T::wake_to_start),
    };
};

template <>
struct Record<core::WhenDone> {
    using T = core::WhenDone;
    static constexpr std::string_view name = "WhenDone";
    static constexpr auto fields = Fields{
        field("action", &T::action),
        field("force", &T::force),
    };
};

// Comes after QueueSchedule and WhenDone because its `schedule` and `whenDone` fields are records
// with tables of their own.
template <>
struct Record<core::Queue> {
    using T = core::Queue;
    static constexpr std::string_view name = "Queue";
    static constexpr auto fields = Fields{
        field("id", &T::id),
        field("name", &T::name),
        field("builtin", &T::builtin),
        field("running", &T::running),
        field("items", &T::items),
        field("filesAtOnce", &T::files_at_once),
        field("maxRetries", &T::max_retries),
        field("schedule", &T::schedule),
        field("whenDone", &T::when_done),
        field("syncEveryMinutes", &T::sync_every_minutes),
        field("startOnLaunch", &T::start_on_launch),
    };
};

// Compiled once, in core/model.cpp.
JORV_JSON_EXTERN_CODEC(core::DownloadRecord);
JORV_JSON_EXTERN_CODEC(core::Queue);

}  // namespace jorv::common::json
