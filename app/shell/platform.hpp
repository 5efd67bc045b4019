#pragma once
// The desktop under the shell: windows with one web view each, the main loop, dialogs, clipboard,
// notifications, sounds, keep-awake and the opener. Two implementations: GTK 3 + WebKitGTK, and a
// headless one behind the HTTP test bridge. Everything above it (setup, the windows logic, the event
// pump, commands) is shared and reaches the desktop only through this interface.
//
// Threads: every Platform member runs on the main thread only, except post, post_after, quit and
// on_main_thread, which any thread may call. Shell members are called by the platform on the main
// thread. GTK objects never leave the main thread; the shared code marshals through post.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"

namespace jorv::app::shell {

// Logical pixels unless named otherwise.
struct Size {
    double width = 0;
    double height = 0;
};

struct Point {
    double x = 0;
    double y = 0;
};

struct Monitor {
    Point position;  // logical
    Size size;       // logical
    double scale = 1;
    bool primary = false;
};

// One window to create. It is created hidden; the shared code shows it when its page is ready.
struct WindowSpec {
    std::string label;  // "main", or kind-id ("progress-12")
    // The page inside the program's own pages: "index.html#/" or "index.html#/progress/12". The native
    // transport loads it as jorv-app://app/<page>.
    std::string page;
    std::string title;
    Size size;                      // inner size
    Size min_size;                  // inner size
    std::optional<Point> position;  // outer frame; none: the system places it
    // The window it belongs to: kept above it and closed with nothing of its own (none: a window of its own).
    std::optional<std::string> parent;
    bool maximized = false;
    // The main window draws its own title bar: no decorations, but it keeps its resize borders.
    bool decorated = true;
    std::string background;    // "#RRGGBB", for the window and the web view until the page paints
    std::optional<bool> dark;  // the window's appearance; none: follow the system
    // A window that opens on its own (a download ended) comes to the front without the keyboard: an Enter
    // meant for the window the user is typing in must not land in it. focus() then only raises it.
    bool takes_focus = true;
    // Script to run at document start, main frame only, before the page's own scripts (the bootstrap
    // that defines window.__JORV__). Native transport only; the bridge puts it in the index page.
    std::string bootstrap;
};

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct DialogRequest {
    enum class Kind { Folder, File, Files, Save };
    Kind kind = Kind::File;
    std::string title;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
};

// The chosen paths (one for Folder, File and Save), or none when the user cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;

// A request of a page to the program's own origin (jorv-app://app/... or the bridge's pages).
struct Request {
    std::string method;  // "GET", "POST"
    std::string path;    // "/index.html", "/assets/x.js", "/ipc/list_downloads" (no query)
    std::string query;   // after '?', undecoded; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;                                          // bytes
};

struct Response {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    std::string body;                                          // bytes
};

using Respond = std::function<void(Response)>;

// The answer to one call of a page: the JSON text of the result, or the failure.
using CallAnswer = std::expected<std::string, core::Failure>;
using Reply = std::function<void(CallAnswer)>;

// A failure as the page reads it: its text as a JSON string, or {"kind", "message"} for a failure of a kind
// something acts on.
std::string failure_body(const core::Failure& failure);

// The HTTP answer to a call, the same on every transport: 200 with the result, or 400 with the failure's
// body.
Response call_response(CallAnswer answer);

// One entry of a native menu (the application's menu bar or the tray icon's menu).
struct MenuEntry {
    enum class Kind { Item, Check, Separator, Standard };
    Kind kind = Kind::Item;
    // Item and Check: the id handed to Shell::on_menu_action. Standard: the desktop's own action, one of
    // "undo", "redo", "cut", "copy", "paste", "select-all", "minimize", "close-window".
    std::string id;
    std::string title;        // shown as given (already translated)
    std::string accelerator;  // GTK notation ("<Primary>n"); empty: none
    bool checked = false;
};

struct Submenu {
    std::string title;
    std::vector<MenuEntry> entries;
};

// What the platform reports to the shared code. Every member is called on the main thread.
class Shell {
  public:
    virtual ~Shell() = default;

