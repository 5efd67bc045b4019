#pragma once
// The set-up of one transfer's libcurl handle: the client's configuration (TLS, proxies, time-outs)
// and the request (method, body, headers) turned into easy-handle options.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "core/net/http.hpp"

namespace jorv::core::http::detail {

struct Transfer;

struct ClientConfig {
    long connect_timeout_ms = 30'000;
    bool insecure = false;
    std::string ca_file;  // replaces the system trust store; only the tests' hook sets it
    enum class ProxyMode { System, Direct, Rules, Chooser } proxy_mode = ProxyMode::System;
    std::vector<ProxyRule> rules;
    ProxyChooser chooser;                   // for Chooser
    RedirectRule redirect;                  // empty: at most 15 redirects
    std::vector<std::string> pinned_hosts;  // host names sent to 127.0.0.1; only the tests' hook sets them
    ConnectionRule connection;              // empty: every connection is used
    // Connections to 127.0.0.1 at a port, shown to the connection rule as another address; only the
    // tests' hook sets them.
    std::vector<std::pair<int, std::string>> shown_addresses;
};

// A transfer for the request, ready to be handed to the reactor. `chosen_proxy` is the chooser's answer
// for this address when the configuration has a chooser.
std::expected<std::shared_ptr<Transfer>, ClientError> make_transfer(
    const ClientConfig& config, const Request& req, const asio::any_io_executor& ex,
    const std::optional<std::string>& chosen_proxy);

// The transfer's connection rule on the address libcurl connected to (as the tests show it).
std::expected<void, std::string> judge_connection(const Transfer& t, std::string_view ip, int port);

}  // namespace jorv::core::http::detail
