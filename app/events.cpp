#include "app/events.hpp"

#include "app/commands/records.hpp"
#include "common/json.hpp"
#include "core/relay/integration.hpp"
#include "core/views.hpp"

namespace jorv::app {
namespace {

struct DownloadsChangedPayload {
    const std::vector<core::DownloadInfo>* items;
    const std::vector<std::uint64_t>* removed;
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

}  // namespace
}  // namespace jorv::app

namespace jorv::common::json {
template <>
struct Record<app::CountdownPayload> {
    using T = app::CountdownPayload;
    static constexpr std::string_view name = "WhenDoneCountdown";
    static constexpr auto fields =
        std::tuple{field("action", &T::action), field("secondsLeft", &T::seconds_left),
                   field("queueName", &T::queue_name)};
};
template <>
struct Record<app::ToastPayload> {
    using T = app::ToastPayload;
    static constexpr std::string_view name = "Toast";
    static constexpr auto fields = std::tuple{field("level", &T::level), field("message", &T::message)};
};
template <>
struct Record<app::ToolProgressPayload> {
    using T = app::ToolProgressPayload;
    static constexpr std::string_view name = "ToolProgress";
    static constexpr auto fields =
        std::tuple{field("tool", &T::tool), field("downloaded", &T::downloaded), field("total", &T::total)};
};
}  // namespace jorv::common::json

namespace jorv::app {
namespace {

namespace json = common::json;

std::string downloads_changed(const core::CoreEvent::DownloadsChanged& e) {
    // Written straight from the event's lists: the page gets exactly what list_downloads would write.
    std::string out = "{\"items\":";
    out += json::write(e.items);
    out += ",\"removed\":";
    out += json::write(e.removed);
    out += '}';
    return out;
}

}  // namespace

std::optional<PageEvent> page_event(const core::CoreEvent& event, const core::Inner& inner,
                                    const std::function<bool()>& any_window_visible) {
    using E = core::CoreEvent;
    return std::visit(
        [&](const auto& e) -> std::optional<PageEvent> {
            using K = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<K, E::DownloadsChanged>) {
                return PageEvent{"downloads-changed", downloads_changed(e)};
            } else if constexpr (std::is_same_v<K, E::QueuesChanged>) {
                return PageEvent{"queues-changed", json::write(e.queues)};
            } else if constexpr (std::is_same_v<K, E::SettingsChanged>) {
                // Read now, as the page must see the settings as they are when the event is handled.
                return PageEvent{"settings-changed",
                                 json::write(commands::without_passwords(inner.settings()))};
            } else if constexpr (std::is_same_v<K, E::WhenDoneCountdown>) {
                return PageEvent{"when-done-countdown",
                                 json::write(CountdownPayload{e.action, e.seconds_left, e.queue_name})};
            } else if constexpr (std::is_same_v<K, E::Toast>) {
                return PageEvent{"toast", json::write(ToastPayload{e.level, e.message})};
            } else if constexpr (std::is_same_v<K, E::ServiceLockChanged>) {
                return PageEvent{"service-lock-changed", json::write(e.view)};
            } else if constexpr (std::is_same_v<K, E::ToolProgress>) {
                return PageEvent{"tool-progress",
                                 json::write(ToolProgressPayload{e.tool, e.downloaded, e.total})};
            } else if constexpr (std::is_same_v<K, E::IntegrationChanged>) {
                // The status reads every browser profile: made only when a window can show it.
                if (!any_window_visible || !any_window_visible()) return std::nullopt;
                return PageEvent{"integration-changed",
                                 json::write(core::integration::integration_status(inner))};
            } else {
                // Grabber runs come with the grabber; windows, sounds, notifications, the quit and the
                // keep-awake assertion are the shell's.
                return std::nullopt;
            }
        },
        event.kind);
}

}  // namespace jorv::app
