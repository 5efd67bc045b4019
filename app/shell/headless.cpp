/*
 * Runs a single-threaded task loop and keeps virtual windows, a clipboard and a dialog answer in
 * memory. Window calls change that state under mutex_, then send a JSON report to the sink once
 * the lock is released. Callbacks such as dialog answers and destroyed signals are posted, so they
 * run from the loop in run() and not inside the call that caused them. mutex_ is not recursive: a
 * method that holds it must not call another one that locks.
 */
#include "app/shell/headless.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace jorv::app::shell {
namespace {

using nlohmann::json;

// File names and titles may carry invalid UTF-8; a report never fails over it.
std::string dump(const json& j) {
    // An indent of -1 keeps the object on one line, which the bridge relies on: it sends each
    // report as a single data: line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The standard heap functions put the greatest element in front, so the order is reversed to bring
// the earliest timer there. With equal times the lower seq goes first: of two timers due at once
// with seq 3 and 4, 3 runs first.
bool later(const auto& a, const auto& b) {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
}

}  // namespace

// A new sink gets only what is reported from now on; windows already open are to be had from
// snapshot().
void HeadlessPlatform::set_sink(std::shared_ptr<HeadlessSink> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

// The sink is called without mutex_. The bridge's stream() takes its streams_mutex and then mutex_
// through snapshot(); reporting with mutex_ held would take the two in the opposite order and
// could deadlock. The copied pointer keeps the sink alive if set_sink replaces it meanwhile.
void HeadlessPlatform::report(std::string text) {
    std::shared_ptr<HeadlessSink> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink) sink->report(std::move(text));
}

int HeadlessPlatform::run(Shell& shell) {
    {
        std::lock_guard lock(mutex_);
        main_thread_ = std::this_thread::get_id();
        shell_ = &shell;
    }
    // Called without the lock, so the shell can already open windows and post tasks; those tasks
    // wait for the loop below.
    shell.on_startup();
    std::unique_lock lock(mutex_);
    for (;;) {
        // Looked at before the queue, so after quit() the running task finishes but no further one
        // starts.
        if (quit_status_) break;
        auto now = std::chrono::steady_clock::now();
        std::function<void()> fn;
        // Posted tasks go before timers: a timer that is due waits until the queue is empty.
        if (!queue_.empty()) {
            fn = std::move(queue_.front());
            queue_.pop_front();
        } else if (!timers_.empty() && timers_.front().at <= now) {
            // pop_heap moves the earliest timer to the back, where it can be taken out without
            // disturbing the rest of the heap.
            std::pop_heap(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return later(a, b); });
            fn = std::move(timers_.back().fn);
            timers_.pop_back();
        } else if (!timers_.empty()) {
            wake_.wait_until(lock, timers_.front().at);
            continue;
        } else {
            // Any wakeup, even a spurious one, only leads back to the top, where the quit status,
            // queue and timers are examined afresh.
            wake_.wait(lock);
            continue;
        }
        // The task may call any platform method, and those lock mutex_ themselves.
        lock.unlock();
        fn();
        fn = nullptr;  // captured state goes before the lock is taken again
        lock.lock();
    }
    int status = *quit_status_;
    // What is still queued is dropped with the loop; its captures are released off the lock.
    auto queue = std::move(queue_);
    auto timers = std::move(timers_);
    shell_ = nullptr;
    lock.unlock();
    return status;
}

// The first status wins: quit(1) followed by quit(0) makes run() return 1.
void HeadlessPlatform::quit(int status) {
    std::lock_guard lock(mutex_);
    if (!quit_status_) quit_status_ = status;
    wake_.notify_all();
}

// Tasks run in the order they were posted. Even a post from the main thread only queues, so fn
// does not run inside this call.
void HeadlessPlatform::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    wake_.notify_all();
}

// The due time is fixed here, not when the loop gets to it. A zero delay still goes through the
// loop, behind the tasks already queued.
void HeadlessPlatform::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    timers_.push_back(Timer{std::chrono::steady_clock::now() + delay, timer_seq_++, std::move(fn)});
    std::push_heap(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return later(a, b); });
    wake_.notify_all();
}

