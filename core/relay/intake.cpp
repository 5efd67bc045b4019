/*
 * Forwards browser downloads and link lists to the engine's pending adds; offer passes on a
 * failure but drops the value of a success, and link lists are marked as coming from the browser.
 */
#include "core/relay/intake.hpp"

#include "core/manager/inner.hpp"

namespace jorv::core::adds {

std::expected<void, Failure> offer(Inner& inner, AddRequest request, PendingSource source,
                                   std::optional<std::string> page_title, bool silent) {
    auto made = inner.pending().offer(std::move(request), source, std::move(page_title), silent);
    if (!made) return std::unexpected(std::move(made.error()));
    return {};
}

void new_pending_links(Inner& inner, std::vector<std::pair<std::string, std::string>> links,
                       AddRequest tmpl) {
    inner.pending().new_pending_links(links, LinksSource::Browser, std::move(tmpl));
}

}  // namespace jorv::core::adds
