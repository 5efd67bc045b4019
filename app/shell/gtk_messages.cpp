/*
 * Receives what a page posts to its window's "jorv" handler and passes it to the shell as a page
 * event or a command call. A message passes from the WebKit signal through on_message to
 * message(), which checks the sender's address and the shape of the JSON before the shell sees it.
 * An event is answered at once with null, while a call may be answered later and from another
 * thread, so its reply is kept alive until send_reply runs on the main thread.
 */
#include "app/shell/gtk_messages.hpp"

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

namespace jorv::app::shell {

void GtkMessages::listen(WebKitUserContentManager* content, std::string label) {
    // The closure owns the Glue: GLib runs the deleter when the handler goes, so nothing else may
    // free it.
    g_signal_connect_data(
        content, "script-message-with-reply-received::jorv", G_CALLBACK(&GtkMessages::on_message),
        new Glue{this, std::move(label)}, +[](gpointer glue, GClosure*) { delete static_cast<Glue*>(glue); },
        static_cast<GConnectFlags>(0));
    // Registered after the signal is connected, so that no message can arrive without a handler.
    // The name must match the signal's detail above.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "jorv", nullptr);
}

// ---- script messages: page events and calls --------------------------------------------------
gboolean GtkMessages::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* g = static_cast<Glue*>(data);
    g->messages->message(g->label, value, reply);
    // TRUE tells WebKit that the reply is taken care of, even when the answer is still to come.
    return TRUE;
}

void GtkMessages::message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
    WebKitWebView* view = host_.view_of(label);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    // The address is looked up anew for each message, since a view can navigate after listen(). A
    // label without a view is refused the same way.
    if (!page || !own_address(page)) {
        webkit_script_message_reply_return_error_message(reply, "forbidden");
        return;
    }
    gchar* json = jsc_value_to_json(value, 0);
    // Parsing without exceptions turns bad JSON into a discarded value, which the object test
    // below refuses just like null.
    nlohmann::json message = nlohmann::json::parse(json ? json : "null", nullptr, false);
    g_free(json);
    if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "expected {\"op\": text, \"args\": object}");
        return;
    }
    std::string op = message["op"].get<std::string>();
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (op == "emit") {
        if (!args.is_object() || !args.contains("name") || !args["name"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "expected {\"name\": text}");
            return;
        }
        std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
        host_.shell->on_page_event(label, args["name"].get<std::string>(), std::move(payload));
        webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(value)));
        return;
    }
    // A command with its answer as one message: a fetch of the program's scheme receives a large answer
    // in small pieces, each through the main loop (seconds for a long download list). The answer stays
    // JSON text, which the page reads itself; so does a failure, the body /ipc answers it with.
    bool as_text = op == "invoke";
    // Both forms end as an op and a body text. {"op":"invoke","args":{"command":"x","body":"{}"}}
    // calls x with {}, and {"op":"x","args":{"a":1}} calls x with {"a":1}.
    std::string body;
    if (as_text) {
        if (!args.is_object() || !args.contains("command") || !args["command"].is_string() ||
            !args.contains("body") || !args["body"].is_string()) {
            webkit_script_message_reply_return_error_message(
                reply,
                failure_body(core::Failure::words("expected {\"command\": text, \"body\": text}")).c_str());
            return;
        }
        op = args["command"].get<std::string>();
        body = args["body"].get<std::string>();
    } else {
        body = args.dump();
    }
    // The answer may come after this handler has returned, so the reply and the context each get a
    // reference here, which send_reply drops.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Shared by all copies of the callback: only the first answer is sent, as a second would use
    // references already dropped.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    host_.shell->call(label, std::move(op), std::move(body),
                      [this, reply, context, answered, as_text](CallAnswer result) {
                          auto send = [reply, context, answered, as_text, result = std::move(result)] {
                              if (!answered->exchange(true)) send_reply(reply, context, as_text, result);
                          };
                          // WebKit and JSC objects belong to the main thread, so an answer from a
                          // worker is posted there. One given on the main thread goes out
                          // directly, possibly before call() returns.
                          if (host_.platform.on_main_thread())
                              send();
                          else
                              host_.platform.post(std::move(send));
                      });
}

// Hands one answer to the page, the result (as JSON text for invoke) or the failure, and lets go of
// the reply and its context.
void GtkMessages::send_reply(WebKitScriptMessageReply* reply, JSCContext* context, bool as_text,
                             const CallAnswer& result) {
    if (result) {
        JSCValue* v = as_text ? jsc_value_new_string(context, result->c_str())
                              : jsc_value_new_from_json(context, result->c_str());
        webkit_script_message_reply_return_value(reply, v ? v : jsc_value_new_null(context));
        if (v) g_object_unref(v);
    } else {
        auto error = as_text ? failure_body(result.error()) : result.error().text;
        webkit_script_message_reply_return_error_message(reply, error.c_str());
    }
    // These pair with the two references taken in message(), so this function must run exactly
    // once per call.
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

}  // namespace jorv::app::shell
