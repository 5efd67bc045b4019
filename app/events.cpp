#include "app/events.hpp"

#include "app/commands/records.hpp"
#include "app/i18n.hpp"
#include "app/page_events.hpp"
#include "common/json.hpp"
#include "core/manager/grabber_runs.hpp"
#include "core/relay/integration.hpp"
#include "core/views.hpp"

namespace jorv::app {
namespace {

namespace json = common::json;
namespace ev = page_events;

template <class E>
PageEvent named(std::string payload) {
    return PageEvent{std::string(E::name), std::move(payload)};
}

std::string downloads_changed(const core::CoreEvent::DownloadsChanged& e) {
    // Written straight from the event's lists, with DownloadsDelta's keys: the page gets exactly what
    // list_downloads would write.
    std::string out = "{\"items\":";
    out += json::write(e.items);
    out += ",\"removed\":";
    out += json::write(e.removed);
    out += '}';
    return out;
}

}  // namespace

std::string saving_text(const core::CoreEvent::SavingChanged& e) {
    if (e.lost && !e.failing)
        return i18n::tr("The data folder was removed; the download list is saved there again");
    if (e.lost)
        return i18n::fill(
            i18n::tr(
                "The data folder was removed, and the download list cannot be saved there again: {error}"),
            {{"error", e.error}});
    if (!e.failing) return i18n::tr("The download list is saved again");
    if (e.disk_full) return i18n::tr("Cannot save the download list: the disk is full");
    return i18n::fill(i18n::tr("Cannot save the download list: {error}"), {{"error", e.error}});
}

std::optional<PageEvent> page_event(const core::CoreEvent& event, const core::Inner& inner,
                                    const std::function<bool()>& any_window_visible) {
    using E = core::CoreEvent;
    return std::visit(
        [&](const auto& e) -> std::optional<PageEvent> {
            using K = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<K, E::DownloadsChanged>) {
                return named<ev::downloads_changed>(downloads_changed(e));
            } else if constexpr (std::is_same_v<K, E::QueuesChanged>) {
                return named<ev::queues_changed>(json::write(e.queues));
            } else if constexpr (std::is_same_v<K, E::SettingsChanged>) {
                // Read now, as the page must see the settings as they are when the event is handled.
                return named<ev::settings_changed>(
                    json::write(commands::without_passwords(inner.settings())));
            } else if constexpr (std::is_same_v<K, E::WhenDoneCountdown>) {
                return named<ev::when_done_countdown>(
                    json::write(CountdownPayload{e.action, e.seconds_left, e.queue_name}));
            } else if constexpr (std::is_same_v<K, E::Toast>) {
                return named<ev::toast>(json::write(ToastPayload{e.level, e.message}));
            } else if constexpr (std::is_same_v<K, E::SavingChanged>) {
                return named<ev::toast>(
                    json::write(ToastPayload{e.failing ? "error" : "info", saving_text(e)}));
            } else if constexpr (std::is_same_v<K, E::ServiceLockChanged>) {
                return named<ev::service_lock_changed>(json::write(e.view));
            } else if constexpr (std::is_same_v<K, E::ToolProgress>) {
                return named<ev::tool_progress>(
                    json::write(ToolProgressPayload{e.tool, e.downloaded, e.total}));
            } else if constexpr (std::is_same_v<K, E::IntegrationChanged>) {
                // The status reads every browser profile: made only when a window can show it.
                if (!any_window_visible || !any_window_visible()) return std::nullopt;
                return named<ev::integration_changed>(
                    json::write(core::integration::integration_status(inner)));
            } else if constexpr (std::is_same_v<K, E::GrabberChanged>) {
                // A notice of more files than a page holds carries the first page; the reader asks for
                // the rest.
                return named<ev::grabber_changed>(json::write(
                    inner.grabber_runs().changes(e.id, core::GrabberPage::capped(e.from, e.to - e.from))));
            } else {
                // Windows, sounds, notifications, the quit and the
                // keep-awake assertion are the shell's.
                return std::nullopt;
            }
        },
        event.kind);
}

}  // namespace jorv::app
