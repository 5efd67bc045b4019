#pragma once
// The JSON forms of the engine's views that pages receive: the list view of a download, its detail view,
// the service lock, and the settings as pages see them (every password empty).
#include <string>

#include "common/json.hpp"
#include "core/engine/engine.hpp"
#include "core/manager/events.hpp"
#include "core/manager/inner.hpp"
#include "core/settings.hpp"

namespace jorv::app::commands {

// The keys of the detail view that follow the list view's.
struct DetailTail {
    std::vector<core::SegmentInfo> segments;
    std::vector<std::string> log;
    std::vector<std::optional<core::Text>> log_texts;
    std::optional<std::string> user_agent;
    bool has_cookies = false;
    bool has_post_data = false;
    std::optional<std::string> user;
    core::CompletionOptions completion;
    std::optional<std::string> media_label;
    std::optional<core::BatchPlace> batch;  // among the downloads one action started
};

// What the main window's sidebar and status bar count before it holds every row: per sidebar node
// ("all", "unfinished", "finished", "cat:" and "queue:" ids), the active and queued downloads and their rate.
struct NodeCount {
    std::string node;
    std::uint64_t count = 0;
};
struct ListCounts {
    std::vector<NodeCount> nodes;
    std::uint64_t active = 0;
    std::uint64_t queued = 0;
    std::uint64_t rate = 0;
};
// One stretch of the list in id order; the counts of the whole list come with the first (no `after`).
struct DownloadPage {
    std::vector<core::DownloadInfo> items;
    bool more = false;
    std::uint64_t total = 0;
    std::optional<ListCounts> counts;
};
ListCounts list_counts(const core::Inner& inner);

// The detail view: the list view's keys followed by its own.
std::string write_detail(const core::DownloadDetail& detail);

// The settings as they leave for a page: every proxy and site-login password empty.
core::Settings without_passwords(core::Settings settings);

}  // namespace jorv::app::commands

namespace jorv::common::json {

template <>
struct Record<core::DownloadInfo> {
    using T = core::DownloadInfo;
    static constexpr std::string_view name = "DownloadInfo";
    static constexpr auto fields = Fields{
        field("id", &T::id),
        field("url", &T::url),
        field("finalUrl", &T::final_url),
        field("fileName", &T::file_name),
        field("saveDir", &T::save_dir),
        field("savePath", &T::save_path),
        field("size", &T::size),
        field("downloaded", &T::downloaded),
        field("status", &T::status),
        field("error", &T::error),
        omitted_when_empty("errorText", &T::error_text),
        field("speed", &T::speed),
        field("eta", &T::eta),
        field("resumable", &T::resumable),
        field("connections", &T::connections),
        field("maxConnections", &T::max_connections),
        field("category", &T::category),
        field("queueId", &T::queue_id),
        field("description", &T::description),
        field("referer", &T::referer),
        field("kind", &T::kind),
        field("mime", &T::mime),
        field("addedAt", &T::added_at),
        field("lastTryAt", &T::last_try_at),
        field("completedAt", &T::completed_at),
        field("speedLimit", &T::speed_limit),
        field("stage", &T::stage),
    };
};

template <>
struct Record<app::commands::NodeCount> {
    using T = app::commands::NodeCount;
    static constexpr std::string_view name = "NodeCount";
    static constexpr auto fields = Fields{field("node", &T::node), field("count", &T::count)};
};

template <>
struct Record<app::commands::ListCounts> {
    using T = app::commands::ListCounts;
    static constexpr std::string_view name = "ListCounts";
    static constexpr auto fields = Fields{field("nodes", &T::nodes), field("active", &T::active),
                                          field("queued", &T::queued), field("rate", &T::rate)};
};

template <>
struct Record<app::commands::DownloadPage> {
    using T = app::commands::DownloadPage;
    static constexpr std::string_view name = "DownloadPage";
    static constexpr auto fields = Fields{field("items", &T::items), field("more", &T::more),
                                          field("total", &T::total), field("counts", &T::counts)};
};

template <>
struct Record<core::BatchPlace> {
    using T = core::BatchPlace;
    static constexpr std::string_view name = "BatchPlace";
    static constexpr auto fields = Fields{field("position", &T::position), field("count", &T::count)};
};

template <>
struct Record<app::commands::DetailTail> {
    using T = app::commands::DetailTail;
    static constexpr std::string_view name = "DownloadDetail";
    static constexpr auto fields = Fields{
        field("segments", &T::segments),
        field("log", &T::log),
        omitted_when_empty("logTexts", &T::log_texts),
        field("userAgent", &T::user_agent),
        field("hasCookies", &T::has_cookies),
        field("hasPostData", &T::has_post_data),
        field("user", &T::user),
        field("completion", &T::completion),
        field("mediaLabel", &T::media_label),
        omitted_when_empty("batch", &T::batch),
    };
};

template <>
struct Enum<core::LockReason> {
    static constexpr std::string_view name = "LockReason";
    static constexpr std::array<std::string_view, 2> texts{"maintenance", "update"};
};

template <>
struct Record<core::ServiceLock> {
    using T = core::ServiceLock;
    static constexpr std::string_view name = "ServiceLock";
    static constexpr auto fields = Fields{
        field("locked", &T::locked),
        field("reason", &T::reason),
        field("title", &T::title),
        field("message", &T::message),
        field("updateUrl", &T::update_url),
        field("minVersion", &T::min_version),
        field("appVersion", &T::app_version),
        field("enabled", &T::enabled),
        field("checkedAt", &T::checked_at),
        field("lastError", &T::last_error),
    };
};

}  // namespace jorv::common::json
