// The desktop platform on GTK 3 and WebKitGTK 4.1. Every GTK and WebKit object is made, used and
// destroyed on the main thread; other threads reach it only through post/post_after/quit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <atomic>
#include <map>
#include <mutex>
#include <ranges>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/i18n.hpp"
#include "app/shell/default_app.hpp"
#include "app/shell/gtk_menus.hpp"
#include "app/shell/gtk_messages.hpp"
#include "app/shell/gtk_platform.hpp"
#include "app/shell/gtk_scheme.hpp"
#include "app/shell/gtk_services.hpp"
#include "app/shell/gtk_visual.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace jorv::app::shell {
namespace {

// How close to the edge of an undecorated window a press starts a resize.
constexpr double kResizeBorder = 6;

spdlog::logger& log() {
    return common::log::get("shell");
}

// A CSS string of `text`: quotes and backslashes escaped, control characters left out.
std::string css_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// WebKitGTK takes "system-ui" for a family of that name, which no desktop has: the pages' font list then
// falls through each missing name, a font lookup per name and size in every new web process (about a
// tenth of a second before the main window's first list). GTK's interface font is what "system-ui"
// means; the pages put it first.
WebKitUserStyleSheet* desktop_font_sheet() {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    std::string families;
    if (name) {
        PangoFontDescription* font = pango_font_description_from_string(name);
        // Pango's family may be a list: "Cantarell,Noto Color Emoji".
        if (const char* family = pango_font_description_get_family(font))
            for (auto part : std::views::split(std::string_view(family), ',')) {
                auto one = common::text::trim(std::string_view(part.begin(), part.end()));
                if (one.empty()) continue;
                if (!families.empty()) families += ", ";
                families += css_string(one);
            }
        pango_font_description_free(font);
        g_free(name);
    }
    if (families.empty()) return nullptr;
    std::string css = ":root{--desktop-font:" + families + "}";
    return webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
}

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool decorated = true;
    bool takes_focus = true;
    bool minimized = false;
    bool fullscreen = false;
    std::optional<bool> dark;
    // The last press inside the page, for a move started by the page's own title bar.
    guint press_button = 0;
    double press_x = 0, press_y = 0;
    guint32 press_time = 0;
    // A resize takes effect only at the next configure: centring right after it uses the asked size.
    std::optional<Size> asked_size;
};

class GtkPlatform;

// Glue data handed to C callbacks; owned by the platform, keyed by label.
struct WindowGlue {
    GtkPlatform* platform;
    std::string label;
};

