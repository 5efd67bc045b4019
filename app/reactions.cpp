// What the shell does on the engine's events: windows to open, sounds, notifications, keep-awake, the tray,
// and the page events every window gets.
#include "app/desktop.hpp"
#include "app/events.hpp"
#include "app/i18n.hpp"
#include "app/login_item.hpp"
#include "app/tray.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app {
namespace {

auto& reactions_log() {
    return common::log::get("jorv");
}

// Text that does not parse as an address counts as not http, so a malformed one is turned down
// like a file: or mailto: one.
bool http_address(std::string_view text) {
    auto url = common::url::parse(text);
    return url && (url->scheme() == "http" || url->scheme() == "https");
}

}  // namespace

// A failure that core::failure_text knows is put into words piece by piece, with i18n::tr looking
// up each key it asks for; for the rest, failure.text itself serves as the translation key.
std::string failure_words(const core::Failure& failure) {
    auto said = core::failure_text(failure);
    return said ? said->in([](std::string_view key) { return i18n::tr(key); }) : i18n::tr(failure.text);
}

// A kind outside the three named ones falls through to the queue-stop sound, so a mistyped kind
// gives "service-logout" and no error. For example "failed" gives
// /usr/share/sounds/freedesktop/stereo/dialog-warning.oga. The path is only composed; whether the
// file exists is not looked up.
std::string theme_sound(std::string_view kind) {
    std::string_view name = "service-logout";
    if (kind == "complete")
        name = "complete";
    else if (kind == "failed")
        name = "dialog-warning";
    else if (kind == "queueStart")
        name = "service-login";
    return "/usr/share/sounds/freedesktop/stereo/" + std::string(name) + ".oga";
}

// The kind is taken by value and moved into the closure, which must not depend on the caller's
// string. windows_ is tested when the closure runs, not when it is posted, and the result of
// open_now is dropped on purpose.
void Desktop::open_later(std::string kind, std::uint64_t id) {
    platform_.post([this, kind = std::move(kind), id] {
        if (windows_) (void)windows_->open_now(kind, id);
    });
}

