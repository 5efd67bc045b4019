#pragma once
// The login exchange of HTTP: Basic and Digest (RFC 7616), answered only after a server asks.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/net/http_headers.hpp"

namespace jorv::core::http {

// A download's credentials and the server's current challenge. Nothing is sent before a server asks;
// shared by all connections of one download.
class Auth {
  public:
    enum class Scheme { None, Basic, Digest };

    Auth(std::string user, std::string password);
    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    // Reads the WWW-Authenticate values of a 401 answer. True when the challenge changed, so another
    // attempt is worthwhile.
    bool on_challenge(const std::vector<std::pair<std::string, std::string>>& headers);

    // The Authorization value for one request under the current challenge; none before a challenge,
    // when the value would not be a valid header value, or when no random client nonce can be had. `body` is
    // the request's entity (empty for GET), hashed under qop auth-int. With `allow_basic` false a Basic
    // challenge yields no value (the request would go in the clear).
    std::optional<std::string> header(std::string_view method, const Address& address,
                                      std::string_view body = {}, bool allow_basic = true) const;
    // The same with a chosen client nonce, for known-answer checks.
    std::optional<std::string> header_with_cnonce(std::string_view method, const Address& address,
                                                  std::string_view body, std::string_view cnonce,
                                                  bool allow_basic = true) const;

    Scheme scheme() const;

  private:
    struct Basic {};
    struct Digest {
        std::string realm;
        std::string nonce;
        std::optional<std::string> opaque;
        std::string algorithm;
        std::optional<std::string> qop;
    };
    using Challenge = std::variant<std::monostate, Basic, Digest>;

    std::string user_;
    std::string password_;
    mutable std::mutex mutex_;
    Challenge challenge_;
    mutable std::atomic<std::uint32_t> nonce_count_{0};
};

}  // namespace jorv::core::http
