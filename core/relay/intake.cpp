#include "core/relay/intake.hpp"

#include "core/manager/inner.hpp"

namespace jorv::core::adds {

// Pending offers and link lists come with the adding work; until then the browser keeps its download.
std::expected<void, std::string> offer(Inner&, AddRequest, PendingSource, std::optional<std::string>, bool) {
    return std::unexpected(std::string("Jorv cannot take downloads from the browser yet"));
}

void new_pending_links(Inner&, std::vector<std::pair<std::string, std::string>>, AddRequest) {}

}  // namespace jorv::core::adds
