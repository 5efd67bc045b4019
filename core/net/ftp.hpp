#pragma once
// The transfer source for ftp:// addresses: a small FTP client of our own over asio, so that the
// command order, the passive-mode choice and every reply text are ours. Each first() and open() logs
// in on a control connection of its own; the data connection of its RETR is the body.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/net/source.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"

namespace jorv::core::ftp {

// The password sent for anonymous logins.
inline constexpr const char* anonymous_password = "jorv@example.org";

// A failure of the FTP wire protocol. `code` is the server's reply code when the server answered
// with an unexpected reply; the text then holds that code.
struct ProtocolError {
    std::string text;
    std::optional<int> code;
    FailureKind kind = FailureKind::Failed;  // of a connection that could not be made
};

// The kind of a connection's failure to be made: a name that does not resolve, nothing listening, no
// answer in time.
FailureKind connect_kind(const std::error_code& ec, bool resolving);

// The error of a RETR that could not be started: 550 is a missing file, anything else is retried.
FetchError retr_error(const ProtocolError& error);

// The bytes that bodies in this process moved from a data connection to a sink through a pipe.
std::uint64_t spliced_bytes();

class Control;

class FtpSource : public Source {
  public:
    // `timeout` bounds the connection step (connect, greeting, login, TYPE I) of every request.
    static std::expected<std::unique_ptr<FtpSource>, std::string> create(
        const std::string& url, const std::optional<std::string>& user,
        const std::optional<std::string>& password, std::chrono::nanoseconds timeout,
        std::optional<std::uint64_t> known);

    Task<std::expected<FirstResult, FetchError>> first() override;
    Task<std::expected<std::unique_ptr<Body>, FetchError>> open(std::uint64_t from,
                                                                std::optional<std::uint64_t> to) override;
    void set_known(std::optional<std::uint64_t> size, FirstResponse first) override;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& path() const { return path_; }
    bool epsv_refused() const { return epsv_refused_.load(std::memory_order_relaxed); }

    FtpSource(const FtpSource&) = delete;
    FtpSource& operator=(const FtpSource&) = delete;

  private:
    FtpSource() = default;

    Task<std::expected<std::unique_ptr<Control>, FetchError>> connect();
    Task<std::expected<std::unique_ptr<Control>, FetchError>> connect_steps();
    Task<std::expected<std::unique_ptr<Body>, FetchError>> retr(std::unique_ptr<Control> control);
    std::optional<std::uint64_t> known() const;

    std::string host_;  // as serialised in the address: an IPv6 address keeps its brackets
    std::string user_;
    std::string password_;
    std::string path_;  // decoded, with its leading "/"
    std::string url_;
    std::chrono::nanoseconds timeout_{};
    std::uint16_t port_ = 21;

    mutable std::mutex known_mutex_;
    std::optional<std::uint64_t> known_;
    std::atomic<bool> epsv_refused_{false};
};

// The one entry point for ftp:// addresses: a direct source, or one through the FTP proxy that the
// settings name for this address.
std::expected<std::unique_ptr<Source>, std::string> source(
    const std::string& url, const std::optional<std::string>& user,
    const std::optional<std::string>& password, std::chrono::nanoseconds timeout,
    std::optional<std::uint64_t> known, const Settings& settings, const SecretLookup& secrets);

}  // namespace jorv::core::ftp