// Until run() has stored its thread the id is the default one, which matches no running thread, so
// the answer is false.
bool HeadlessPlatform::on_main_thread() const {
    std::lock_guard lock(mutex_);
    return main_thread_ == std::this_thread::get_id();
}

void HeadlessPlatform::request_exit() {
    // The task reads shell_ without the lock, because run() writes it on the same thread that runs
    // tasks. If the shell answers false, the loop goes on.
    post([this] {
        Shell* shell = shell_;
        if (shell && shell->on_exit_requested()) quit(0);
    });
}

// The caller must hold mutex_ and use the pointer only while it does, since destroy() may erase
// the entry afterwards.
HeadlessPlatform::Window* HeadlessPlatform::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

const HeadlessPlatform::Window* HeadlessPlatform::find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

// A label already in use fails and leaves the existing window as it was, with nothing reported.
std::expected<void, std::string> HeadlessPlatform::create_window(const WindowSpec& spec) {
    {
        std::lock_guard lock(mutex_);
        if (windows_.contains(spec.label))
            return std::unexpected("a window " + spec.label + " exists already");
        // The three flags are visible, maximized and minimized, so a window starts hidden until
        // show(). Both places start as the one the spec gives, if any.
        Window w{spec, false, false, false, spec.size, spec.position, spec.position};
        windows_.emplace(spec.label, std::move(w));
    }
    report(dump(json{{"type", "open"},
                     {"label", spec.label},
                     {"page", spec.page},
                     {"title", spec.title},
                     {"width", spec.size.width},
                     {"height", spec.size.height}}));
    return {};
}

bool HeadlessPlatform::has_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return find(label) != nullptr;
}

std::vector<std::string> HeadlessPlatform::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
}

// Title and size are the current ones, since set_title() and set_inner_size() store theirs in the
// window. The single lock makes the list one consistent moment.
std::vector<std::string> HeadlessPlatform::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) {
        out.push_back(dump(json{{"type", "open"},
                                {"label", label},
                                {"page", w.spec.page},
                                {"title", w.spec.title},
                                {"width", w.size.width},
                                {"height", w.size.height}}));
        if (w.visible) out.push_back(dump(json{{"type", "show"}, {"label", label}}));
    }
    return out;
}

// An unknown label and a window without a parent both give none.
std::optional<std::string> HeadlessPlatform::parent_of(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    return w ? w->spec.parent : std::nullopt;
}

std::optional<bool> HeadlessPlatform::is_visible(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) return std::nullopt;
    return w->visible;
}

std::optional<bool> HeadlessPlatform::is_maximized(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) return std::nullopt;
    return w->maximized;
}

std::optional<bool> HeadlessPlatform::is_minimized(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) return std::nullopt;
    return w->minimized;
}

// No fullscreen state is kept: every open window answers false.
std::optional<bool> HeadlessPlatform::is_fullscreen(std::string_view label) const {
    std::lock_guard lock(mutex_);
    if (!find(label)) return std::nullopt;
    return false;
}

std::optional<Size> HeadlessPlatform::inner_size(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) return std::nullopt;
    return w->size;
}

std::optional<Point> HeadlessPlatform::outer_position(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) return std::nullopt;
    // With the window asked to (10, 10) and dragged by user_move() to (50, 60), this gives (50,
    // 60) while it is visible and (10, 10) once hidden. A minimized window counts as still in
    // place. With no place ever given the result is (0, 0).
    return (w->visible || w->minimized ? w->position : w->asked).value_or(Point{0, 0});
}

std::optional<double> HeadlessPlatform::scale_factor(std::string_view label) const {
    // has_window() takes the lock itself, so it must not be held here.
    if (!has_window(label)) return std::nullopt;
    return 1.0;
}

std::optional<bool> HeadlessPlatform::is_dark(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) return std::nullopt;
    // A window without a choice of its own counts as light.
    return w->spec.dark.value_or(false);
}

std::vector<Monitor> HeadlessPlatform::monitors() const {
    // The screen of the desktop tests, so that sizes come out as they would under Xvfb.
    return {Monitor{{0, 0}, {1280, 800}, 1.0, true}};
}

