#pragma once
// The tools' one door to a CA of a local server's own, as the tests and benches have it; only a test build
// has it.
#ifdef JORV_TEST_SWITCHES
#include <string>
#include <utility>

#include "core/net/http.hpp"

namespace jorv::core::http {
struct TestHooks {
    static void trust_ca(Clients& clients, std::string ca_file) {
        clients.trusted_ca_file_ = std::move(ca_file);
    }
};
}  // namespace jorv::core::http
#endif