class GtkPlatform final : public Platform {
  public:
    GtkPlatform(DesktopOptions options, bool gl_off) : options_(std::move(options)), gl_off_(gl_off) {
        main_thread_ = std::this_thread::get_id();
        app_ = gtk_application_new(options_.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<GtkPlatform*>(self)->started();
                         }),
                         this);
        g_signal_connect(app_, "command-line",
                         G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
                             return static_cast<GtkPlatform*>(self)->command_line(line);
                         }),
                         this);
        g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             auto* p = static_cast<GtkPlatform*>(self);
                             if (p->shell_ && p->started_) p->shell_->on_reopen();
                         }),
                         this);
    }

    ~GtkPlatform() override {
        for (auto& [label, w] : windows_)
            if (w.window) g_signal_handlers_disconnect_by_data(w.window, glue_[label].get());
        menus_.reset();
        if (started_) g_signal_handlers_disconnect_by_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), this);
        g_object_unref(app_);
    }

    // ---- main loop ---------------------------------------------------------------------------------
    int run(Shell& shell) override {
        shell_ = &shell;
        // The arguments travel as one JSON list: GTK's own option parsing would otherwise take switches
        // such as --name and --class (with their values) out of them before they reach the running program.
        std::vector<std::string> args{"jorv", nlohmann::json(options_.args).dump()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = g_application_run(G_APPLICATION(app_), static_cast<int>(args.size()), argv.data());
        if (!started_) return rc;  // a second instance: the first one took the arguments
        for (guint id : signal_sources_) g_source_remove(id);
        signal_sources_.clear();
        // Windows go before the loop's objects; their destroy handlers still report to the shell.
        for (const auto& label : window_labels()) destroy(label);
        return status_.load();
    }

    void quit(int status) override {
        status_.store(status);
        post([this] {
            if (held_) {
                held_ = false;
                g_application_release(G_APPLICATION(app_));
            }
            g_application_quit(G_APPLICATION(app_));
        });
    }

    void post(std::function<void()> fn) override {
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkPlatform::run_once, new std::function<void()>(std::move(fn)),
                        nullptr);
    }

    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
                           &GtkPlatform::run_once, new std::function<void()>(std::move(fn)), nullptr);
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    // ---- windows -----------------------------------------------------------------------------------
    std::expected<void, std::string> create_window(const WindowSpec& spec) override {
        if (windows_.contains(spec.label))
            return std::unexpected("a window " + spec.label + " exists already");
        ensure_context();
        auto glue = std::make_unique<WindowGlue>(WindowGlue{this, spec.label});
        WindowGlue* g = glue.get();

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (!spec.bootstrap.empty()) {
            WebKitUserScript* script =
                webkit_user_script_new(spec.bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        if (WebKitUserStyleSheet* fonts = desktop_font_sheet()) {
            webkit_user_content_manager_add_style_sheet(content, fonts);
            webkit_user_style_sheet_unref(fonts);
        }
        messages_.listen(content, spec.label);

        // The player starts its video with sound on its own: the user's Play was given in another window.
        WebKitWebsitePolicies* policies =
            plays_media(spec.label)
                ? webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr)
                : webkit_website_policies_new();
        // Views of one trust level share one web process (a page in a process of its own costs about 55 MiB);
        // each keeps its own content manager, which carries its label and its message handler.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "related-view", related_view(spec.label),
            "user-content-manager", content, "website-policies", policies, nullptr));
        g_object_unref(policies);
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Page messages (policy refusals among them) go to the console when the shell logs at debug level.
        webkit_settings_set_enable_write_console_messages_to_stdout(
            settings, common::log::level_for("shell") <= spdlog::level::debug);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

        GtkWidget* window = gtk_application_window_new(app_);
        fit_visual(window);
        // The pages draw their own menu bar; the application's one is for desktops that show it apart.
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
        gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(spec.size.width),
                                    static_cast<int>(spec.size.height));
        if (spec.min_size.width > 0 || spec.min_size.height > 0) {
            GdkGeometry geometry{};
            geometry.min_width = static_cast<int>(spec.min_size.width);
            geometry.min_height = static_cast<int>(spec.min_size.height);
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        if (spec.position)
            gtk_window_move(GTK_WINDOW(window), static_cast<int>(spec.position->x),
                            static_cast<int>(spec.position->y));
        if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
        if (const Window* parent = spec.parent ? find(*spec.parent) : nullptr)
            gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(parent->window));
        // The page draws its own title bar; the borders still resize (see on_press).
        gtk_window_set_decorated(GTK_WINDOW(window), spec.decorated);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.takes_focus);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));

        Window w;
        w.label = spec.label;
        w.window = window;
        w.view = view;
        w.decorated = spec.decorated;
        w.takes_focus = spec.takes_focus;
        w.dark = spec.dark;
        windows_.emplace(spec.label, w);
        glue_.emplace(spec.label, std::move(glue));
        if (!spec.background.empty()) set_background(spec.label, spec.background, spec.dark);

        g_signal_connect(window, "delete-event", G_CALLBACK(&GtkPlatform::on_delete), g);
        g_signal_connect(window, "destroy", G_CALLBACK(&GtkPlatform::on_destroy), g);
        g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkPlatform::on_state), g);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkPlatform::on_policy), g);
        g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                             return static_cast<GtkWidget*>(nullptr);
                         }),
                         nullptr);
        g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkPlatform::on_press), g);
        g_signal_connect(view, "motion-notify-event", G_CALLBACK(&GtkPlatform::on_motion), g);
        g_signal_connect(
            view, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                log().warn("web process of a window ended ({}); reloading",
                           reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
                webkit_web_view_reload(v);
            }),
            nullptr);

        std::string uri = std::string(kOrigin) + "/" + spec.page;
        webkit_web_view_load_uri(view, uri.c_str());
        return {};
    }

    bool has_window(std::string_view label) const override { return find(label) != nullptr; }

    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (const auto& [label, w] : windows_) out.push_back(label);
        return out;
    }

    std::optional<bool> is_visible(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return gtk_widget_get_visible(w->window) && !w->minimized;
    }
    std::optional<bool> is_maximized(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window)));
    }
    std::optional<bool> is_minimized(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return w->minimized;
    }
    std::optional<bool> is_fullscreen(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return w->fullscreen;
    }
    std::optional<Size> inner_size(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        double scale = gtk_widget_get_scale_factor(w->window);
        return Size{width * scale, height * scale};
    }
    std::optional<Point> outer_position(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        double scale = gtk_widget_get_scale_factor(w->window);
        return Point{x * scale, y * scale};
    }
    std::optional<double> scale_factor(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return static_cast<double>(gtk_widget_get_scale_factor(w->window));
    }
    std::optional<bool> is_dark(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        if (w->dark) return *w->dark;
        return system_dark();
    }
    std::vector<Monitor> monitors() const override {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle r{};
            gdk_monitor_get_geometry(m, &r);
            out.push_back(Monitor{Point{double(r.x), double(r.y)}, Size{double(r.width), double(r.height)},
                                  double(gdk_monitor_get_scale_factor(m)), bool(gdk_monitor_is_primary(m))});
        }
        return out;
    }

    std::optional<std::string> active_window() const override {
        GtkWindow* active = gtk_application_get_active_window(app_);
        for (const auto& [label, w] : windows_)
            if (GTK_WINDOW(w.window) == active) return label;
        return std::nullopt;
    }

    void show(std::string_view label) override {
        if (auto* w = find(label)) gtk_widget_show(w->window);
    }
    void hide(std::string_view label) override {
        if (auto* w = find(label)) gtk_widget_hide(w->window);
    }
    void focus(std::string_view label) override {
        if (auto* w = find(label)) {
            // Presenting activates the window (without a window manager GDK sets the X focus itself).
            if (!w->takes_focus) {
                if (GdkWindow* gdk = gtk_widget_get_window(w->window)) gdk_window_raise(gdk);
                return;
            }
            gtk_window_present(GTK_WINDOW(w->window));
            gtk_widget_grab_focus(GTK_WIDGET(w->view));
        }
    }
    void unminimize(std::string_view label) override {
        if (auto* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
    }
    void minimize(std::string_view label) override {
        if (auto* w = find(label)) gtk_window_iconify(GTK_WINDOW(w->window));
    }
    void maximize(std::string_view label) override {
        if (auto* w = find(label)) gtk_window_maximize(GTK_WINDOW(w->window));
    }
    void toggle_maximize(std::string_view label) override {
        if (auto* w = find(label)) {
            if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
                gtk_window_unmaximize(GTK_WINDOW(w->window));
            else
                gtk_window_maximize(GTK_WINDOW(w->window));
        }
    }
    void set_keep_above(std::string_view label, bool on) override {
        if (auto* w = find(label)) gtk_window_set_keep_above(GTK_WINDOW(w->window), on ? TRUE : FALSE);
    }
    void center(std::string_view label) override {
        auto* w = find(label);
        if (!w) return;
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        GdkDisplay* display = gtk_widget_get_display(w->window);
        GdkMonitor* monitor =
            gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
        if (!monitor) return;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        if (w->asked_size) {
            width = int(w->asked_size->width);
            height = int(w->asked_size->height);
            w->asked_size.reset();
        }
        gtk_window_move(GTK_WINDOW(w->window), area.x + std::max(0, (area.width - width) / 2),
                        area.y + std::max(0, (area.height - height) / 2));
    }
    void start_drag(std::string_view label) override {
        auto* w = find(label);
        if (!w || !w->press_button) return;
        gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<int>(w->press_button),
                                   static_cast<int>(w->press_x), static_cast<int>(w->press_y), w->press_time);
    }
    void set_title(std::string_view label, std::string_view title) override {
        if (auto* w = find(label)) gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
    }
    void set_inner_size(std::string_view label, Size logical) override {
        if (auto* w = find(label)) {
            w->asked_size =
                Size{double(std::max(1, int(logical.width))), double(std::max(1, int(logical.height)))};
            gtk_window_resize(GTK_WINDOW(w->window), int(w->asked_size->width), int(w->asked_size->height));
        }
    }
    void set_position(std::string_view label, Point logical) override {
        if (auto* w = find(label)) gtk_window_move(GTK_WINDOW(w->window), int(logical.x), int(logical.y));
    }
    void set_background(std::string_view label, std::string_view colour, std::optional<bool> dark) override {
        auto* w = find(label);
        if (!w) return;
        w->dark = dark;
        GdkRGBA rgba{};
        if (gdk_rgba_parse(&rgba, std::string(colour).c_str())) {
            rgba.alpha = 1;
            webkit_web_view_set_background_color(w->view, &rgba);
            paint_window(*w, std::string(colour));
        }
    }
    void destroy(std::string_view label) override {
        if (auto* w = find(label)) gtk_widget_destroy(w->window);
    }

    // The window under the web view shows where the view does not reach, such as the row or two that a
    // window manager adds when it rounds a fitted height: it takes the page's colour, not the toolkit's.
    static void paint_window(Window& w, const std::string& colour) {
        auto* css = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(w.window), "jorv-background"));
        if (!css) {
            css = gtk_css_provider_new();
            gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_set_data_full(G_OBJECT(w.window), "jorv-background", css, g_object_unref);
        }
        std::string rule = "window { background-color: " + colour + "; background-image: none; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    }

    // ---- pages -------------------------------------------------------------------------------------
    // The payload goes as a string argument of one fixed function that parses it as JSON: a script with the
    // payload as its literal made the web process compile a new program of every event, which with a
    // hundred downloads running cost more than the page's own work on them.
    void send_event(std::string_view label, std::string_view name, std::string_view payload) override {
        auto* w = find(label);
        if (!w) return;
        if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr) ||
            !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
            evaluate_script(label, page_event_script(name, payload));
            return;
        }
        static constexpr std::string_view body =
            "if (window.__jorvEvent) window.__jorvEvent(n, JSON.parse(p));";
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "n",
                              g_variant_new_take_string(g_strndup(name.data(), name.size())));
        g_variant_builder_add(&args, "{sv}", "p",
                              g_variant_new_take_string(g_strndup(payload.data(), payload.size())));
        webkit_web_view_call_async_javascript_function(w->view, body.data(), static_cast<gssize>(body.size()),
                                                       g_variant_builder_end(&args), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    }
    bool evaluate_script(std::string_view label, std::string_view script) override {
        auto* w = find(label);
        if (!w) return false;
        webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return true;
    }

    // ---- desktop -----------------------------------------------------------------------------------
    void dialog(std::string_view label, DialogRequest request,
                std::function<void(DialogAnswer)> done) override {
        auto* w = find(label);
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
        if (request.kind == DialogRequest::Kind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        if (request.kind == DialogRequest::Kind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
        GList* windows = gtk_window_list_toplevels();
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            request.title.c_str(), w ? GTK_WINDOW(w->window) : nullptr, action, nullptr, nullptr);
        // GTK's own dialog, shown where no portal answers, is made with the chooser.
        fit_new_visuals(windows);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), w != nullptr);
        gtk_file_chooser_set_select_multiple(fc, request.kind == DialogRequest::Kind::Files);
        if (request.kind == DialogRequest::Kind::Save)
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (request.default_path && !request.default_path->empty()) {
            std::string path = *request.default_path;
            if (request.kind == DialogRequest::Kind::Save && !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
                gchar* dir = g_path_get_dirname(path.c_str());
                gchar* base = g_path_get_basename(path.c_str());
                if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
                gtk_file_chooser_set_current_name(fc, base);
                g_free(dir);
                g_free(base);
            } else if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(fc, path.c_str());
            } else {
                gtk_file_chooser_set_filename(fc, path.c_str());
            }
        }
        for (const auto& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
        auto* cb = new std::function<void(DialogAnswer)>(std::move(done));
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                             std::unique_ptr<std::function<void(DialogAnswer)>> fn(
                                 static_cast<std::function<void(DialogAnswer)>*>(data));
                             DialogAnswer answer;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 answer.emplace();
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 for (GSList* f = files; f; f = f->next) {
                                     answer->emplace_back(static_cast<char*>(f->data));
                                     g_free(f->data);
                                 }
                                 g_slist_free(files);
                             }
                             g_object_unref(d);
                             (*fn)(std::move(answer));
                         }),
                         cb);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    void message_box(std::string_view title, std::string_view text) override {
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_CLOSE, "%s", std::string(title).c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", std::string(text).c_str());
        gtk_window_set_title(GTK_WINDOW(box), "Jorv");
        fit_visual(box);
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(box);
    }

    void read_clipboard(std::function<void(std::string)> done) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_request_text(
            clipboard,
            +[](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<std::function<void(std::string)>> fn(
                    static_cast<std::function<void(std::string)>*>(data));
                (*fn)(text ? std::string(text) : std::string());
            },
            new std::function<void(std::string)>(std::move(done)));
    }

    void write_clipboard(std::string_view text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    }

    void notify(std::string_view title, std::string_view body) override {
        notifier_.notify(std::string(title), std::string(body));
    }

    void play_sound(std::string_view kind, std::string_view path) override {
        if (auto r = play_sound_file(std::string(path)); !r)
            log().warn("cannot play the {} sound: {}", kind, r.error());
    }

    bool inhibit_sleep(std::string_view reason) override {
        if (inhibit_cookie_) return true;
        GtkWindow* window = nullptr;
        if (auto* w = find("main")) window = GTK_WINDOW(w->window);
        inhibit_cookie_ = gtk_application_inhibit(
            app_, window, static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_SUSPEND),
            std::string(reason).c_str());
        return inhibit_cookie_ != 0;
    }

    void uninhibit_sleep() override {
        if (inhibit_cookie_) gtk_application_uninhibit(app_, inhibit_cookie_);
        inhibit_cookie_ = 0;
    }

    void open_url(std::string_view url) override {
        // The launch is waited for: off the window's loop.
        std::thread([url = std::string(url)] {
            if (auto r = open_with_default(url); !r) log().warn("cannot open the address: {}", r.error());
        }).detach();
    }

    std::optional<std::uint64_t> clipboard_change_count() override { return clipboard_changes_; }

    // ---- menus and the tray icon -------------------------------------------------------------------
    std::expected<void, std::string> set_app_menu(const std::vector<Submenu>& menus) override {
        return gtk_menus().set_app_menu(menus);
    }
    std::expected<void, std::string> set_tray_menu(const std::vector<MenuEntry>& entries,
                                                   std::string_view tooltip) override {
        return gtk_menus().set_tray_menu(entries, tooltip);
    }
    bool has_tray() const override { return menus_ && menus_->has_tray(); }
    void set_tray_tooltip(std::string_view text) override {
        if (menus_) menus_->set_tooltip(text);
    }
    void set_menu_check(std::string_view id, bool checked) override {
        if (menus_) menus_->set_check(id, checked);
    }

    GtkApplication* application() const { return app_; }

  private:
    // Every window this program makes. GDK 3 takes its visuals from the root window's GDK_VISUALS, which any
    // GTK 3 program with GL writes (this one's web process among them), before it looks whether GL is off:
    // the windows then get a visual chosen for another program's GL, and File Info and the progress window
    // were seen black on such displays. Without GL the screen's default is the visual a display without the
    // property gives them; with GL the choice stays GDK's.
    void fit_visual(GtkWidget* window) const {
        if (gl_off_) take_default_visual(window);
    }
    // The windows GTK made since the list `before` was taken; takes the list.
    void fit_new_visuals(GList* before) const {
        GList* now = gtk_window_list_toplevels();
        for (GList* w = now; w; w = w->next)
            if (!g_list_find(before, w->data)) fit_visual(GTK_WIDGET(w->data));
        g_list_free(now);
        g_list_free(before);
    }

    GtkMenus& gtk_menus() {
        if (!menus_)
            menus_ = std::make_unique<GtkMenus>(
                app_, GtkMenus::Hooks{[this](std::string id) {
                                          if (shell_ && started_) shell_->on_menu_action(id);
                                      },
                                      [this](std::string name) { standard_action(name); }});
        return *menus_;
    }

    // The desktop's own menu entries act on the window that has the focus.
    void standard_action(std::string_view name) {
        GtkWindow* active = gtk_application_get_active_window(app_);
        Window* w = nullptr;
        for (auto& [label, win] : windows_)
            if (GTK_WINDOW(win.window) == active) w = &win;
        if (!w) return;
        if (name == "minimize") return gtk_window_iconify(GTK_WINDOW(w->window));
        // Closing goes the way of the window's own close button.
        if (name == "close-window") return gtk_window_close(GTK_WINDOW(w->window));
        static const std::map<std::string_view, const char*> commands{
            {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
            {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
            {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
        if (auto it = commands.find(name); it != commands.end())
            webkit_web_view_execute_editing_command(w->view, it->second);
    }

    static gboolean run_once(gpointer data) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
        try {
            (*fn)();
        } catch (const std::exception& e) {
            log().error("main-thread task failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
    }

    // The player plays what outside servers send through the web process's media decoders: its windows get
    // a process apart, so that a decoder's crash does not take the program's other windows with it.
    static bool plays_media(std::string_view label) { return label.starts_with("player-"); }

    // A live view of the same trust level as the window `label`, or none when it is the first.
    WebKitWebView* related_view(std::string_view label) const {
        for (const auto& [other, w] : windows_)
            if (w.view && plays_media(other) == plays_media(label)) return w.view;
        return nullptr;
    }

    Window* find(std::string_view label) {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : &it->second;
    }
    const Window* find(std::string_view label) const {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : &it->second;
    }

    static bool system_dark() {
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return false;
        gboolean prefer = FALSE;
        gchar* theme = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &theme,
                     nullptr);
        bool dark = prefer || (theme && g_str_has_suffix(theme, "-dark")) ||
                    (theme && g_str_has_suffix(theme, ":dark"));
        g_free(theme);
        return dark;
    }

    void started() {
        started_ = true;
        // The program lives on without windows (in the tray); only quit() ends the loop.
        g_application_hold(G_APPLICATION(app_));
        held_ = true;
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
            signal_sources_.push_back(g_unix_signal_add(
                sig,
                +[](gpointer self) -> gboolean {
                    static_cast<GtkPlatform*>(self)->exit_requested();
                    return G_SOURCE_CONTINUE;
                },
                this));
        g_signal_connect(app_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                             static_cast<GtkPlatform*>(self)->exit_requested();
                         }),
                         this);
        // Every new owner of the clipboard moves the counter the clipboard monitor watches.
        g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
                         G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer self) {
                             ++static_cast<GtkPlatform*>(self)->clipboard_changes_;
                         }),
                         this);
        shell_->on_startup();
    }

    void exit_requested() {
        if (shell_ && shell_->on_exit_requested()) quit(status_.load());
    }

    int command_line(GApplicationCommandLine* line) {
        // The first process's own arguments were read by main before the loop started.
        if (!g_application_command_line_get_is_remote(line)) return 0;
        gchar** argv = g_application_command_line_get_arguments(line, nullptr);
        std::vector<std::string> args;
        if (argv && argv[0] && argv[1]) {
            auto list = nlohmann::json::parse(argv[1], nullptr, false);
            if (list.is_array())
                for (const auto& a : list)
                    if (a.is_string()) args.push_back(a.get<std::string>());
        }
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(line);
        if (shell_ && started_) shell_->on_second_instance(std::move(args), cwd ? cwd : "");
        return 0;
    }

    void ensure_context() {
        if (context_) return;
        context_ = webkit_web_context_new();
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // Left alone, WebKit takes the pages' languages from the process locale and ignores LANGUAGE, so a
        // page set to "system" would choose otherwise than the menus.
        auto languages = i18n::web_languages(i18n::system_languages());
        std::vector<const gchar*> tags;
        for (const auto& tag : languages) tags.push_back(tag.c_str());
        tags.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context_, tags.data());
        scheme_.register_on(context_);
    }

    PageHost page_host() {
        return PageHost{*this, shell_, [this](WebKitWebView* view) { return label_of(view); },
                        [this](std::string_view label) -> WebKitWebView* {
                            auto* w = find(label);
                            return w ? w->view : nullptr;
                        }};
    }

    std::optional<std::string> label_of(WebKitWebView* view) const {
        for (const auto& [label, w] : windows_)
            if (w.view == view) return label;
        return std::nullopt;
    }

    // ---- window and view signals --------------------------------------------------------------------
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* g = static_cast<WindowGlue*>(data);
        bool let_close = g->platform->shell_ ? g->platform->shell_->on_close_requested(g->label) : true;
        return let_close ? FALSE : TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* g = static_cast<WindowGlue*>(data);
        GtkPlatform* self = g->platform;
        std::string label = g->label;
        self->windows_.erase(label);
        if (self->shell_) self->shell_->on_destroyed(label);
        // The glue is the signal's data: free it once the handler has returned.
        auto it = self->glue_.find(label);
        if (it != self->glue_.end()) {
            WindowGlue* raw = it->second.release();
            self->glue_.erase(it);
            g_idle_add(
                +[](gpointer p) -> gboolean {
                    delete static_cast<WindowGlue*>(p);
                    return G_SOURCE_REMOVE;
                },
                raw);
        }
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* g = static_cast<WindowGlue*>(data);
        if (auto* w = g->platform->find(g->label)) {
            w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
            w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        }
        return FALSE;
    }

    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer data) {
        auto* g = static_cast<WindowGlue*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        std::string uri = req ? webkit_uri_request_get_uri(req) : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_address(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Another origin, or a new window: never inside the program; the shell may hand it to the browser.
        webkit_policy_decision_ignore(decision);
        if (!own_address(uri) && g->platform->shell_) g->platform->shell_->on_external_link(g->label, uri);
        return TRUE;
    }

    // Which edge of an undecorated window a point of its web view is on, if any.
    static std::optional<GdkWindowEdge> edge_at(const Window& w, double x, double y) {
        if (w.decorated || gtk_window_is_maximized(GTK_WINDOW(w.window)) || w.fullscreen) return std::nullopt;
        int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
        int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
        bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
        bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
        if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
        if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
        if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
        if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
        if (top) return GDK_WINDOW_EDGE_NORTH;
        if (bottom) return GDK_WINDOW_EDGE_SOUTH;
        if (left) return GDK_WINDOW_EDGE_WEST;
        if (right) return GDK_WINDOW_EDGE_EAST;
        return std::nullopt;
    }

    static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* g = static_cast<WindowGlue*>(data);
        Window* w = g->platform->find(g->label);
        if (!w || event->type != GDK_BUTTON_PRESS) return FALSE;
        w->press_button = event->button;
        w->press_x = event->x_root;
        w->press_y = event->y_root;
        w->press_time = event->time;
        if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
        if (auto edge = edge_at(*w, event->x, event->y)) {
            gtk_window_begin_resize_drag(GTK_WINDOW(w->window), *edge, static_cast<int>(event->button),
                                         static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                                         event->time);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
        auto* g = static_cast<WindowGlue*>(data);
        Window* w = g->platform->find(g->label);
        if (!w) return FALSE;
        auto edge = edge_at(*w, event->x, event->y);
        if (!edge) return FALSE;
        static const std::map<GdkWindowEdge, const char*> names{
            {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
            {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"}, {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
            {GDK_WINDOW_EDGE_NORTH, "n-resize"},       {GDK_WINDOW_EDGE_SOUTH, "s-resize"},
            {GDK_WINDOW_EDGE_WEST, "w-resize"},        {GDK_WINDOW_EDGE_EAST, "e-resize"}};
        GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), names.at(*edge));
        gdk_window_set_cursor(gtk_widget_get_window(widget), cursor);
        if (cursor) g_object_unref(cursor);
        return TRUE;  // the page would put its own cursor back
    }

    DesktopOptions options_;
    bool gl_off_;
    std::thread::id main_thread_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    Shell* shell_ = nullptr;
    bool started_ = false;
    bool held_ = false;
    std::atomic<int> status_{0};
    guint inhibit_cookie_ = 0;
    std::vector<guint> signal_sources_;
    std::map<std::string, Window, std::less<>> windows_;
    std::map<std::string, std::unique_ptr<WindowGlue>, std::less<>> glue_;
    Notifier notifier_;
    std::uint64_t clipboard_changes_ = 0;  // main thread
    std::unique_ptr<GtkMenus> menus_;
    GtkScheme scheme_{page_host()};
    GtkMessages messages_{page_host()};
};

}  // namespace

std::expected<std::unique_ptr<Platform>, std::string> make_desktop_platform(const DesktopOptions& options) {
    // The windows are lists and dialogs, which WebKit draws fast enough without the GPU; setting up GL
    // compositing costs about a quarter of a second before the main window shows. A value the user set
    // stays. Set before GTK or WebKit start their threads.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    // Without compositing nothing of the program draws with GL, yet GDK loads a GL driver as it opens
    // the display. GDK reads the switch once, at its start; the programs this one opens (a video player)
    // must not inherit it.
    const bool gl_ours =
        g_getenv("GDK_GL") == nullptr && std::string_view(g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) != "0";
    if (gl_ours) g_setenv("GDK_GL", "disable", TRUE);
    // Read as GDK reads it: the user's own switch counts as well.
    const GDebugKey disable{"disable", 1};
    const bool gl_off = g_parse_debug_string(g_getenv("GDK_GL"), &disable, 1) != 0;
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (gl_ours) g_unsetenv("GDK_GL");
    if (!opened)
        return std::unexpected(std::string("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)"));
    return std::make_unique<GtkPlatform>(options, gl_off);
}

}  // namespace jorv::app::shell