// The switch and the file are picked by the same chain of kinds, in which anything unknown counts
// as the queue stopping; a new kind has to be added to both chains and to theme_sound.
void Desktop::play_event_sound(std::string_view kind) {
    auto s = inner_->settings().sounds;
    if (!s.enabled) return;
    bool on = kind == "complete"     ? s.complete
              : kind == "failed"     ? s.failed
              : kind == "queueStart" ? s.queue_start
                                     : s.queue_stop;
    if (!on) return;
    std::string file = kind == "complete"     ? s.complete_file
                       : kind == "failed"     ? s.failed_file
                       : kind == "queueStart" ? s.queue_start_file
                                              : s.queue_stop_file;
    // A file setting of nothing but white space is passed on as none, the same as one never filled
    // in; " /a.oga " is passed as "/a.oga".
    auto trimmed = std::string(common::text::trim_white_space(file));
    play_sound_file(std::string(kind), trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
}

// The setting is read when the event arrives, so switching notifications off does not take back
// one that is already posted.
void Desktop::notify(std::string title, std::string body) {
    if (!inner_->settings().notifications) return;
    platform_.post(
        [this, title = std::move(title), body = std::move(body)] { platform_.notify(title, body); });
}

// The address can come with an engine event, so its scheme is checked before the desktop's opener
// sees it. The log gets the redacted form, not the address itself.
void Desktop::open_address(const std::string& url) {
    if (!http_address(url)) {
        reactions_log().warn("not opening {}: only http and https pages are opened",
                             common::url::redact_address(url));
        return;
    }
    platform_.post([this, url] { platform_.open_url(url); });
}

void Desktop::notify_saving(const core::CoreEvent& event) {
    // Told once each way: the store reports only the changes.
    if (const auto* saving = event.get<core::CoreEvent::SavingChanged>())
        notify("Jorv", saving_text(*saving));
}

// Moves the progress window of a batch on when the download that had it ends, fails or is removed.
// The batch picks the next member with the test below, under which a member without a record, or
// one in a status other than the three listed, does not count as running. When it names none, no
// window opens.
void Desktop::pass_progress_window(std::uint64_t id) {
    auto running = [this](std::uint64_t member) {
        auto rec = inner_->record(member);
        return rec && (rec->status == core::DownloadStatus::Connecting ||
                       rec->status == core::DownloadStatus::Downloading ||
                       rec->status == core::DownloadStatus::Processing);
    };
    if (auto next = start_batch_.pass_on(id, running)) open_later("progress", *next);
}

// The batch is asked last: a start that wants no progress window, or a setting that forbids it,
// ends the test before opens_window is called, so such a start is not put to the batch at all.
void Desktop::on_started(std::uint64_t id, bool show_progress, std::uint64_t batch) {
    if (show_progress && inner_->settings().show_progress_dialog && start_batch_.opens_window(id, batch))
        open_later("progress", id);
}

void Desktop::on_completed(std::uint64_t id, bool show_window) {
    // The label is "progress-" and the id, so download 7 has "progress-7". The finished window is
    // closed before the batch passes its place on to another member.
    windows_->close("progress-" + std::to_string(id));
    pass_progress_window(id);
    play_event_sound("complete");
    // The completion window takes the place of the notification, so the user is told once. Without
    // a window, the notification needs the record for the file name and is left out when the
    // record is gone.
    auto rec = inner_->record(id);
    if (show_window)
        open_later("complete", id);
    else if (rec)
        notify(i18n::tr("Download complete"), rec->file_name);
}

void Desktop::on_failed(std::uint64_t id, const core::Failure& error) {
    play_event_sound("failed");
    auto rec = inner_->record(id);
    // The download may have been removed or started again by the time the event is handled. Then
    // the sound has played, but no notification speaks of a failure that no longer holds, and the
    // batch's window stays where it is.
    if (!rec || rec->status != core::DownloadStatus::Failed) return;
    // Its window stays with the reason; the rest of its batch is still seen.
    pass_progress_window(id);
    notify(i18n::fill(i18n::tr("Download failed: {name}"), {{"name", rec->file_name}}), failure_words(error));
}

// Runs in three steps: the saving notice, the windows of removed downloads, then one branch by the
// event's type. The first two do not use the event up, so a DownloadsChanged still reaches the
// last branch and goes to the pages.
void Desktop::on_core_event(const core::CoreEvent& event) {
    using E = core::CoreEvent;
    notify_saving(event);
    if (const auto* changed = event.get<E::DownloadsChanged>()) {
        for (auto id : changed->removed) pass_progress_window(id);
    }
    // Branches that call this also tell the pages; the others act in the shell only. The
    // visibility test is handed over as a function, so it is worked out only if page_event asks
    // for it, and an event that yields no page event sends nothing.
    auto emit = [&] {
        if (auto page = page_event(event, *inner_, [this] { return windows_->any_visible(); }))
            windows_->emit_all(std::move(page->name), std::move(page->payload));
    };
    std::visit(
        [&](const auto& e) {
            using K = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<K, E::DownloadStarted>) {
                on_started(e.id, e.show_progress, e.batch);
            } else if constexpr (std::is_same_v<K, E::DownloadCompleted>) {
                on_completed(e.id, e.show_window);
            } else if constexpr (std::is_same_v<K, E::DownloadFailed>) {
                on_failed(e.id, e.error);
            } else if constexpr (std::is_same_v<K, E::ShowFileInfo>) {
                open_later("fileinfo", e.id);
            } else if constexpr (std::is_same_v<K, E::ShowLinks>) {
                open_later("links", e.id);
            } else if constexpr (std::is_same_v<K, E::PlayReady>) {
                open_later("playready", e.id);
            } else if constexpr (std::is_same_v<K, E::QueueStarted>) {
                play_event_sound("queueStart");
                reactions_log().info("queue started: {}", e.name);
            } else if constexpr (std::is_same_v<K, E::QueueFinished>) {
                play_event_sound("queueStop");
                notify(i18n::tr("Queue finished"), e.name);
            } else if constexpr (std::is_same_v<K, E::WhenDoneCountdown>) {
                // The main window comes up only in the early part of a countdown with an action:
                // at 35 seconds left it is shown, at 34 it is no longer called up. The pages get
                // the count either way.
                if (e.action && e.seconds_left > 34) windows_->show_main();
                emit();
            } else if constexpr (std::is_same_v<K, E::Quit>) {
                quit();
            } else if constexpr (std::is_same_v<K, E::ShowMain>) {
                windows_->show_main();
            } else if constexpr (std::is_same_v<K, E::OpenUrl>) {
                open_address(e.url);
            } else if constexpr (std::is_same_v<K, E::Toast>) {
                // An error is repeated as a notification only when the main window is not visible
                // to show the toast; the page event goes out in both cases.
                if (e.level == "error" && !windows_->main_visible()) notify("Jorv", e.message);
                emit();

            } else if constexpr (std::is_same_v<K, E::SettingsChanged>) {
                // An entry already in place, enabled or disabled, stays as it is.
                if (options_.transport == "native") login_item::apply();
                if (tray_) tray_->refresh();
                emit();
            } else if constexpr (std::is_same_v<K, E::ActiveChanged>) {
                if (tray_) tray_->refresh();
                bool keep = e.active && inner_->settings().keep_awake;
                // sleep_inhibited_ is read and written inside the posted closure, where the
                // platform calls are made too. It keeps the two calls paired: a second active
                // event takes no second hold, and an inactive one without a hold releases nothing.
                // If inhibit_sleep returns false, the next active event tries again.
                platform_.post([this, keep] {
                    if (keep && !sleep_inhibited_) {
                        sleep_inhibited_ = platform_.inhibit_sleep("Downloads in progress");
                    } else if (!keep && sleep_inhibited_) {
                        platform_.uninhibit_sleep();
                        sleep_inhibited_ = false;
                    }
                });
            } else if constexpr (std::is_same_v<K, E::ServiceLockChanged>) {
                emit();
                if (tray_) tray_->refresh();
                if (e.view.locked) windows_->show_main();
            } else {
                // The page events of the engine's lists, settings and progress.
                emit();
            }
        },
        event.kind);
}

}  // namespace jorv::app
