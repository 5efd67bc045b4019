/*
 * Builds the application's menu bar and the tray menu from the same kind of entries and sends what
 * the user picks to two hooks, one for standard entries and one for the rest. The bar works
 * through actions on the GtkApplication, with the entry's id as the target or, for check entries,
 * a stateful action for each id; the tray uses plain GTK items whose handlers carry the id in an
 * ItemGlue. Check actions are kept across rebuilds of the bar, while the list of tray checks is
 * replaced with each tray menu. set_check brings the marks of both in line. The indicator is made
 * by the first set_tray_menu that succeeds, and set_tooltip has no effect before that.
 */
#include "app/shell/gtk_menus.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>

namespace jorv::app::shell {
namespace {

constexpr const char* kTrayId = "jorv";
constexpr const char* kTrayIcon = "jorv-tray";
// The drawing uses fixed coordinates for this size, so a new size needs new coordinates too.
constexpr int kTraySize = 44;

// Action names allow letters, digits, '-' and '.': ids such as "options:browser" travel as the target of
// one action instead.
std::string action_name(std::string_view prefix, std::string_view id) {
    // "check-" with "options:browser" gives "check-options-browser". Check ids must therefore
    // still differ after the replacement, as "a:b" and "a-b" give the same name.
    std::string out(prefix);
    for (char c : id) out += (g_ascii_isalnum(c) || c == '-' || c == '.') ? c : '-';
    return out;
}

// The tray picture: a downward arrow into a tray, drawn in one colour so that hosts may tint it.
std::expected<std::filesystem::path, std::string> write_tray_picture() {
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "com.jorv.app";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    // The surface starts fully transparent, so only the strokes show. One that could not be made
    // takes the drawing calls without effect, and its error comes out when the PNG is written.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTraySize, kTraySize);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_set_line_width(cr, 4);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 22, 6);
    cairo_line_to(cr, 22, 28);
    cairo_move_to(cr, 12, 19);
    cairo_line_to(cr, 22, 29);
    cairo_line_to(cr, 32, 19);
    cairo_move_to(cr, 7, 30);
    cairo_line_to(cr, 7, 38);
    cairo_line_to(cr, 37, 38);
    cairo_line_to(cr, 37, 30);
    cairo_stroke(cr);
    cairo_destroy(cr);
    auto file = dir / (std::string(kTrayIcon) + ".png");
    cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        return std::unexpected(file.string() + ": " + cairo_status_to_string(status));
    // The folder is returned, not the file: the indicator is given this as its icon path and finds
    // the picture by its name, kTrayIcon, without the extension.
    return dir;
}

}  // namespace

GtkMenus::GtkMenus(GtkApplication* app, Hooks hooks) : app_(app), hooks_(std::move(hooks)) {
    // One action serves all plain entries: its string target is the id that reaches the hook. The
    // object's address goes along as user data because the handler, a plain function pointer, can
    // capture nothing.
    menu_action_ = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
    g_signal_connect(menu_action_, "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer self) {
                         static_cast<GtkMenus*>(self)->hooks_.action(g_variant_get_string(target, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(menu_action_));
    GSimpleAction* standard = g_simple_action_new("standard", G_VARIANT_TYPE_STRING);
    g_signal_connect(standard, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer self) {
                         static_cast<GtkMenus*>(self)->hooks_.standard(g_variant_get_string(target, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(standard));
    // The application's action map holds its own reference. menu_action_ keeps the one from its
    // creation, which the destructor gives back.
    g_object_unref(standard);
}

GtkMenus::~GtkMenus() {
    if (indicator_) g_object_unref(indicator_);
    for (auto& [id, action] : checks_) {
        g_signal_handlers_disconnect_by_data(action, this);
        g_object_unref(action);
    }
    g_signal_handlers_disconnect_by_data(menu_action_, this);
    g_object_unref(menu_action_);
}

// Returns the action already made for the id, or makes and registers one, so a rebuilt bar uses
// the same action again and set_check can find it by id.
GSimpleAction* GtkMenus::check_action(const std::string& id) {
    if (auto it = checks_.find(id); it != checks_.end()) return it->second;
    // The handler keeps a bare pointer to this glue, so it is allocated on its own and its address
    // holds while glue_ grows.
    auto* glue = glue_.emplace_back(std::make_unique<ItemGlue>(ItemGlue{this, id})).get();
    GSimpleAction* action = g_simple_action_new_stateful(action_name("check-", id).c_str(), nullptr,
                                                         g_variant_new_boolean(FALSE));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                         auto* g = static_cast<ItemGlue*>(data);
                         GVariant* state = g_action_get_state(G_ACTION(a));
                         // With a handler connected, GIO no longer flips a boolean state by
                         // itself, so it is done here, and before the hook runs, which thus finds
                         // the new mark in place.
                         g_simple_action_set_state(a, g_variant_new_boolean(!g_variant_get_boolean(state)));
                         g_variant_unref(state);
                         g->self->hooks_.action(g->id);
                     }),
                     glue);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    checks_.emplace(id, action);
    return action;
}

// The whole bar is built before anything is installed. An accelerator that does not parse returns
// early, with the former bar and its keys still in place, though check actions met before it may
// already have their new state.
std::expected<void, std::string> GtkMenus::set_app_menu(const std::vector<Submenu>& menus) {
    GMenu* bar = g_menu_new();
    std::vector<std::pair<std::string, std::string>> accels;
    for (const auto& sub : menus) {
        GMenu* menu = g_menu_new();
        GMenu* section = g_menu_new();
        // Separators become section borders, and an empty section is dropped: the entries A,
        // separator, separator, B give two sections and no blank one. Each call leaves a fresh
        // section behind, which is why one is still to be released after the last call.
        auto close_section = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
                g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const auto& e : sub.entries) {
            if (e.kind == MenuEntry::Kind::Separator) {
                close_section();
                continue;
            }
            GMenuItem* item = g_menu_item_new(e.title.c_str(), nullptr);
            std::string detailed;
            if (e.kind == MenuEntry::Kind::Check) {
                GSimpleAction* action = check_action(e.id);
                g_simple_action_set_state(action, g_variant_new_boolean(e.checked));
                detailed = "app." + action_name("check-", e.id);
                g_menu_item_set_detailed_action(item, detailed.c_str());
            } else {
                const char* name = e.kind == MenuEntry::Kind::Standard ? "app.standard" : "app.menu";
                GVariant* target = g_variant_new_string(e.id.c_str());
                g_menu_item_set_action_and_target_value(item, name, target);
                // The item has taken over the floating target by now, so it needs no release here.
                // The printed name includes the target, as in "app.menu::quit", or
                // "app.menu('options:browser')" for an id that is no valid action name; a key is
                // bound to that one entry and not to the shared action.
                gchar* printed = g_action_print_detailed_name(name, target);
                detailed = printed;
                g_free(printed);
            }
            if (!e.accelerator.empty()) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(e.accelerator.c_str(), &key, &mods);
                // GTK reports text it cannot parse as key 0. Everything built so far is still
                // owned here and has to be released.
                if (key == 0) {
                    g_object_unref(item);
                    g_object_unref(section);
                    g_object_unref(menu);
                    g_object_unref(bar);
                    return std::unexpected("not an accelerator: " + e.accelerator);
                }
                g_menu_item_set_attribute(item, "accel", "s", e.accelerator.c_str());
                accels.emplace_back(detailed, e.accelerator);
            }
            g_menu_append_item(section, item);
            g_object_unref(item);
        }
        close_section();
        g_object_unref(section);
        g_menu_append_submenu(bar, sub.title.c_str(), G_MENU_MODEL(menu));
        g_object_unref(menu);
    }
    // Keys belong to the application and outlive the bar, so those of the former one are taken off
    // first; an entry that is gone would otherwise still answer to its key. Clearing after the new
    // ones are set would wipe names found in both.
    for (const auto& name : accels_) {
        const char* none[] = {nullptr};
        gtk_application_set_accels_for_action(app_, name.c_str(), none);
    }
    accels_.clear();
    for (const auto& [name, accel] : accels) {
        const char* keys[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, name.c_str(), keys);
        accels_.push_back(name);
    }
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    g_object_unref(bar);
    return {};
}

