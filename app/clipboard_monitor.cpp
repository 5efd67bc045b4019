/*
 * Runs a polling thread that turns newly copied text into pending download offers. Each round
 * checks the change count, then the setting, the text and the service lock, and only a text that
 * passes them all goes through offer_for to the engine's pending list. The last count and last
 * text are locals of loop(), so mutex_ is needed just for stopping_ and for starting the thread.
 * stopping_ is never reset, so start() after stop() does nothing.
 */
#include "app/clipboard_monitor.hpp"

#include <algorithm>

#include "app/shell/main_thread.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/adds/adds.hpp"
#include "core/filename.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app::clipboard {
namespace {

auto& clipboard_log() {
    return common::log::get("clipboard");
}

// common::utf8::next moves pos past the character it reads, which is why the loop header has no
// step of its own.
bool has_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (common::text::is_white_space(common::utf8::next(text, pos))) return true;
    return false;
}

}  // namespace

std::optional<core::AddRequest> offer_for(std::string_view text,
                                          const std::vector<std::string>& capture_extensions) {
    auto trimmed = common::text::trim_white_space(text);
    // The cheap tests come first, so a long copied document is refused by its size before it is
    // scanned or parsed.
    if (trimmed.empty() || trimmed.size() > kLongestAddress || has_white_space(trimmed)) return std::nullopt;
    auto url = common::url::parse(trimmed);
    if (!url) return std::nullopt;
    auto scheme = url->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "ftp") return std::nullopt;
    core::AddRequest req;
    req.url = std::string(trimmed);
    req.start_now = true;
    // A known site is accepted whatever its path ends in; the extension test below is for the
    // other addresses.
    if (core::adds::kind_for(trimmed, std::nullopt, std::nullopt) == core::Kind::Site) {
        req.kind = core::Kind::Site;
        return req;
    }
    auto path = url->pathname();
    // For "/a/clip.mp4" the name passed on is "clip.mp4". Without a slash rfind gives npos, and
    // npos + 1 wraps to 0, so the whole path is taken.
    auto ext = core::util::ext_of(path.substr(path.rfind('/') + 1));
    if (ext.empty()) return std::nullopt;
    bool wanted =
        ext == "m3u8" || ext == "mpd" ||
        std::find(capture_extensions.begin(), capture_extensions.end(), ext) != capture_extensions.end();
    if (!wanted) return std::nullopt;
    return req;
}

Monitor::Monitor(shell::Platform& platform, std::shared_ptr<core::Inner> inner)
    : platform_(platform), inner_(std::move(inner)) {}

Monitor::~Monitor() {
    stop();
}

void Monitor::start() {
    std::lock_guard lock(mutex_);
    // Assigning over a running std::thread would terminate the program, so a second start is
    // ignored.
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { loop(); });
}

void Monitor::stop() {
    {
        // Set under the mutex, so the change cannot fall between sleep() testing the flag and
        // starting to wait, where the notification would be lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined with the mutex released, because the thread needs it to get out of sleep().
    if (thread_.joinable()) thread_.join();
}

// True after a full pause, false once stopping; the predicate keeps a spurious wake-up from ending
// the pause early.
bool Monitor::sleep() {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, kPollEvery, [&] { return stopping_; });
}

void Monitor::loop() {
    auto ask_count = [this] {
        return shell::ask_main(platform_, [this] { return platform_.clipboard_change_count(); });
    };
    // Folds two cases into one: no answer from the main thread, and an answer that there is no
    // clipboard count.
    auto read_count = [&] { return ask_count().value_or(std::nullopt); };
    // The main thread may still be busy starting the program.
    auto first = ask_count();
    while (!first) {
        if (!sleep()) return;
        first = ask_count();
    }
    if (!*first) {
        clipboard_log().warn("clipboard monitor unavailable: this desktop has no clipboard to watch");
        return;
    }
    std::uint64_t last_count = **first;
    // What is on the clipboard at start is never offered.
    std::string last_text = shell::read_clipboard_waiting(platform_).value_or(std::string());
    clipboard_log().debug("clipboard monitor watching from change {}", last_count);
    int failures = 0;
    while (sleep()) {
        auto count = read_count();
        if (!count || *count == last_count) continue;
        auto settings = inner_->settings();
        if (!settings.monitor_clipboard) {
            // So the first address copied once the setting is on is offered, even the same one again.
            last_count = *count;
            last_text.clear();
            failures = 0;
            continue;
        }
        auto text = shell::read_clipboard_waiting(platform_);
        if (!text || text->empty()) {
            // GTK answers no text alike for a clipboard without text and for a read cut short by the next
            // owner taking over, so both are asked again, up to the limit.
            if (++failures >= kReadAttempts) {
                // Until the tenth failure last_count stays behind, so the next round still sees a
                // moved count and reads again. At 700 ms a round, giving up comes at least 6.3 s
                // after the first failed read.
                last_count = *count;
                failures = 0;
            }
            continue;
        }
        last_count = *count;
        failures = 0;
        if (*text == last_text) continue;
        // Remembered before the lock is checked, so a text copied while the service is locked
        // counts as seen.
        last_text = std::move(*text);
        if (inner_->service_locked()) continue;
        auto request = offer_for(last_text, settings.capture_extensions);
        if (!request) continue;
        if (auto r = inner_->pending().offer(std::move(*request), core::PendingSource::Clipboard,
                                             std::nullopt, false);
            !r)
            clipboard_log().debug("clipboard url ignored: {}", r.error().text);
    }
}

}  // namespace jorv::app::clipboard