void HeadlessPlatform::show(std::string_view label) {
    {
        std::lock_guard lock(mutex_);
        auto* w = find(label);
        if (!w) return;
        // Must come before the flags change, as it depends on the old ones. Only a hidden window
        // goes back to the asked place; one already visible or minimized stays where the user put
        // it.
        if (!w->visible && !w->minimized) w->position = w->asked;
        w->visible = true;
        w->minimized = false;
    }
    report(dump(json{{"type", "show"}, {"label", label}}));
}

// The dragged position stays stored, but outer_position() and the next show() go by the asked one,
// unless the window is also minimized.
void HeadlessPlatform::hide(std::string_view label) {
    {
        std::lock_guard lock(mutex_);
        auto* w = find(label);
        if (!w) return;
        w->visible = false;
    }
    report(dump(json{{"type", "hide"}, {"label", label}}));
}

void HeadlessPlatform::focus(std::string_view label) {
    bool keys = false;
    {
        std::lock_guard lock(mutex_);
        auto* w = find(label);
        if (!w) return;
        // Tells the harness whether the window would also get the keyboard. No focus state is
        // kept.
        keys = w->spec.takes_focus;
    }
    report(dump(json{{"type", "focus"}, {"label", label}, {"keyboard", keys}}));
}

void HeadlessPlatform::unminimize(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto* w = find(label)) w->minimized = false;
}

// Leaves visible alone, so a minimized window can still answer true to is_visible(). Nothing is
// reported.
void HeadlessPlatform::minimize(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto* w = find(label)) w->minimized = true;
}

void HeadlessPlatform::maximize(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto* w = find(label)) w->maximized = true;
}

void HeadlessPlatform::toggle_maximize(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto* w = find(label)) w->maximized = !w->maximized;
}

void HeadlessPlatform::set_keep_above(std::string_view label, bool on) {
    {
        std::lock_guard lock(mutex_);
        // The setting is not stored; the lookup only keeps reports to windows that are open.
        if (!find(label)) return;
    }
    report(dump(json{{"type", "keep_above"}, {"label", label}, {"on", on}}));
}

void HeadlessPlatform::center(std::string_view label) {
    {
        std::lock_guard lock(mutex_);
        if (!find(label)) return;
    }
    report(dump(json{{"type", "center"}, {"label", label}}));
}

void HeadlessPlatform::start_drag(std::string_view label) {
    {
        std::lock_guard lock(mutex_);
        if (!find(label)) return;
    }
    report(dump(json{{"type", "drag"}, {"label", label}}));
}

void HeadlessPlatform::set_title(std::string_view label, std::string_view title) {
    {
        std::lock_guard lock(mutex_);
        auto* w = find(label);
        if (!w) return;
        // Kept in the spec so that a later snapshot() carries the new title.
        w->spec.title = std::string(title);
    }
    report(dump(json{{"type", "title"}, {"label", label}, {"title", title}}));
}

void HeadlessPlatform::set_inner_size(std::string_view label, Size logical) {
    {
        std::lock_guard lock(mutex_);
        auto* w = find(label);
        if (!w) return;
        w->size = logical;
    }
    report(
        dump(json{{"type", "size"}, {"label", label}, {"width", logical.width}, {"height", logical.height}}));
}

void HeadlessPlatform::set_position(std::string_view label, Point logical) {
    std::lock_guard lock(mutex_);
    // Both places are set, so the window is here now and also returns here after being hidden.
    if (auto* w = find(label)) w->position = w->asked = logical;
}

void HeadlessPlatform::user_move(std::string_view label, Point logical) {
    std::lock_guard lock(mutex_);
    if (auto* w = find(label)) w->position = logical;
}

void HeadlessPlatform::set_background(std::string_view label, std::string_view colour,
                                      std::optional<bool> dark) {
    std::lock_guard lock(mutex_);
    if (auto* w = find(label)) {
        w->spec.background = std::string(colour);
        // Replaces the earlier choice even when none is given, after which is_dark() answers
        // false.
        w->spec.dark = dark;
    }
}

// The window is erased before anything is told, so has_window() is already false when on_destroyed
// runs. The task holds its own copy of the label, as the view may not outlive this call. An
// unknown label causes neither report nor signal.
void HeadlessPlatform::destroy(std::string_view label) {
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        windows_.erase(it);
    }
    report(dump(json{{"type", "close"}, {"label", label}}));
    // As a real window system does: the destroyed signal comes from the loop, after the call.
    post([this, l = std::string(label)] {
        if (shell_) shell_->on_destroyed(l);
    });
}