    // Runs once on the main thread before the loop handles anything: setup. A failure is the shell's
    // to report; the loop runs on whatever it built.
    virtual void on_startup() = 0;
    // Another launch of the program handed its arguments (without the program path) and its working
    // folder to this one.
    virtual void on_second_instance(std::vector<std::string> args, std::string cwd) = 0;
    // The user or the window manager asks to close a window. True: let it close; false: the shell
    // handles it (hides it, for example).
    virtual bool on_close_requested(std::string_view label) = 0;
    // A window is gone, whoever destroyed it.
    virtual void on_destroyed(std::string_view label) = 0;
    // The system or the session asks the program to end (SIGTERM, logout, the last window gone).
    // True: let the loop end now; false: the shell ends it later through quit().
    virtual bool on_exit_requested() = 0;
    // The program was activated again (launcher, second plain launch with no arguments).
    virtual void on_reopen() = 0;

    // A file of the program's own pages, for a GET or HEAD of the program's origin ("/index.html",
    // "/assets/x.js"), asked for by the web view `label`.
    virtual Response page(std::string_view label, std::string_view path) = 0;
    // The sources (space-separated) beyond the program's origin that the window's page may play and
    // fetch from: the player's addresses for a player window, else none. Any thread.
    virtual std::string page_media_sources(std::string_view label) const {
        (void)label;
        return {};
    }
    // A request of the player's jorvplay scheme (`path` after its host, `range` the Range header);
    // `done` is called once, on the main thread.
    virtual void play_request(std::string method, std::string path, std::optional<std::string> range,
                              std::function<void(Response)> done) {
        (void)method, (void)path, (void)range;
        done(Response{404, "text/plain; charset=utf-8", {}, "not found"});
    }
    // A call of a window's page: a command of the program's index, by name, with its body (the JSON text
    // of the argument object, or the raw bytes of the command that takes bytes). `label` is the calling web
    // view's, never a value from the call. `reply` is called once, on the main thread; the transport makes
    // its own HTTP or script answer of it (call_response).
    virtual void call(std::string_view label, std::string name, std::string body, Reply reply) = 0;
    // A page event the page posted (name, payload JSON text); the label is the sending web view's.
    virtual void on_page_event(std::string_view label, std::string_view name, std::string payload) = 0;
    // A navigation away from the program's own pages was stopped; the shell decides whether the
    // address goes to the browser (http and https only).
    virtual void on_external_link(std::string_view label, std::string url) = 0;
    // An item of the menu bar or of the tray menu was chosen (its id; a check item has already flipped
    // its own mark).
    virtual void on_menu_action(std::string_view id) { (void)id; }
};

class Platform {
  public:
    virtual ~Platform() = default;

    // ---- main loop ---------------------------------------------------------------------------------
    // Calls shell.on_startup(), then runs the loop on the calling (main) thread until quit(); returns
    // the status given to quit. The GTK implementation first claims the single instance: a second
    // process hands its arguments to the first and returns 0 without calling on_startup.
    virtual int run(Shell& shell) = 0;
    // Ends run() with this status once the current callback returns. Any thread.
    virtual void quit(int status) = 0;
    // Runs fn on the main thread soon. Any thread; never runs fn inline.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the main thread after the delay. Any thread.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;

