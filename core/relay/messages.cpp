// The relay's message set: who is there (hello), alive (ping), show the window, and the hand-overs of
// downloads, media streams and link lists, each answered with a verdict.
#include <chrono>
#include <expected>

#include "common/async.hpp"
#include "common/fmt.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/filename.hpp"
#include "core/manager/inner.hpp"
#include "core/net/http_headers.hpp"
#include "core/relay/capture.hpp"
#include "core/relay/hub.hpp"
#include "core/relay/intake.hpp"
#include "core/relay/ipc.hpp"

namespace jorv::core::ipc {
namespace {

// Null stands both for a message that is no object and for a missing key, while a key holding JSON
// null counts as present. The pointer reaches into `m`, so it lasts only as long as that message.
const nlohmann::json* member(const nlohmann::json& m, std::string_view key) {
    if (!m.is_object()) return nullptr;
    auto it = m.find(key);
    return it == m.end() ? nullptr : &*it;
}

// nlohmann's is_number_integer holds for signed and unsigned values alike, so the unsigned ones go
// first: read as int64, a number above INT64_MAX would turn negative. 0, -3, 5.0 and
// 9223372036854775808 give nothing; 9223372036854775807 passes.
std::optional<std::uint64_t> positive(const nlohmann::json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n < 1 || n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return n;
    }
    auto n = v->get<std::int64_t>();
    if (n < 1) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// Names and values from a page are held to the rules of every other header the program sends.
std::optional<HeaderMap> headers_of(const nlohmann::json* v) {
    // No object gives no map, but an object whose entries are all dropped gives an empty one. To
    // fill_missing an empty map counts as given, so it keeps the earlier headers out.
    if (!v || !v->is_object()) return std::nullopt;
    HeaderMap out;
    for (const auto& [name, value] : v->items()) {
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (!http::valid_header_name(name) || !http::valid_header_value(text)) continue;
        out.insert_or_assign(name, text);
    }
    return out;
}

// A name of white space only is no name: cleaned, it would become "download" and hide the server's.
std::optional<std::string> clean_name(std::optional<std::string> name) {
    if (!name || common::text::trim_white_space(*name).empty()) return std::nullopt;
    return util::sanitize_file_name(*name);
}

// Turns the result of adds::offer into the reply, so the text of a refusal there reaches the
// browser as the verdict's reason.
nlohmann::json offer_verdict(Inner& inner, const nlohmann::json& id, AddRequest request, PendingSource source,
                             std::optional<std::string> title, bool silent) {
    auto done = adds::offer(inner, std::move(request), source, std::move(title), silent);
    if (!done) return verdict(id, false, done.error().text);
    return verdict(id, true);
}

nlohmann::json hello(Inner& inner, IpcHub& hub, std::uint64_t conn, const nlohmann::json& message) {
    ConnInfo info;
    info.browser = str_field(message, "browser").value_or("browser");
    auto text_or_empty = [&](std::string_view key) {
        auto* v = member(message, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    info.version = text_or_empty("browserVersion");
    info.ext_version = text_or_empty("extVersion");
    info.since = common::fs::now_ms();
    // The hub gets the connection's details before the event goes out, so that whoever looks there
    // on IntegrationChanged finds them.
    hub.set_hello(conn, std::move(info));
    inner.stats().note_browser_connected();
    inner.emit(CoreEvent{CoreEvent::IntegrationChanged{}});
    return nlohmann::json{{"type", "hello"},
                          {"appVersion", inner.version()},
                          {"config", hub.extension_config(inner.settings())}};
}

nlohmann::json media(Inner& inner, const nlohmann::json& id, const nlohmann::json& message) {
    auto request = read_download_request(message);
    if (request.url.empty()) return verdict(id, false, "no URL");
    auto title = clean_name(str_field(message, "pageTitle"));
    auto kind = str_field(message, "kind");
    // An absent kind equals none of the texts below, and an unknown one such as "mp4" matches none
    // either. The request then goes on without a kind and keeps its own name and size.
    std::optional<Kind> k;
    if (kind == "hls") k = Kind::Hls;
    if (kind == "dash") k = Kind::Dash;
    if (kind == "site") k = Kind::Site;
    if (k) {
        request.kind = k;
        // The address is that of a playlist, a manifest or a page, whose name and size tell
        // nothing of the media: a title replaces the name, and the size is dropped.
        if (title) request.file_name = title;
        request.size_hint.reset();
    }
    return offer_verdict(inner, id, std::move(request), PendingSource::Media, title, false);
}

// The list's links, or why it is refused: a list past the limits is taken not in part but not at all, so
// the page learns it and nothing of it stays.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> link_list(
    const nlohmann::json& message) {
    std::vector<std::pair<std::string, std::string>> found;
    auto* list = member(message, "links");
    // A missing list is no error here: it comes back empty, as does one without a usable element,
    // and links() answers "no links".
    if (!list || !list->is_array()) return found;
    // Counted before any element is read, unusable ones included: 20,001 entries are refused even
    // if some have no address.
    if (list->size() > kLinkLimit) return std::unexpected(fmt::format("more than {} links", kLinkLimit));
    std::size_t bytes = 0;
    for (const auto& element : *list) {
        auto link = link_entry(element);
        if (!link) continue;
        bytes += link->first.size() + link->second.size();
        // The sum counts the trimmed texts. Exactly 4,194,304 bytes still pass and one more
        // refuses the list; the shift makes that limit the 4 of the message.
        if (bytes > kLinkBytes)
            return std::unexpected(fmt::format("the links are longer than {} MiB", kLinkBytes >> 20));
        found.push_back(std::move(*link));
    }
    return found;
}

nlohmann::json links(Inner& inner, const nlohmann::json& id, const nlohmann::json& message) {
    auto found = link_list(message);
    if (!found) return verdict(id, false, found.error());
    if (found->empty()) return verdict(id, false, "no links");
    AddRequest tmpl;
    // One template for the whole list, with the page itself as referer where none is named.
    // `start_now` stays false, unlike in read_download_request.
    tmpl.referer = str_field(message, "referrer");
    if (!tmpl.referer) tmpl.referer = str_field(message, "pageUrl");
    tmpl.cookies = str_field(message, "cookies");
    tmpl.user_agent = str_field(message, "userAgent");
    tmpl.page_url = str_field(message, "pageUrl");
    adds::new_pending_links(inner, std::move(*found), std::move(tmpl));
    return verdict(id, true);
}

std::optional<nlohmann::json> download(Inner& inner, IpcHub& hub, std::uint64_t conn,
                                       const nlohmann::json& id, const nlohmann::json& message) {
    auto settings = inner.settings();
    // A message that names no source counts as a capture, so the setting binds it too; "transfer"
    // and other sources pass with capture off.
    auto source = str_field(message, "source").value_or("capture");
    if (source == "capture" && !settings.capture_enabled) {
        return verdict(id, false, "capture is turned off in Jorv");
    }
    auto request = read_download_request(message);
    if (request.url.empty()) return verdict(id, false, "no URL");
    auto* s = member(message, "silent");
    // Only a JSON true counts: the text "true" or the number 1 leaves this false.
    const bool silent = s && s->is_boolean() && s->get<bool>();
    auto title = clean_name(str_field(message, "pageTitle"));
    if (source == "capture" || source == "transfer") {
        // The task holds the engine through the shared pointer and gets the hub, the connection
        // and the id, which a later answer needs. The empty return means only that there is
        // nothing to send now.
        inner.spawn_task(capture_download(inner.shared_from_this(), hub, conn, id, std::move(request),
                                          std::move(title), silent));
        return std::nullopt;
    }
    return offer_verdict(inner, id, std::move(request), PendingSource::Browser, std::move(title), silent);
}

}  // namespace

// An empty text counts as absent, like a value of another type. The fallbacks rest on this: with
// "referrer" empty, read_download_request goes on to "referer".
std::optional<std::string> str_field(const nlohmann::json& message, std::string_view key) {
    auto* v = member(message, key);
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
}

nlohmann::json verdict(const nlohmann::json& id, bool accepted, std::optional<std::string> reason) {
    nlohmann::json v{{"type", "verdict"}, {"id", id}, {"accepted", accepted}};
    if (reason) v["reason"] = std::move(*reason);
    return v;
}

// Reports no error: what is missing or of the wrong type is left out. `url` may therefore come
// back empty, and the callers must check it.
AddRequest read_download_request(const nlohmann::json& m) {
    AddRequest r;
    if (auto* url = member(m, "url"); url && url->is_string()) r.url = url->get<std::string>();
    r.file_name = clean_name(str_field(m, "fileName"));
    // Presence decides, not the value: with "fileSize" 0 and "size" 500 there is no hint, as
    // "size" is read only when "fileSize" is missing.
    if (auto* size = member(m, "fileSize")) {
        r.size_hint = positive(size);
    } else {
        r.size_hint = positive(member(m, "size"));
    }
    auto method = str_field(m, "method");
    // AddRequest has no field for the method, so only a set `post_data` still tells of the POST.
    // That is why a missing body becomes an empty text and not an absent one.
    if (method && common::text::iequals(*method, "POST")) {
        auto* body = member(m, "postData");
        r.post_data = body && body->is_string() ? body->get<std::string>() : std::string();
    }
    r.headers = headers_of(member(m, "headers"));
    r.referer = str_field(m, "referrer");
    if (!r.referer) r.referer = str_field(m, "referer");
    r.cookies = str_field(m, "cookies");
    r.user_agent = str_field(m, "userAgent");
    r.page_url = str_field(m, "pageUrl");
    r.mime = str_field(m, "mime");
    r.start_now = true;
    return r;
}

std::optional<std::pair<std::string, std::string>> link_entry(const nlohmann::json& element) {
    auto* url = member(element, "url");
    if (!url || !url->is_string()) return std::nullopt;
    std::string text;
    if (auto* t = member(element, "text"); t && t->is_string()) {
        text = std::string(common::text::trim_white_space(t->get_ref<const std::string&>()));
    }
    return std::pair{url->get<std::string>(), std::move(text)};
}

std::optional<nlohmann::json> handle_message(Inner& inner, IpcHub& hub, std::uint64_t conn,
                                             const nlohmann::json& message) {
    std::string type;
    if (auto* t = member(message, "type"); t && t->is_string()) type = t->get<std::string>();
    // Any JSON value may serve as the id and goes back unchanged; without one the reply carries
    // null.
    nlohmann::json id = nullptr;
    if (auto* i = member(message, "id")) id = *i;

    if (type == "ping") return nlohmann::json{{"type", "pong"}, {"id", id}, {"appVersion", inner.version()}};
    if (type == "show") {
        inner.emit(CoreEvent{CoreEvent::ShowMain{}});
        return std::nullopt;
    }
    if (type == "hello") return hello(inner, hub, conn, message);
    // Ping, show and hello are dealt with above, so they work even while admit_work refuses.
    // Unknown types end here, without a reply and without asking it.
    if (type != "media" && type != "links" && type != "download") return std::nullopt;
    if (auto admitted = inner.admit_work(); !admitted)
        return verdict(id, false, std::move(admitted.error().text));
    if (type == "media") return media(inner, id, message);
    if (type == "links") return links(inner, id, message);
    return download(inner, hub, conn, id, message);
}

}  // namespace jorv::core::ipc