// An event for a window that is not open, or sent while no sink is set, is dropped.
void HeadlessPlatform::send_event(std::string_view label, std::string_view name, std::string_view payload) {
    std::shared_ptr<HeadlessSink> sink;
    {
        std::lock_guard lock(mutex_);
        if (!find(label)) return;
        sink = sink_;
    }
    if (sink) sink->page_event(label, name, payload);
}

// True means that the window is open, not that the script ran; it is also returned when there is
// no sink.
bool HeadlessPlatform::evaluate_script(std::string_view label, std::string_view script) {
    std::shared_ptr<HeadlessSink> sink;
    {
        std::lock_guard lock(mutex_);
        if (!find(label)) return false;
        sink = sink_;
    }
    if (sink) sink->page_script(label, script);
    return true;
}

void HeadlessPlatform::dialog(std::string_view label, DialogRequest request,
                              std::function<void(DialogAnswer)> done) {
    // Indexed by request.kind, so the order must follow that enum, and a new kind needs an entry
    // here.
    static constexpr const char* kinds[] = {"folder", "file", "files", "save"};
    DialogAnswer answer;
    {
        std::lock_guard lock(mutex_);
        // A seeded answer serves one dialog. The next one without a new seed gets a default
        // DialogAnswer.
        if (next_dialog_) answer = std::move(*next_dialog_);
        next_dialog_.reset();
    }
    report(dump(json{{"type", "dialog"},
                     {"label", label},
                     {"kind", kinds[static_cast<int>(request.kind)]},
                     {"title", request.title}}));
    post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

void HeadlessPlatform::message_box(std::string_view title, std::string_view text) {
    report(dump(json{{"type", "message"}, {"title", title}, {"text", text}}));
}

// The text is taken at the time of the call: a write made before done runs does not change what it
// receives.
void HeadlessPlatform::read_clipboard(std::function<void(std::string)> done) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = clipboard_;
    }
    post([done = std::move(done), text = std::move(text)]() mutable { done(std::move(text)); });
}

void HeadlessPlatform::write_clipboard(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        clipboard_ = std::string(text);
        // Counts writes, not differences: writing the same text twice adds two.
        ++clipboard_changes_;
    }
    report(dump(json{{"type", "clipboard"}, {"text", text}}));
}

void HeadlessPlatform::notify(std::string_view title, std::string_view body) {
    report(dump(json{{"type", "notification"}, {"title", title}, {"body", body}}));
}

void HeadlessPlatform::play_sound(std::string_view kind, std::string_view path) {
    report(dump(json{{"type", "sound"}, {"kind", kind}, {"path", path}}));
}

bool HeadlessPlatform::inhibit_sleep(std::string_view reason) {
    {
        std::lock_guard lock(mutex_);
        // A flag, not a count: a second request reports nothing, its reason is dropped, and one
        // uninhibit_sleep() ends both.
        if (inhibited_) return true;
        inhibited_ = true;
    }
    report(dump(json{{"type", "keep-awake"}, {"on", true}, {"reason", reason}}));
    return true;
}

void HeadlessPlatform::uninhibit_sleep() {
    {
        std::lock_guard lock(mutex_);
        if (!inhibited_) return;
        inhibited_ = false;
    }
    report(dump(json{{"type", "keep-awake"}, {"on", false}}));
}

void HeadlessPlatform::open_url(std::string_view url) {
    report(dump(json{{"type", "open_url"}, {"url", url}}));
}

// Replaces an earlier seed that no dialog has used yet.
void HeadlessPlatform::seed_dialog(DialogAnswer answer) {
    std::lock_guard lock(mutex_);
    next_dialog_ = std::move(answer);
}

// Unlike write_clipboard() this sends no report, since the text comes from the harness and not
// from the program.
void HeadlessPlatform::seed_clipboard(std::string text) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
    ++clipboard_changes_;
}

std::optional<std::uint64_t> HeadlessPlatform::clipboard_change_count() {
    std::lock_guard lock(mutex_);
    return clipboard_changes_;
}

}  // namespace jorv::app::shell
