#pragma once
// The GTK platform's own schemes: jorv-app: serves the embedded pages and carries the page's calls and
// their answers; jorvplay: gives the player's files to the program's own web views. Main thread only.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/platform.hpp"

namespace jorv::app::shell {

inline constexpr std::string_view kOrigin = "jorv-app://app";

// Whether `uri` is one of the program's own pages.
bool own_address(std::string_view uri);

// What the scheme and the script messages need of the platform that owns the windows.
struct PageHost {
    Platform& platform;   // post() and on_main_thread()
    Shell* const& shell;  // the platform's, set once its loop runs
    // The label of the window that shows `view`, if it is one of the program's.
    std::function<std::optional<std::string>(WebKitWebView*)> label_of;
    // The web view of the window `label`, if it is open.
    std::function<WebKitWebView*(std::string_view)> view_of;
};

class GtkScheme {
  public:
    explicit GtkScheme(PageHost host) : host_(std::move(host)) {}
    GtkScheme(const GtkScheme&) = delete;
    GtkScheme& operator=(const GtkScheme&) = delete;

    // Both schemes, secure and CORS-enabled, in `context`.
    void register_on(WebKitWebContext* context);

  private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_play_request(WebKitURISchemeRequest* request, gpointer data);
    void play_request(WebKitURISchemeRequest* request);
    static void finish(WebKitURISchemeRequest* request, Response response);
    static void refuse(WebKitURISchemeRequest* request, int status, std::string text);
    void scheme_request(WebKitURISchemeRequest* request);

    PageHost host_;
};

}  // namespace jorv::app::shell
