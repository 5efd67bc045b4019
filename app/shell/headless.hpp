#pragma once
// The platform without a display: a main loop of its own and virtual windows, one per label. What a
// real desktop would show (windows opened, shown, closed; titles, sizes; notifications, sounds, addresses
// for the browser) is reported to a Reporter as JSON objects and never acted on. Pages reach it through
// the HTTP test bridge, which delivers each window's events to its page.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell/platform.hpp"

namespace jorv::app::shell {

// Where the headless platform sends what it would have shown, and the page events of each window.
class HeadlessSink {
  public:
    virtual ~HeadlessSink() = default;
    // One report as a JSON object text: {"type": "open", "label": …, "page": …} and so on.
    virtual void report(std::string json) = 0;
    virtual void page_event(std::string_view label, std::string_view name, std::string_view payload) = 0;
    // A script for a page (self-test); the bridge's pages cannot run it.
    virtual void page_script(std::string_view label, std::string_view script) = 0;
};

class HeadlessPlatform : public Platform {
  public:
    HeadlessPlatform() = default;
    void set_sink(std::shared_ptr<HeadlessSink> sink);

    int run(Shell& shell) override;
    void quit(int status) override;
    void post(std::function<void()> fn) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
    bool on_main_thread() const override;

    std::expected<void, std::string> create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::optional<bool> is_visible(std::string_view label) const override;
    std::optional<bool> is_maximized(std::string_view label) const override;
    std::optional<bool> is_minimized(std::string_view label) const override;
    std::optional<bool> is_fullscreen(std::string_view label) const override;
    std::optional<Size> inner_size(std::string_view label) const override;
    std::optional<Point> outer_position(std::string_view label) const override;
    std::optional<double> scale_factor(std::string_view label) const override;
    std::optional<bool> is_dark(std::string_view label) const override;
    std::vector<Monitor> monitors() const override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void focus(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void minimize(std::string_view label) override;
    void maximize(std::string_view label) override;
    void toggle_maximize(std::string_view label) override;
    void set_keep_above(std::string_view label, bool on) override;
    void center(std::string_view label) override;
    void start_drag(std::string_view label) override;
    void set_title(std::string_view label, std::string_view title) override;
    void set_inner_size(std::string_view label, Size logical) override;
    void set_position(std::string_view label, Point logical) override;
    void set_background(std::string_view label, std::string_view colour, std::optional<bool> dark) override;
    void destroy(std::string_view label) override;

    void send_event(std::string_view label, std::string_view name, std::string_view payload) override;
    bool evaluate_script(std::string_view label, std::string_view script) override;

    void dialog(std::string_view label, DialogRequest request,
                std::function<void(DialogAnswer)> done) override;
    void message_box(std::string_view title, std::string_view text) override;
    void read_clipboard(std::function<void(std::string)> done) override;
    void write_clipboard(std::string_view text) override;
    void notify(std::string_view title, std::string_view body) override;
    void play_sound(std::string_view kind, std::string_view path) override;
    bool inhibit_sleep(std::string_view reason) override;
    void uninhibit_sleep() override;
    void open_url(std::string_view url) override;
    // The virtual clipboard's counter: every write and every seed moves it.
    std::optional<std::uint64_t> clipboard_change_count() override;

    // The harness's seeds (any thread): the answer of the next dialog, the clipboard's text.
    void seed_dialog(DialogAnswer answer);
    void seed_clipboard(std::string text);
    // A snapshot of every open window as reports, for a harness that connects late (any thread).
    std::vector<std::string> snapshot() const;
    // The window a window was opened for (any thread).
    std::optional<std::string> parent_of(std::string_view label) const;

    // Moves a window as the user's drag would: where it is, not where the program asked for it.
    void user_move(std::string_view label, Point logical);

    // Asks the shell to end, as a session would (SIGTERM): posts on_exit_requested. Any thread.
    void request_exit();

  private:
    struct Window {
        WindowSpec spec;
        bool visible = false;
        bool maximized = false;
        bool minimized = false;
        Size size;  // inner, logical (scale 1)
        std::optional<Point> position;
        // Where the program last put it. As under GTK, a hidden window reports this place and is shown
        // there again, whatever the user moved it to meanwhile.
        std::optional<Point> asked;
    };
    struct Timer {
        std::chrono::steady_clock::time_point at;
        std::uint64_t seq;
        std::function<void()> fn;
    };
    Window* find(std::string_view label);
    const Window* find(std::string_view label) const;
    void report(std::string json);

    mutable std::mutex mutex_;  // the queues, the seeds and the windows (read by snapshot)
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<Timer> timers_;  // a heap on (at, seq)
    std::uint64_t timer_seq_ = 0;
    std::optional<int> quit_status_;
    std::thread::id main_thread_;
    Shell* shell_ = nullptr;

    std::map<std::string, Window, std::less<>> windows_;
    std::optional<DialogAnswer> next_dialog_;
    std::string clipboard_;
    std::uint64_t clipboard_changes_ = 0;
    bool inhibited_ = false;
    std::shared_ptr<HeadlessSink> sink_;
};

}  // namespace jorv::app::shell
