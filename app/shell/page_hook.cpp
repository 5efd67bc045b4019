#include "app/shell/platform.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "core/texts.hpp"

namespace jorv::app::shell {

std::string page_event_script(std::string_view name, std::string_view payload) {
    // The payload is the program's JSON, which is a JavaScript expression as it stands except that
    // raw U+2028/U+2029 end a string literal in engines older than ES2019: those are escaped.
    std::string out = "window.__jorvEvent && window.__jorvEvent(\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    out += "\", ";
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload.compare(i, 3, "\xE2\x80\xA8") == 0) {
            out += "\\u2028";
            i += 2;
        } else if (payload.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += "\\u2029";
            i += 2;
        } else {
            out += payload[i];
        }
    }
    out += ");";
    return out;
}

std::string failure_body(const core::Failure& failure) {
    auto text = nlohmann::json(failure.text);
    auto body = failure.has_kind()
                    ? nlohmann::json{{"kind", core::failure_kind_name(failure.kind).name}, {"message", text}}
                    : text;
    // A kind whose texts vary comes with its sentence by key and its values; one of a fixed text is its kind.
    bool varies = failure.has_kind() && core::failure_kind_name(failure.kind).text.empty();
    if (auto keyed = varies ? core::failure_text(failure) : std::nullopt)
        body["text"] = nlohmann::json::parse(common::json::write(*keyed));
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response call_response(CallAnswer answer) {
    Response r;
    r.content_type = "application/json";
    r.headers.emplace_back("Cache-Control", "no-store");
    if (answer) {
        r.body = std::move(*answer);
    } else {
        r.status = 400;
        r.body = failure_body(answer.error());
    }
    return r;
}

}  // namespace jorv::app::shell
