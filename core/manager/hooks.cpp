// Entry points that later work fills: the play-readiness checks. The manager already calls them where
// they belong.
#include "core/manager/records.hpp"

namespace jorv::core {

void Inner::ready_check() {}

}  // namespace jorv::core
