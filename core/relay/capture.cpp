/*
 * Decides whether a download captured in the browser is taken over or left there. The check
 * returns an empty optional to accept and a reason text to refuse; the task races it against a
 * timer, then either offers the request or reports the refusal. Both paths end in one verdict,
 * pushed to the connection that asked.
 */
#include "core/relay/capture.hpp"

#include <chrono>

#include "common/async.hpp"
#include "common/log.hpp"
#include "core/adds/adds.hpp"
#include "core/adds/wetransfer.hpp"
#include "core/filename.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/request_login.hpp"
#include "core/net/http.hpp"
#include "core/net/http_source.hpp"
#include "core/relay/hub.hpp"
#include "core/relay/intake.hpp"
#include "core/relay/ipc.hpp"

namespace jorv::core::adds {
namespace {

// Compares only the first nine characters, so "text/html; charset=utf-8" counts as well; a missing
// type does not.
bool starts_with_html(const std::optional<std::string>& type) {
    return type && type->size() >= 9 && type->compare(0, 9, "text/html") == 0;
}

}  // namespace

AsyncOp<std::optional<std::string>> check_capture(std::shared_ptr<Inner> inner, AddRequest request) {
    auto address = validate_url(request.url);
    if (!address) co_return address.error();
    std::optional<std::string_view> mime;
    if (request.mime) mime = *request.mime;
    // Other kinds are accepted here without any request being sent.
    if (kind_for(address->href(), request.kind, mime) != Kind::Http) co_return std::nullopt;

    auto settings = inner->settings();
    auto client = inner->client_for(settings);
    if (!client) co_return client.error();
    // Resolving the direct link is the whole test for these addresses. The client is moved away
    // here, so this branch has to return before the code below uses it.
    if (auto link = wetransfer::link_of(address->href())) {
        auto direct = co_await wetransfer::direct_link(std::move(*client), std::move(*link));
        if (!direct) co_return direct.error();
        co_return std::nullopt;
    }

    auto a = http_source::args_for(with_saved_login(*inner, request, request.url), request.url,
                                   settings.effective_user_agent());
    a.client = std::move(*client);
    HttpSource source(std::move(a));
    auto first = co_await source.first();
    if (!first) co_return first.error().message();
    auto type = first->first.mime_type;
    first->second.reset();
    // HTML is refused only when nothing announced it. With a browser type of "application/zip", a
    // "text/html" answer for "report.zip" or for no name is refused, while "page.html" passes.
    if (starts_with_html(type) && !starts_with_html(request.mime)) {
        auto ext = request.file_name ? util::ext_of(*request.file_name) : std::string();
        if (!request.file_name || (ext != "htm" && ext != "html" && ext != "xhtml")) {
            co_return std::string(kWebPageText);
        }
    }
    co_return std::nullopt;
}

}  // namespace jorv::core::adds

namespace jorv::core::ipc {

AsyncOp<void> capture_download(std::shared_ptr<Inner> inner, IpcHub& hub, std::uint64_t conn,
                               nlohmann::json id, AddRequest request, std::optional<std::string> page_title,
                               bool silent) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, std::chrono::milliseconds(3500));
    // The check gets its own copy, because the request is still needed for the toast or the offer.
    auto check = adds::check_capture(inner, request);
    auto expiry = limit.async_wait(common::use_tuple);
    auto outcome = co_await common::race(std::move(check), std::move(expiry));

    nlohmann::json answer;
    std::optional<std::string> refused;
    // Index 1 means the timer won: `refused` stays empty, so a slow server leads to an offer, not
    // a refusal.
    if (outcome.index() == 0) refused = std::get<0>(outcome);
    if (refused) {
        common::log::get("relay").info("left to the browser: {} ({})", http::redact_address(request.url),
                                       *refused);
        auto name = request.file_name ? *request.file_name : util::file_name_from_url(request.url);
        inner->emit(CoreEvent{CoreEvent::Toast{"info", "Jorv could not download \"" + name + "\" (" +
                                                           *refused + "); your browser is downloading it"}});
        answer = verdict(id, false, *refused);
    } else {
        auto offered =
            adds::offer(*inner, std::move(request), PendingSource::Browser, std::move(page_title), silent);
        answer = offered ? verdict(id, true) : verdict(id, false, offered.error().text);
    }
    // Looked up only now, since the connection may have closed during the check.
    if (auto sender = hub.sender(conn)) sender->push(compact(answer));
}

}  // namespace jorv::core::ipc
