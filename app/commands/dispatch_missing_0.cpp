/*
 * Instantiates set_missing for the index's first count / kMissingShares commands.
 */
#include "app/commands/dispatch_missing.hpp"

namespace jorv::app::commands {
template void Dispatcher::set_missing_share<0>();
}  // namespace jorv::app::commands
