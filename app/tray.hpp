#pragma once
// The program's two native menus, the application menu bar and the tray icon's menu, built in the shell
// language of the moment, and the one dispatch their items lead to. The tray's tooltip tells whether
// downloads are running. The platform draws the menus; this module decides what is in them.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/platform.hpp"
#include "core/settings.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::app::tray {

// The menus with their titles translated into the language in force; the check marks from `settings`.
std::vector<shell::Submenu> app_menu(const core::Settings& settings);
std::vector<shell::MenuEntry> tray_menu(const core::Settings& settings);

// The tray's tooltip for the engine's state.
std::string tooltip(bool service_locked, std::size_t active);

class Tray {
  public:
    struct Ops {
        std::function<void()> show_main;
        std::function<void()> quit;
        std::function<void()> hide_to_tray;
        // Brings `menu-action` to the main window's page (held back until the page is ready).
        std::function<void(std::string payload)> to_main_page;
    };

    Tray(shell::Platform& platform, std::shared_ptr<core::Inner> inner, Ops ops);

    // Sets the menu bar and makes the tray icon. Fails only when the menu bar cannot be set; a tray icon
    // that cannot be made is a warning. Main thread.
    std::expected<void, std::string> install();
    // Sets both check marks from the settings and the tooltip from the engine's state. Any thread.
    void refresh();
    // Builds both menus again when the shell language differs from the one they were built in. Any thread.
    void rebuild_menus();
    // An item of either menu was chosen. Main thread.
    void handle_menu_action(std::string_view id);

  private:
    shell::Platform& platform_;
    std::shared_ptr<core::Inner> inner_;
    Ops ops_;
    std::atomic<bool> tray_present_{false};
    std::mutex tooltip_mutex_;
    std::optional<std::string> last_tooltip_;
    std::mutex language_mutex_;
    std::optional<std::string> menu_language_;
};

}  // namespace jorv::app::tray
