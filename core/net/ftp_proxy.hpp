#pragma once
// FTP through an HTTP proxy that speaks ftp:// (squid and the like): a GET with the absolute ftp://
// address as the request target, one proxy connection per request, the file read from the answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/net/source.hpp"
#include "core/settings.hpp"

namespace jorv::core::ftp::proxy {

// The FTP proxy entry to use for an address, or none for a direct connection.
std::optional<ProxyServer> proxy_for(const std::string& url, const ProxySettings& proxy);

// Whether a no-proxy list excludes a host, by the HTTP client's rules: "*" matches every host, a
// name matches itself and its subdomains, an address or an address block matches addresses.
bool no_proxy_matches(std::string_view list, std::string_view host);

// What the sources read from the proxy's answer head.
struct ProxyHead {
    int status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<std::uint64_t> range_start;
    std::optional<std::uint64_t> range_total;  // the complete length; absent for "*"
    bool has_content_range = false;
    bool accepts_ranges = false;
    std::optional<std::string> content_type;
    std::optional<std::string> last_modified;
    // squid's FTP gateway labels ranged answers correctly but sends the bytes from twice the offset.
    bool untrusted_ranges = false;
};

// The error for an answer that is neither 200 nor 206.
FetchError status_error(int status);

class ProxyConnection;

class FtpProxySource : public Source {
  public:
    static std::expected<std::unique_ptr<FtpProxySource>, std::string> create(
        const std::string& url, const std::optional<std::string>& user,
        const std::optional<std::string>& password, std::chrono::nanoseconds timeout,
        std::optional<std::uint64_t> known, const ProxyServer& entry, const std::string& proxy_password,
        const std::string& user_agent);

    Task<std::expected<FirstResult, FetchError>> first() override;
    Task<std::expected<std::unique_ptr<Body>, FetchError>> open(std::uint64_t from,
                                                                std::optional<std::uint64_t> to) override;
    void set_known(std::optional<std::uint64_t> size, FirstResponse first) override;

    struct Answer {
        ProxyHead head;
        std::unique_ptr<ProxyConnection> connection;
    };
    // One request through the proxy, up to the answer's head.
    Task<std::expected<Answer, FetchError>> request(std::optional<std::uint64_t> range_start);

    const std::string& target() const { return target_; }
    const std::string& proxy_host() const { return proxy_host_; }
    std::uint16_t proxy_port() const { return proxy_port_; }

  private:
    FtpProxySource() = default;
    Task<std::expected<Answer, FetchError>> exchange(std::optional<std::uint64_t> range_start);
    std::optional<std::uint64_t> known() const;

    std::string proxy_host_;
    std::uint16_t proxy_port_ = 0;
    std::string url_;
    std::chrono::nanoseconds timeout_{};
    std::string host_header_;
    std::string target_;  // carries the FTP login: never logged as it is
    std::optional<std::string> proxy_authorization_;
    std::optional<std::string> user_agent_;
    mutable std::mutex known_mutex_;
    std::optional<std::uint64_t> known_;
};

}  // namespace jorv::core::ftp::proxy
