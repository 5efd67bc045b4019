#pragma once
// The index of the events pages are sent: each name and the record of its payload. The senders name
// events from here, and the page contract (tools/page_contract.cpp) writes the pages' types from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/index.hpp"
#include "common/json_record.hpp"
#include "core/manager/events.hpp"
#include "core/views.hpp"

namespace jorv::app {

// downloads-changed: the changed list views and the ids that are gone.
struct DownloadsDelta {
    std::vector<core::DownloadInfo> items;
    std::vector<std::uint64_t> removed;
};

struct CountdownPayload {
    std::optional<core::WhenDoneAction> action;
    std::uint32_t seconds_left = 0;
    std::string queue_name;
};

struct ToastPayload {
    std::string level;
    std::string message;
};

struct ToolProgressPayload {
    std::string tool;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};

// A found update as pages get it; app/updater/release.cpp writes it in this key order.
struct UpdateInfo {
    std::string current;
    std::string version;
    std::string notes;
    std::optional<std::string> changelog;
    std::optional<std::string> date;
};

// An update installation's progress; `installing` once every byte is in.
struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool installing = false;
};

// A tray menu's item for the main page to run.
struct MenuAction {
    std::string action;
};

namespace page_events {

template <commands::Name N, class P>
struct Event {
    static constexpr std::string_view name = N.view();
    using payload = P;
};

// Each event's type is named as the page listens for it.
// NOLINTBEGIN(readability-identifier-naming)
using downloads_changed = Event<"downloads-changed", DownloadsDelta>;
using queues_changed = Event<"queues-changed", std::vector<core::Queue>>;
using settings_changed = Event<"settings-changed", core::Settings>;
using when_done_countdown = Event<"when-done-countdown", CountdownPayload>;
using toast = Event<"toast", ToastPayload>;
using service_lock_changed = Event<"service-lock-changed", core::ServiceLock>;
using tool_progress = Event<"tool-progress", ToolProgressPayload>;
using integration_changed = Event<"integration-changed", core::IntegrationStatus>;
using menu_action = Event<"menu-action", MenuAction>;
// A grabber run's state; null when the run is no longer kept.
using grabber_changed = Event<"grabber-changed", std::optional<core::GrabberChange>>;
// The main page's question whether it may give its hidden window back: no payload.
using release_request = Event<"release-request", std::nullptr_t>;
using update_available = Event<"update-available", UpdateInfo>;
using update_progress = Event<"update-progress", UpdateProgress>;
// The main page listens for this; nothing sends it yet, and its payload is not fixed.
using play_sound = Event<"play-sound", nlohmann::json>;
// To a player window before the shell closes it: no payload.
using player_closing = Event<"jorv-player-closing", std::nullptr_t>;
// NOLINTEND(readability-identifier-naming)

using All = std::tuple<downloads_changed, queues_changed, settings_changed, when_done_countdown, toast,
                       service_lock_changed, tool_progress, integration_changed, menu_action, release_request,
                       update_available, update_progress, play_sound, grabber_changed, player_closing>;

}  // namespace page_events
}  // namespace jorv::app

namespace jorv::common::json {

template <>
struct Record<app::DownloadsDelta> {
    using T = app::DownloadsDelta;
    static constexpr std::string_view name = "DownloadsDelta";
    static constexpr auto fields = Fields{field("items", &T::items), field("removed", &T::removed)};
};
template <>
struct Record<app::CountdownPayload> {
    using T = app::CountdownPayload;
    static constexpr std::string_view name = "WhenDoneCountdown";
    static constexpr auto fields = Fields{field("action", &T::action), field("secondsLeft", &T::seconds_left),
                                          field("queueName", &T::queue_name)};
};
template <>
struct Record<app::ToastPayload> {
    using T = app::ToastPayload;
    static constexpr std::string_view name = "Toast";
    static constexpr auto fields = Fields{field("level", &T::level), field("message", &T::message)};
};
template <>
struct Record<app::ToolProgressPayload> {
    using T = app::ToolProgressPayload;
    static constexpr std::string_view name = "ToolProgress";
    static constexpr auto fields =
        Fields{field("tool", &T::tool), field("downloaded", &T::downloaded), field("total", &T::total)};
};
template <>
struct Record<app::UpdateInfo> {
    using T = app::UpdateInfo;
    static constexpr std::string_view name = "UpdateInfo";
    static constexpr auto fields =
        Fields{field("current", &T::current), field("version", &T::version), field("notes", &T::notes),
               field("changelog", &T::changelog), field("date", &T::date)};
};
template <>
struct Record<app::UpdateProgress> {
    using T = app::UpdateProgress;
    static constexpr std::string_view name = "UpdateProgress";
    static constexpr auto fields = Fields{field("downloaded", &T::downloaded), field("total", &T::total),
                                          field("installing", &T::installing)};
};
template <>
struct Record<app::MenuAction> {
    using T = app::MenuAction;
    static constexpr std::string_view name = "MenuAction";
    static constexpr auto fields = Fields{field("action", &T::action)};
};

}  // namespace jorv::common::json
