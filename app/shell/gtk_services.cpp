/*
 * Queues desktop notifications for a single worker thread and starts a player program for a sound
 * file. The first notify call creates the worker; later calls add to the queue under mutex_ and
 * wake it. A failed libnotify start does not end the worker: it goes on taking items and discards
 * them.
 */
#include "app/shell/gtk_services.hpp"

#include <glib.h>
#include <libnotify/notify.h>

#include "common/log.hpp"
#include "common/spawn.hpp"

namespace jorv::app::shell {

Notifier::~Notifier() {
    {
        // Set under the lock so that the worker cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A Notifier that was never used has no thread to join.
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
            // Leaves only on an empty queue, so items queued before the stop are still shown and
            // the destructor waits for them.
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

// Success means the player started, not that the sound was heard. When both fail, the error is
// that of the last one tried.
std::expected<void, std::string> play_sound_file(const std::string& path) {
    std::string last_error = "no sound player";
    for (const char* player : {"pw-play", "paplay"}) {
        auto started = common::spawn::start_detached({player, path});
        if (started) return {};
        last_error = std::string(player) + ": " + started.error();
    }
    return std::unexpected(last_error);
}

}  // namespace jorv::app::shell
