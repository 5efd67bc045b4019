#pragma once
// The GTK platform's two native menus: the application's menu bar as a GMenu with actions (exported on the
// session bus by GtkApplication for desktops that show application menus), and the tray icon through
// Ayatana AppIndicator, whose GtkMenu reaches the desktop over dbusmenu. Main thread only.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/platform.hpp"

typedef struct _GtkApplication GtkApplication;  // NOLINT(readability-identifier-naming)
typedef struct _GSimpleAction GSimpleAction;
typedef struct _GtkWidget GtkWidget;        // NOLINT(readability-identifier-naming)
typedef struct _AppIndicator AppIndicator;  // NOLINT(readability-identifier-naming)

namespace jorv::app::shell {

class GtkMenus {
  public:
    struct Hooks {
        // An item with an id was chosen.
        std::function<void(std::string)> action;
        // A standard entry was chosen ("copy", "minimize", ...): the platform acts on its active window.
        std::function<void(std::string)> standard;
    };

    GtkMenus(GtkApplication* app, Hooks hooks);
    GtkMenus(const GtkMenus&) = delete;
    GtkMenus& operator=(const GtkMenus&) = delete;
    ~GtkMenus();

    std::expected<void, std::string> set_app_menu(const std::vector<Submenu>& menus);
    std::expected<void, std::string> set_tray_menu(const std::vector<MenuEntry>& entries,
                                                   std::string_view tooltip);
    bool has_tray() const { return indicator_ != nullptr; }
    void set_tooltip(std::string_view text);
    void set_check(std::string_view id, bool checked);

  private:
    struct TrayCheck {
        std::string id;
        GtkWidget* item = nullptr;
        unsigned long handler = 0;
    };
    struct ItemGlue {
        GtkMenus* self;
        std::string id;
    };

    GSimpleAction* check_action(const std::string& id);

    GtkApplication* app_;
    Hooks hooks_;
    GSimpleAction* menu_action_ = nullptr;
    std::map<std::string, GSimpleAction*, std::less<>> checks_;  // app menu check items by id
    std::vector<std::string> accels_;                            // detailed action names with accels
    AppIndicator* indicator_ = nullptr;
    std::vector<TrayCheck> tray_checks_;
    std::vector<std::unique_ptr<ItemGlue>> glue_;  // for the tray items' handlers, kept with the menu
};

}  // namespace jorv::app::shell