std::expected<void, std::string> GtkMenus::set_tray_menu(const std::vector<MenuEntry>& entries,
                                                         std::string_view tooltip) {
    GtkWidget* menu = gtk_menu_new();
    std::vector<TrayCheck> checks;
    for (const auto& e : entries) {
        GtkWidget* item = nullptr;
        if (e.kind == MenuEntry::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            if (e.kind == MenuEntry::Kind::Check) {
                item = gtk_check_menu_item_new_with_label(e.title.c_str());
                // Set before the handler is connected, since setting a mark activates the item and
                // would reach the hook as a choice.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
            } else {
                item = gtk_menu_item_new_with_label(e.title.c_str());
            }
            auto* glue = glue_.emplace_back(std::make_unique<ItemGlue>(ItemGlue{this, e.id})).get();
            bool standard = e.kind == MenuEntry::Kind::Standard;
            gulong handler =
                standard ? g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                                auto* g = static_cast<ItemGlue*>(data);
                                                g->self->hooks_.standard(g->id);
                                            }),
                                            glue)
                         : g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                                auto* g = static_cast<ItemGlue*>(data);
                                                g->self->hooks_.action(g->id);
                                            }),
                                            glue);
            // The handler's number is kept so that set_check can silence exactly this connection.
            if (e.kind == MenuEntry::Kind::Check) checks.push_back(TrayCheck{e.id, item, handler});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    // dbusmenu exports only the items that are shown.
    gtk_widget_show_all(menu);
    // The picture and the indicator are made once; later calls change only the menu, and a new
    // tooltip then goes through set_tooltip.
    if (!indicator_) {
        auto dir = write_tray_picture();
        if (!dir) {
            // Nothing owns the new menu yet and its reference is floating; sinking it first makes
            // the unref that follows a proper release.
            g_object_ref_sink(menu);
            g_object_unref(menu);
            return std::unexpected(dir.error());
        }
        indicator_ = app_indicator_new_with_path(kTrayId, kTrayIcon,
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
        if (!indicator_) {
            g_object_ref_sink(menu);
            g_object_unref(menu);
            return std::unexpected(std::string("the status icon could not be made"));
        }
        app_indicator_set_title(indicator_, std::string(tooltip).c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // Replaced together with the menu, so that set_check works on the items now in use and not on
    // those of the menu before.
    tray_checks_ = std::move(checks);
    return {};
}

void GtkMenus::set_tooltip(std::string_view text) {
    if (indicator_) app_indicator_set_title(indicator_, std::string(text).c_str());
}

// An id may stand in the bar, in the tray or in both, and each place is updated; an unknown one
// changes nothing. Setting the action's state does not activate it, so only the tray items need
// their handler blocked.
void GtkMenus::set_check(std::string_view id, bool checked) {
    if (auto it = checks_.find(id); it != checks_.end())
        g_simple_action_set_state(it->second, g_variant_new_boolean(checked));
    for (auto& c : tray_checks_) {
        if (c.id != id) continue;
        // Setting the mark activates the item; that is no choice of the user's.
        g_signal_handler_block(c.item, c.handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(c.item), checked);
        g_signal_handler_unblock(c.item, c.handler);
    }
}

}  // namespace jorv::app::shell
