/*
 * Builds an HTTP client from a connect limit, optional strict redirects, an optional CA file and
 * the proxy settings, returning the first failure as text.
 */
#include "core/net/http.hpp"
#include "core/services.hpp"

namespace jorv::core::http {

std::expected<Client, std::string> service_client(const ProxySettings& proxy, const SecretLookup& secrets,
                                                  std::chrono::milliseconds connect_limit, bool strict) {
    ClientBuilder builder;
    builder.connect_timeout(connect_limit);
    if (strict) builder.redirect_rule(&strict_redirects);
    if (auto ca = services::current().ca_file; !ca.empty()) builder.trust_only(std::move(ca));
    // The builder is moved into apply_proxy, so the client must be built from the one handed back
    // in `first`.
    auto applied = apply_proxy(std::move(builder), proxy, secrets);
    if (!applied) return std::unexpected("cannot create HTTP client: " + applied.error());
    auto client = applied->first.build();
    if (!client) return std::unexpected("cannot create HTTP client: " + client.error());
    return client;
}

}  // namespace jorv::core::http
