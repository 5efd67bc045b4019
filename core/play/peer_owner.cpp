/*
 * Asks socket diagnostics who owns the connection between two IPv4 ends; finding no owner counts
 * as no match.
 */
#include "core/play/peer_owner.hpp"

#include "common/sock_diag.hpp"

namespace jorv::core::play {

bool socket_is_users(SocketEnd from, SocketEnd to, uid_t uid) {
    namespace diag = common::sock_diag;
    auto owner = diag::owner_of(diag::v4(from.address, from.port), diag::v4(to.address, to.port));
    return owner && *owner == uid;
}

}  // namespace jorv::core::play
