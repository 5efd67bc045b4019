/*
 * Answers the requests that web views make on two custom URI schemes, one for the program's pages
 * and commands, one for the player's files. WebKit calls a static function, which turns its user
 * data back into the object and hands the request on. The handler checks the web view and the
 * address, unpacks the request into plain values and passes them to the shell. Pages and refusals
 * are answered at once, while commands and player requests hold a reference until their callback
 * runs. Each answer is sent through finish.
 */
#include "app/shell/gtk_scheme.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <memory>

namespace jorv::app::shell {
namespace {

constexpr const char* kScheme = "jorv-app";
// The player's addresses inside the program's own web views.
constexpr const char* kPlayScheme = "jorvplay";
constexpr std::string_view kPlayOrigin = "jorvplay://localhost";
// The page needs no more than this; the shared code may send its own, which then also applies.
constexpr const char* kDefaultPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

}  // namespace

// The character after the origin must be a slash or the end, because a bare prefix test would also
// accept a longer host name. The origin plus "/a" passes; the origin plus ".b/a" does not.
bool own_address(std::string_view uri) {
    return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

// WebKit keeps the bare pointer to this object, with no destroy function, so the object must
// outlive all requests on this context.
void GtkScheme::register_on(WebKitWebContext* context) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkScheme::on_scheme_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPlayScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPlayScheme);
    webkit_web_context_register_uri_scheme(context, kPlayScheme, &GtkScheme::on_play_request, this, nullptr);
}

// ---- the program's own scheme -------------------------------------------------------------------
void GtkScheme::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkScheme*>(data)->scheme_request(request);
}

void GtkScheme::on_play_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkScheme*>(data)->play_request(request);
}

void GtkScheme::play_request(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // Only the program's own web views reach the player's files.
    if (!host_.label_of(webkit_uri_scheme_request_get_web_view(request)) || !uri.starts_with(kPlayOrigin) ||
        uri.size() == kPlayOrigin.size() || uri[kPlayOrigin.size()] != '/')
        return refuse(request, 404, "not found");
    std::string path = uri.substr(kPlayOrigin.size());
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // Stays empty without a Range header, so the shell can tell a request for the whole file from
    // one for a part.
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
    // The answer may come after this handler has returned; this reference keeps the request alive
    // until the callback releases it.
    g_object_ref(request);
    host_.shell->play_request(method ? method : "GET", std::move(path), std::move(range),
                              [request](Response response) {
                                  finish(request, std::move(response));
                                  g_object_unref(request);
                              });
}

void GtkScheme::finish(WebKitURISchemeRequest* request, Response response) {
    // The body moves to the heap and the GBytes borrows its memory without a copy. The string is
    // deleted when the last reference to the bytes goes, which may be after this method returns.
    auto* bytes = new std::string(std::move(response.body));
    GBytes* gbytes = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* out =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header list replaces the response's headers, the content type among them.
    if (!response.content_type.empty())
        soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    bool has_policy = false;
    for (const auto& [name, value] : response.headers) {
        // Header names ignore case, so any spelling of the name counts. The default policy is
        // added only to HTML answers that bring none.
        has_policy = has_policy || g_ascii_strcasecmp(name.c_str(), "content-security-policy") == 0;
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (!has_policy && response.content_type.starts_with("text/html"))
        soup_message_headers_append(headers, "Content-Security-Policy", kDefaultPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
    if (!response.content_type.empty())
        webkit_uri_scheme_response_set_content_type(out, response.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, out);
    // These drop only the local references; WebKit holds its own for as long as it reads the
    // stream.
    g_object_unref(out);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
}

void GtkScheme::refuse(WebKitURISchemeRequest* request, int status, std::string text) {
    finish(request, Response{status, "text/plain; charset=utf-8", {}, std::move(text)});
}

void GtkScheme::scheme_request(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto label = host_.label_of(webkit_uri_scheme_request_get_web_view(request));
    // Only the program's own pages, in its own web views, reach the shell.
    if (!label || !own_address(uri)) return refuse(request, 403, "forbidden");
    Request req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    std::string rest = uri.substr(kOrigin.size());
    // The fragment goes first, so a question mark inside it is not taken for a query. "/a?x=1#b"
    // becomes path "/a" and query "x=1".
    if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    if (auto q = rest.find('?'); q != std::string::npos) {
        req.query = rest.substr(q + 1);
        rest.resize(q);
    }
    if (rest.empty()) rest = "/";
    // Decoding comes after the split, so an escaped "%3F" stays part of the path. The result is
    // null for an invalid escape, and the raw path is used then.
    gchar* decoded = g_uri_unescape_string(rest.c_str(), nullptr);
    req.path = decoded ? decoded : rest;
    g_free(decoded);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            +[](const char* name, const char* value, gpointer out) {
                std::string n(name);
                // Lower case lets the origin check below compare names directly.
                for (char& c : n) c = static_cast<char>(g_ascii_tolower(c));
                static_cast<Request*>(out)->headers.emplace_back(std::move(n), value);
            },
            &req);
    }
    // A command from anything but a page of this program's origin is refused, whatever frame sent it.
    if (req.method != "GET" && req.method != "HEAD") {
        // This is the address of the view's main page; the Origin header stands for the frame that
        // sent the request, so both are compared.
        const char* page = webkit_web_view_get_uri(webkit_uri_scheme_request_get_web_view(request));
        if (!page || !own_address(page)) return refuse(request, 403, "forbidden");
        for (const auto& [name, value] : req.headers)
            if (name == "origin" && value != kOrigin) return refuse(request, 403, "forbidden");
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        char buf[65536];
        GError* error = nullptr;
        for (;;) {
            gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &error);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        if (error) g_error_free(error);
        g_object_unref(body);
    }
    // The prefix has five characters, so "/ipc/open" calls "open".
    if (req.method == "POST" && req.path.starts_with("/ipc/")) {
        g_object_ref(request);
        // All copies of the callback share this flag. Only the first answer finishes the request
        // and drops the reference; a second would do both again.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        host_.shell->call(
            *label, req.path.substr(5), std::move(req.body), [this, request, answered](CallAnswer a) {
                auto reply = [request, answered, response = call_response(std::move(a))]() mutable {
                    if (answered->exchange(true)) return;
                    finish(request, std::move(response));
                    g_object_unref(request);
                };
                // WebKitGTK objects belong to the main thread, so an answer from another thread is
                // posted there.
                if (host_.platform.on_main_thread())
                    reply();
                else
                    host_.platform.post(std::move(reply));
            });
        return;
    }
    if (req.method == "GET" || req.method == "HEAD")
        return finish(request, host_.shell->page(*label, req.path));
    refuse(request, 404, "not found");
}

}  // namespace jorv::app::shell
