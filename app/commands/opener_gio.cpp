#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>

#include <cerrno>

#include "app/commands/opener.hpp"
#include "common/fs.hpp"
#include "common/spawn.hpp"

namespace jorv::app::commands {
namespace {

struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

std::string uri_of(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

struct AppRef {
    GAppInfo* app = nullptr;
    ~AppRef() {
        if (app) g_object_unref(app);
    }
};

}  // namespace

std::expected<void, std::string> open_with_default(const std::string& uri) {
    // Chosen here, the way GIO chooses, so that a refusal keeps GIO's own words.
    AppRef handler;
    GErrorText err;
    if (char* scheme = g_uri_parse_scheme(uri.c_str())) {
        if (*scheme) handler.app = g_app_info_get_default_for_uri_scheme(scheme);
        g_free(scheme);
    }
    if (!handler.app) {
        GFile* file = g_file_new_for_uri(uri.c_str());
        handler.app = g_file_query_default_handler(file, nullptr, &err.error);
        g_object_unref(file);
        if (!handler.app) return std::unexpected(err.text());
    }
    const char* entry = G_IS_DESKTOP_APP_INFO(handler.app)
                            ? g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(handler.app))
                            : nullptr;
    const char* name = g_app_info_get_display_name(handler.app);
    std::string label = name && *name ? name : "the default application";
    if (!entry) return std::unexpected("cannot start " + label + ": it has no desktop entry");
    // Started as every other program is: none of our descriptors, the null device for its outputs (what
    // it inherits from the launch, it keeps for as long as it runs) and a session of its own, so that it
    // outlives us and a signal to our terminal's group never reaches it.
    common::spawn::Launch launch;
    launch.program = "gio";
    launch.argv = {"gio", "launch", entry, uri};
    launch.search = true;
    launch.own_session = true;
    auto pid = common::spawn::start(launch);
    if (!pid) return std::unexpected("cannot start " + label + ": " + common::fs::error_text(pid.error()));
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::unexpected("cannot start " + label + ": " + common::fs::error_text(errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("cannot start " + label + ": its launch failed");
    return {};
}

namespace {

class DesktopOpener : public Opener {
  public:
    std::expected<void, std::string> open(const std::filesystem::path& path) override {
        return open_with_default(uri_of(path));
    }

    std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
        if (show_items(path)) return {};
        // No file manager answers on the session bus: open the folder it is in.
        auto parent = path.parent_path();
        return open(parent.empty() ? path : parent);
    }

    std::expected<void, std::string> spawn(const std::vector<std::string>& argv) override {
        // Its output must never mix into ours (a tool may speak JSON lines on stdout), and it must hold
        // none of our sockets: the player server's listener would stay open for as long as it runs.
        return common::spawn::start_detached(argv);
    }

  private:
    static bool show_items(const std::filesystem::path& path) {
        GErrorText err;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
        if (!bus) return false;
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", uri_of(path).c_str());
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err.error);
        g_object_unref(bus);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }
};

}  // namespace

std::shared_ptr<Opener> desktop_opener() {
    return std::make_shared<DesktopOpener>();
}

}  // namespace jorv::app::commands
