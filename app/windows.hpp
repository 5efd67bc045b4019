#pragma once
// The program's windows on top of the platform: the main window and one small window per download or
// offer, each created hidden and shown once its page has drawn (or after 3 s), hidden on close and
// destroyed 1.5 s later unless opened again; the main window's frame kept in the store; the events that
// wait for the main page. All state lives on the main thread; the WindowHost members may be called from
// any thread and go there.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/shell/platform.hpp"
#include "app/window_host.hpp"

namespace jorv::app {

struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool maximized = false;
};

std::string write_frame(const Frame& f);
// None when the text is not a frame (both the object and the array form are read; all five values are
// needed).
std::optional<Frame> read_frame(std::string_view text);

// (dark, "#RRGGBB") for a theme name; `system_dark` decides for "system" and unknown names.
std::pair<bool, std::string> theme_background(std::string_view theme, bool system_dark);

// The inner size of a new main window without a usable frame, from the primary monitor's logical size.
shell::Size default_main_size(std::optional<shell::Size> primary);

// Whether a saved position lies on one of the monitors well enough to be used.
bool frame_on_monitors(const Frame& f, const std::vector<shell::Monitor>& monitors);

struct Rect {
    shell::Point origin;
    shell::Size size;
};

// Where a small window of `size` opens, in logical pixels: centred on `over` (the window it came from, or
// the screen), moved along a diagonal past every window that already opened there, and kept on `screen`
// with room below it for its frame.
shell::Point place_window(shell::Size size, const Rect& over, const Rect& screen,
                          const std::vector<shell::Point>& taken);

// A label's kind and id: "progress-12" → ("progress", 12). The id is an optional '+' and decimal digits
// that fit in 64 bits.
std::optional<std::pair<std::string, std::uint64_t>> split_label(std::string_view label);

class Windows : public WindowHost {
  public:
    struct Hooks {
        // The `theme` setting now.
        std::function<std::string()> theme;
        // The store's key-value table.
        std::function<std::optional<std::string>(std::string_view)> load;
        std::function<void(std::string_view, std::string_view)> save;
        // Closing a visible File Info or Links window drops its offer or list.
        std::function<void(std::uint64_t)> cancel_offer;
        std::function<void(std::uint64_t)> cancel_links;
        // The playback of a download ends with its player window.
        std::function<void(std::uint64_t)> play_close;
        // The script that tells a page its label (web views only; empty for the bridge).
        std::function<std::string(const std::string& label)> bootstrap;
        // Window titles are English texts translated when shown.
        std::function<std::string(std::string_view)> translate;
        // The milliseconds since the program started, for the start-up log lines.
        std::function<long long()> since_start;
    };

    Windows(shell::Platform& platform, Hooks hooks);

    // ---- any thread ------------------------------------------------------------------------------
    std::expected<void, std::string> open(std::string_view kind, std::optional<std::uint64_t> id) override;
    void close(std::string_view label) override;
    void show_main() override;
    bool any_visible() override;
    // To every open window, to one window, and through the main window's held-back delivery.
    void emit_all(std::string name, std::string payload);
    void emit_to(std::string label, std::string name, std::string payload);
    void emit_to_main(std::string name, std::string payload);
    // Whether the main window exists and is visible (a failed query: not visible).
    bool main_visible();

    // ---- main thread -----------------------------------------------------------------------------
    std::expected<void, std::string> open_now(std::string_view kind, std::optional<std::uint64_t> id);
    void close_now(std::string_view label);
    void show_main_now();
    std::expected<void, std::string> create_main();
    // The self-test window on "index.html#/selftest?" and the whole of JORV_SELFTEST's value.
    std::expected<void, std::string> open_selftest_now(std::string_view value);
    void reveal(std::string_view label);
    bool take_pending_reveal(std::string_view label);
    void main_ready();
    void release_main();
    // Hides the main window to the tray and starts asking its page to let it go.
    void hide_main();
    void save_main_frame();
    std::optional<Frame> load_main_frame();
    // Reads the saved frame now for the main window's first creation, while the store is free.
    void prefetch_main_frame() { prefetched_frame_ = load_main_frame(); }
    // The page-ready listener: `label` is the sending window's, never the payload's.
    void on_page_ready(std::string_view label, std::string_view payload);
    // The window-event handler's two events; true from on_close_requested lets the window close.
    bool on_close_requested(std::string_view label, bool quitting);
    void on_destroyed(std::string_view label);
    // Reads and clears the keep-running flag (the shell destroyed the last window itself).
    bool take_keep_running() { return keep_running_.exchange(false); }
    std::uint64_t generation() const { return generation_.load(); }
    bool main_is_ready() const { return main_ready_.load(); }

    static constexpr std::size_t kHeldEvents = 32;
    static constexpr std::chrono::milliseconds kRevealAfter{3000};
    static constexpr std::chrono::milliseconds kDestroyAfter{1500};
    static constexpr std::chrono::milliseconds kReleaseAfter{500};
    static constexpr std::chrono::seconds kReleaseRequestEvery{300};

  private:
    void register_pending_reveal(const std::string& label);
    // The visible window a new small window belongs to: the one with the keyboard, else the main window.
    std::optional<std::string> opener(std::string_view label) const;
    std::optional<Rect> frame_of(std::string_view label) const;
    // The visible completion window opened after the completion window `label`, the newest of them.
    std::optional<std::string> newer_completion(std::string_view label) const;
    void place(shell::WindowSpec& spec);
    void destroy(std::string_view label);
    void grow_old_default_size();
    void release_request_loop(std::uint64_t generation);
    std::string tr(std::string_view text) const;

    shell::Platform& platform_;
    Hooks hooks_;
    std::map<std::string, std::uint64_t, std::less<>> pending_reveals_;
    std::uint64_t next_token_ = 1;
    std::deque<std::pair<std::string, std::string>> held_;
    std::optional<std::optional<Frame>> prefetched_frame_;
    std::set<std::string, std::less<>> closing_;
    // Where each small window was put when it opened: it may be hidden still, waiting for its page.
    std::map<std::string, shell::Point, std::less<>> placed_;
    // The completion windows in the order they opened.
    std::map<std::string, std::uint64_t, std::less<>> completions_;
    std::uint64_t completions_opened_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> main_ready_{false};
    std::atomic<bool> releasing_{false};
    std::atomic<bool> grown_{false};
    std::atomic<bool> keep_running_{false};
};

}  // namespace jorv::app
