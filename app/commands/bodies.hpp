#pragma once
// The command bodies whose engine operations exist, bound to the dispatcher's index. Commands of later
// subsystems stay unbound and answer "Command {name} not found" after reading their arguments.
#include "app/commands/dispatch.hpp"

namespace jorv::app::shell {
class Platform;
}
namespace jorv::app::updater {
class Updater;
}

namespace jorv::app::commands {

// Downloads: listing, starting, pausing, deleting, opening, leftover part files, redownload, the ZIP
// preview.
void bind_download_bodies(Dispatcher& d);
// Queues and the when-done countdown.
void bind_queue_bodies(Dispatcher& d);
// Settings, the service lock and app_info: the engine's side of the system commands.
void bind_settings_bodies(Dispatcher& d);
// Adding: the direct add, pending offers, link lists, batch patterns, probes, changing and moving, and
// link-list files.
void bind_add_bodies(Dispatcher& d);
// The browser integration's status and its installation.
void bind_integration_bodies(Dispatcher& d);

// The player: opening it on a download, its addresses and its progress.
void bind_play_bodies(Dispatcher& d);
void bind_tool_bodies(Dispatcher& d);

inline void bind_engine_bodies(Dispatcher& d) {
    bind_download_bodies(d);
    bind_queue_bodies(d);
    bind_settings_bodies(d);
    bind_add_bodies(d);
    bind_integration_bodies(d);
    bind_play_bodies(d);
    bind_tool_bodies(d);
}

// What the window and system commands need of the running program's shell.
class ShellOps {
  public:
    virtual ~ShellOps() = default;
    // quit_app: the program goes on in the tray.
    virtual void hide_to_tray() = 0;
    virtual void release_main_window() = 0;
    // Closes a window as its own close button would (a File Info or Links window drops its offer or list).
    virtual void close_window(std::string label) = 0;
    // Plays one sound now: the file when it is a usable file, else the kind's built-in sound.
    virtual void play_sound_file(std::string kind, std::optional<std::string> file) = 0;
    // The clipboard's plain text ("" when none); waits for the main thread, within a time limit.
    virtual std::expected<std::string, std::string> read_clipboard_text() = 0;
    // set_ui_language: switches the shell's texts to the code's language, rebuilds the menus in it and tells
    // the engine the two-letter code in force.
    virtual void set_ui_language(std::string code) = 0;
};

// The commands that need the shell: windows, clipboard, sounds, quit_app, release_main_window,
// set_ui_language.
void bind_shell_bodies(Dispatcher& d, std::shared_ptr<ShellOps> shell);

// The window commands: the calling page's window and the desktop, through the platform (main thread).
void bind_window_bodies(Dispatcher& d, shell::Platform& platform, std::shared_ptr<ShellOps> shell);

// Runs a script in a window's page without waiting for it; false when there is no such window.
using Evaluate = std::function<bool(const std::string& label, const std::string& js)>;
// selftest_eval (through `evaluate`; none: no window has a page), selftest_report, selftest_plant_orphan,
// selftest_folder.
void bind_selftest_bodies(Dispatcher& d, Evaluate evaluate);

// check_for_update, pending_update, install_update, cancel_update.
void bind_update_bodies(Dispatcher& d, std::shared_ptr<updater::Updater> updater);

}  // namespace jorv::app::commands
