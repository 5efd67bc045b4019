#pragma once
// Where the relay hands browser downloads and link lists over to the adds.
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/requests.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::core::adds {

std::expected<void, Failure> offer(Inner& inner, AddRequest request, PendingSource source,
                                   std::optional<std::string> page_title, bool silent);
void new_pending_links(Inner& inner, std::vector<std::pair<std::string, std::string>> links, AddRequest tmpl);

}  // namespace jorv::core::adds