    // ---- windows -----------------------------------------------------------------------------------
    // Creates the window hidden, loading its page. Fails with the platform's error text.
    virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // Queries: none when the window does not exist or the platform cannot tell.
    virtual std::optional<bool> is_visible(std::string_view label) const = 0;
    virtual std::optional<bool> is_maximized(std::string_view label) const = 0;
    virtual std::optional<bool> is_minimized(std::string_view label) const = 0;
    virtual std::optional<bool> is_fullscreen(std::string_view label) const = 0;
    virtual std::optional<Size> inner_size(std::string_view label) const = 0;       // physical
    virtual std::optional<Point> outer_position(std::string_view label) const = 0;  // physical
    virtual std::optional<double> scale_factor(std::string_view label) const = 0;
    // Whether the window currently looks dark (its theme, or the system's).
    virtual std::optional<bool> is_dark(std::string_view label) const = 0;
    virtual std::vector<Monitor> monitors() const = 0;
    // The program's window that has, or last had, the keyboard; none when the desktop cannot tell.
    virtual std::optional<std::string> active_window() const { return std::nullopt; }
    // Requests: a missing window or a refusal is ignored.
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    // Raises the window and gives it the keyboard, or only raises it when it does not take focus.
    virtual void focus(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void minimize(std::string_view label) = 0;
    virtual void maximize(std::string_view label) = 0;
    virtual void toggle_maximize(std::string_view label) = 0;
    // Keeps the window above the others (the player's "Keep on top").
    virtual void set_keep_above(std::string_view label, bool on) = 0;
    // Centres the window on its monitor's work area (the player, once it knows the picture's size).
    virtual void center(std::string_view label) = 0;
    // Moves the window with the pointer, from the page's mouse-down on its own title bar.
    virtual void start_drag(std::string_view label) = 0;
    virtual void set_title(std::string_view label, std::string_view title) = 0;
    virtual void set_inner_size(std::string_view label, Size logical) = 0;
    virtual void set_position(std::string_view label, Point logical) = 0;
    virtual void set_background(std::string_view label, std::string_view colour,
                                std::optional<bool> dark) = 0;
    // Destroys the window; on_destroyed follows (possibly later, always on the main thread).
    virtual void destroy(std::string_view label) = 0;

    // ---- pages -------------------------------------------------------------------------------------
    // The page hook: delivers one program event to the window's page (the native transport runs
    // page_event_script(name, payload) in it; the bridge sends it on the window's event stream).
    virtual void send_event(std::string_view label, std::string_view name, std::string_view payload) = 0;
    // Runs a script in the window's page, not waiting for it. False when there is no such window.
    virtual bool evaluate_script(std::string_view label, std::string_view script) = 0;

    // ---- desktop -----------------------------------------------------------------------------------
    // A file or folder dialog, modal to the window when it exists. `done` is called once, on the main
    // thread.
    virtual void dialog(std::string_view label, DialogRequest request,
                        std::function<void(DialogAnswer)> done) = 0;
    // A message box (start-up failure); not waited for.
    virtual void message_box(std::string_view title, std::string_view text) = 0;
    // The clipboard's plain text; "" when it holds none. `done` is called once, on the main thread.
    virtual void read_clipboard(std::function<void(std::string)> done) = 0;
    virtual void write_clipboard(std::string_view text) = 0;
    // A desktop notification; failures are ignored.
    virtual void notify(std::string_view title, std::string_view body) = 0;
    // Plays one sound file (already chosen: the user's file or the sound theme's), not waiting for it.
    virtual void play_sound(std::string_view kind, std::string_view path) = 0;
    // Keeps the system from idle sleep while downloads run (reason shown by the system). False when the
    // system refused.
    virtual bool inhibit_sleep(std::string_view reason) = 0;
    virtual void uninhibit_sleep() = 0;
    // Hands an http or https address to the default browser (the shell has checked the scheme).
    virtual void open_url(std::string_view url) = 0;
    // A counter that moves whenever the clipboard changes hands or content, this program's own writes
    // included. None: there is no clipboard to watch.
    virtual std::optional<std::uint64_t> clipboard_change_count() { return std::nullopt; }

    // ---- menus and the tray icon -------------------------------------------------------------------
    // Sets (or replaces) the application's menu bar. Fails with the platform's error text.
    virtual std::expected<void, std::string> set_app_menu(const std::vector<Submenu>& menus) {
        (void)menus;
        return std::unexpected(std::string("this desktop has no menu bar"));
    }
    // Creates the tray icon with this tooltip and menu, or gives the icon in place this menu (the tooltip
    // then stays). Fails with the platform's error text.
    virtual std::expected<void, std::string> set_tray_menu(const std::vector<MenuEntry>& entries,
                                                           std::string_view tooltip) {
        (void)entries;
        (void)tooltip;
        return std::unexpected(std::string("this desktop has no tray"));
    }
    virtual bool has_tray() const { return false; }
    virtual void set_tray_tooltip(std::string_view text) { (void)text; }
    // Sets the mark of every check item with this id, in the menu bar and in the tray menu alike.
    virtual void set_menu_check(std::string_view id, bool checked) {
        (void)id;
        (void)checked;
    }
};

// The JavaScript the native page hook runs for one event. `payload` is JSON text.
std::string page_event_script(std::string_view name, std::string_view payload);

}  // namespace jorv::app::shell
