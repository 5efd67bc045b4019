#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>

#include <cerrno>

#include "app/commands/opener.hpp"
#include "app/shell/default_app.hpp"
#include "app/shell/gerror_text.hpp"
#include "common/fs.hpp"
#include "common/spawn.hpp"

namespace jorv::app::commands {
namespace {

std::string uri_of(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

class DesktopOpener : public Opener {
  public:
    std::expected<void, std::string> open(const std::filesystem::path& path) override {
        return shell::open_with_default(uri_of(path));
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
        shell::GErrorText err;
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
