#pragma once
// The login a request goes with when it gives none of its own.
#include <string>

#include "core/request_context.hpp"

namespace jorv::core {

class Inner;

// `request` with the login saved for `address` (a site login, the address's own user information) where
// it gives none: what a probe and a browser's capture ask for the first answer with.
RequestContext with_saved_login(const Inner& inner, RequestContext request, const std::string& address);

}  // namespace jorv::core
