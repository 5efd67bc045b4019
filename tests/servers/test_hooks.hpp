#pragma once
// The one way for tests to make HTTP clients trust a CA of their own. It lives with the tests so that
// nothing the program ships can reach it.
#include <filesystem>

#include "core/net/http.hpp"
#include "core/net/pac.hpp"

namespace jorv::core::http {

struct TestHooks {
    // Clients from this builder trust only the given CA (in place of the system trust store).
    static void trust_ca(ClientBuilder& builder, const std::filesystem::path& ca_file) {
        builder.trust_only(ca_file.string());
    }
    // Clients from this builder connect to 127.0.0.1 for the host name, whatever it resolves to.
    static void pin_host(ClientBuilder& builder, std::string host) { builder.pin_host(std::move(host)); }
    // Clients from this builder show their connections to 127.0.0.1 at the port to a connection rule as
    // connections to `ip`, so that a local server can stand for one on the internet.
    static void show_address(ClientBuilder& builder, int port, std::string ip) {
        builder.show_address(port, std::move(ip));
    }
    // Every client this cache builds from now on trusts only the given CA.
    static void trust_ca(Clients& clients, const std::filesystem::path& ca_file) {
        clients.trusted_ca_file_ = ca_file.string();
    }
    // Every https fetch of a proxy script from now on trusts only the given CA; an empty path undoes it.
    static void trust_ca_for_scripts(const std::filesystem::path& ca_file) {
        if (ca_file.empty()) {
            pac::FetchHooks::set_builder_hook({});
            return;
        }
        pac::FetchHooks::set_builder_hook([ca = ca_file](ClientBuilder& b) { trust_ca(b, ca); });
    }
    // The limit of one whole fetch of a proxy script.
    static void script_fetch_limit(std::chrono::milliseconds limit) {
        pac::FetchHooks::set_fetch_limit(limit);
    }
};

}  // namespace jorv::core::http
