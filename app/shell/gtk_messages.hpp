#pragma once
// The GTK platform's script messages: the page's events and calls through the message handler "jorv",
// each call answered through its reply. Main thread only.
#include <webkit2/webkit2.h>

#include <string>

#include "app/shell/gtk_scheme.hpp"

namespace jorv::app::shell {

class GtkMessages {
  public:
    explicit GtkMessages(PageHost host) : host_(std::move(host)) {}
    GtkMessages(const GtkMessages&) = delete;
    GtkMessages& operator=(const GtkMessages&) = delete;

    // Takes the messages of the window `label`'s pages, which `content` carries.
    void listen(WebKitUserContentManager* content, std::string label);

  private:
    // The signal's data, kept as long as its handler.
    struct Glue {
        GtkMessages* messages;
        std::string label;
    };

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data);
    void message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
    static void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, bool as_text,
                           const CallAnswer& result);

    PageHost host_;
};

}  // namespace jorv::app::shell
