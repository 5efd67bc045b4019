#include "app/shell/default_app.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>

#include <cerrno>

#include "app/shell/gerror_text.hpp"
#include "common/fs.hpp"
#include "common/spawn.hpp"

namespace jorv::app::shell {
namespace {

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

}  // namespace jorv::app::shell
