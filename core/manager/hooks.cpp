// Entry points that later work fills: the synchronisation re-check, the upkeep of pending offers and
// the play-readiness checks. The manager already calls them where they belong.
#include "core/manager/records.hpp"

namespace jorv::core {

Task<void> Inner::sync_check(std::uint64_t) {
    co_return;
}

void Inner::ready_check() {}

}  // namespace jorv::core
