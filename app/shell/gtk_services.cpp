#include "app/shell/gtk_services.hpp"

#include <glib.h>
#include <libnotify/notify.h>

#include "common/log.hpp"

namespace jorv::app::shell {

Notifier::~Notifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Notifier::notify(std::string title, std::string body) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.emplace_back(std::move(title), std::move(body));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wake_.notify_one();
}

void Notifier::loop() {
    bool ready = notify_init("Jorv");
    if (!ready) common::log::get("shell").warn("notifications unavailable: libnotify could not start");
    for (;;) {
        std::pair<std::string, std::string> item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) break;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!ready) continue;
        NotifyNotification* n =
            notify_notification_new(item.first.c_str(), item.second.c_str(), "com.jorv.app");
        notify_notification_set_app_name(n, "Jorv");
        notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("com.jorv.app"));
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            common::log::get("shell").warn("notification not shown: {}",
                                           error ? error->message : "unknown error");
            if (error) g_error_free(error);
        }
        g_object_unref(n);
    }
    if (ready) notify_uninit();
}

std::expected<void, std::string> play_sound_file(const std::string& path) {
    std::string last_error = "no sound player";
    for (const char* player : {"pw-play", "paplay"}) {
        gchar* argv[] = {const_cast<gchar*>(player), const_cast<gchar*>(path.c_str()), nullptr};
        GPid pid = 0;
        GError* error = nullptr;
        auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
        if (g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
            // The child watch reaps the player on the default main context when it ends.
            g_child_watch_add(
                pid, +[](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
            return {};
        }
        last_error = std::string(player) + ": " + error->message;
        g_error_free(error);
    }
    return std::unexpected(last_error);
}

}  // namespace jorv::app::shell
