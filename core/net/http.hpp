#pragma once
// HTTP for the engine: the client (libcurl, driven by one reactor thread), the cache of built clients
// and proxies; the login exchange (Basic and Digest) is in core/net/http_auth.hpp, the header and address
// helpers are in core/net/http_headers.hpp.
//
// A Client is a cheap, shareable handle on a configuration; all clients share the reactor and its
// connections (libcurl reuses a connection only for a matching proxy and TLS configuration; the reactor
// its own plain ones only for the same server and SOCKS proxy). docs/internals/net.md tells the paths.
// Clients speak HTTP/1.1 only, to http and https addresses only, and follow redirects with their own
// loop so that every hop gets its own proxy choice and loses credentials when the origin changes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/url.hpp"
#include "core/net/body_sink.hpp"
#include "core/net/http_auth.hpp"
#include "core/net/http_headers.hpp"
#include "core/net/source.hpp"
#include "core/secrets.hpp"

namespace jorv::core {
struct Settings;
struct ProxySettings;
}  // namespace jorv::core

namespace jorv::core::http {

// ---------------------------------------------------------------------------------------------
// Client

struct Request {
    std::string method = "GET";
    std::string url;
    HeaderMap headers;
    std::optional<std::string> body;  // sent as is; the caller sets Content-Type
};

// A failed request. Callers decide on `kind` (and `curl_code`); the texts are for people only.
struct ClientError {
    enum class Kind {
        Build,      // the request could not be made (an invalid header, no memory)
        Url,        // the address does not parse; `url_error` says why
        Scheme,     // not http or https (also a redirect's target)
        Redirect,   // the redirect rule refused to follow
        ProxyAuth,  // the proxy refused the tunnel with 407
        Tls,        // the server's certificate was not accepted
        Transport,  // connecting, the handshake, reading: everything else on the wire
    };
    ClientError() = default;
    ClientError(Kind k, std::string text, std::vector<std::string> why = {})
        : kind(k), message(std::move(text)), causes(std::move(why)) {}

    Kind kind = Kind::Transport;
    std::string message;
    std::vector<std::string> causes;  // underlying causes, outermost first
    int curl_code = 0;                // libcurl's CURLcode when libcurl reported the failure, else 0
    FailureKind failure = FailureKind::Failed;  // what the pages word it by
    FailureValues values;                       // the values its kind's sentence names
    std::optional<common::url::ParseError> url_error;

    // The message with every cause not already in it, joined by ": ".
    std::string text() const;
};

// Clients fetch http and https addresses only: an address at any other scheme, or a redirect to one, is
// refused with this error. Those that plan fetches ahead ask here too.
std::optional<ClientError> scheme_refusal(std::string_view scheme);

// Whether a libcurl result code means the peer's certificate (or the trust set it is checked against)
// was refused, as opposed to the connection failing.
bool is_certificate_error(int curl_code);

namespace detail {
struct Transfer;
class Reactor;
struct ClientConfig;
}  // namespace detail

// One answer: its head, and its body pulled piece by piece. Destroying it before the end closes the
// connection; after the end the connection goes back to the pool.
class Response {
  public:
    Response() = default;
    Response(Response&&) noexcept = default;
    Response& operator=(Response&& o) noexcept;
    ~Response();

    std::uint16_t status() const { return status_; }
    const std::string& url() const { return url_; }  // the address that answered (after redirects)
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // The first value of a header, or null.
    const std::string* header(std::string_view name) const;

    // The next piece of the body, none at the end. Honours asio's per-operation cancellation; a
    // cancelled call leaves the response destroyable but not to be read further.
    // An empty piece means bytes went to the sink given to send_to() since the last call.
    Task<std::expected<std::optional<Chunk>, ClientError>> next();

    // From now on the body's bytes go to `sink` as they arrive (those already gathered first, on the
    // caller's thread), until it stops or declines them; next() then hands out the rest, and another
    // call sends them to the sink again. Only while the caller holds no piece unwritten. Dropping the
    // response detaches the sink before it returns.
    void send_to(std::shared_ptr<BodySink> sink);

    // The caller comes for the body only after other work: until then it gathers up to its usual
    // buffer instead of holding one read.
    void read_ahead();

  private:
    friend class Client;
    void release();

    std::uint16_t status_ = 0;
    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::shared_ptr<detail::Transfer> transfer_;
    std::shared_ptr<detail::Reactor> reactor_;
};

// One redirect about to be followed: the target, and every address already requested in this chain
// (the first request first, the one that answered with the redirect last).
struct RedirectAttempt {
    std::string next;
    std::vector<std::string> previous;
};
using RedirectRule = std::function<std::expected<void, Failure>(const RedirectAttempt&)>;

// Whether a plain http hop may pass a redirect that keeps to HTTPS: never, or to this machine only.
enum class PlainHop { Refused, ToLoopback };
// The one rule of a redirect that keeps to HTTPS: its next address is https (or, as `plain` lets it, a
// plain one to this machine); else the hop is refused.
std::expected<void, Failure> keeps_to_https(const RedirectAttempt& attempt,
                                            PlainHop plain = PlainHop::Refused);
// For clients that must stay on HTTPS: at most five redirects, only to https or loopback addresses.
std::expected<void, Failure> strict_redirects(const RedirectAttempt& attempt);

// A proxy for some addresses. The URL carries no credentials; `no_proxy` is libcurl's no-proxy list.
struct ProxyRule {
    enum class Scope { All, Http, Https };
    Scope scope = Scope::All;
    std::string url;  // "http://h:p", "socks4://", "socks4a://", "socks5://", "socks5h://"
    std::string no_proxy;
    std::optional<std::string> user;  // Basic login at the proxy when present
    std::string password;
};

// Judges the address a connection reached (its numeric IP, as "192.0.2.1" or "2001:db8::1", and its port)
// before a request is sent on it, new or reused, on every hop. An error text refuses the connection: the
// request then fails with that text.
using ConnectionRule = std::function<std::expected<void, std::string>(std::string_view ip, int port)>;

// Chooses the proxy of one request: given the address, a libcurl proxy address ("http://h:p",
// "socks5h://h:p" ...) or none for a direct connection. Called before every request and every
// redirect hop, possibly from several threads at once; it may block.
using ProxyChooser = std::function<std::optional<std::string>(const std::string& url)>;

class Client;

class ClientBuilder {
  public:
    ClientBuilder();
    ClientBuilder& connect_timeout(std::chrono::milliseconds t);
    ClientBuilder& accept_invalid_certs(bool on);
    // Replaces the default rule (at most 15 redirects).
    ClientBuilder& redirect_rule(RedirectRule rule);
    // Direct connections only; the proxy environment is not read.
    ClientBuilder& no_proxy();
    // Adds a rule; the first rule that applies to an address is used, and the proxy environment is
    // no longer read. An address no rule applies to goes directly.
    ClientBuilder& proxy(ProxyRule rule);
    // Replaces every rule: each request asks the chooser (proxy auto-config). The environment is not read.
    ClientBuilder& proxy_chooser(ProxyChooser chooser);
    // True when the proxy choice was left to the environment.
    bool uses_system_proxy() const;
    // The rules added so far (none for direct connections or the environment).
    std::vector<ProxyRule> proxy_rules() const;

    std::expected<Client, std::string> build() const;

  private:
    friend struct TestHooks;
    friend class Clients;
    friend std::expected<Client, std::string> service_client(const ProxySettings& proxy,
                                                             const SecretLookup& secrets,
                                                             std::chrono::milliseconds connect_limit,
                                                             bool strict);
    void trust_only(std::string ca_file);  // reachable from the tests' hook only
    void pin_host(std::string host);       // reachable from the tests' hook only
    // Reachable from the tests' hook only.
    void show_address(int port, std::string ip);
    std::shared_ptr<detail::ClientConfig> config_;
};

class Client {
  public:
    Client() = default;
    // Sends the request and waits for the head of the final answer (redirects followed as the rule
    // says). Honours asio's per-operation cancellation.
    Task<std::expected<Response, ClientError>> execute(Request request) const;
    // The same client with one more rule asked before each redirect, ahead of its own.
    Client with_redirect_check(RedirectRule check) const;
    // The same client with the rule asked of every direct connection. A request that goes through a
    // proxy is not judged: the proxy, not this client, reaches the server.
    Client with_connection_check(ConnectionRule check) const;

    bool valid() const { return config_ != nullptr; }
    bool same_as(const Client& o) const { return config_ == o.config_; }

  private:
    friend class ClientBuilder;
    friend struct TestHooks;
    std::shared_ptr<const detail::ClientConfig> config_;
    std::shared_ptr<detail::Reactor> reactor_;
};

// ---------------------------------------------------------------------------------------------
// Building clients from the settings

enum class ProxyKeep { Always, TenMinutes, Never };

// Turns the proxy settings into the builder's proxy rules, with passwords from the secret lookup.
std::expected<std::pair<ClientBuilder, ProxyKeep>, std::string> apply_proxy(ClientBuilder builder,
                                                                            const ProxySettings& proxy,
                                                                            const SecretLookup& secrets);

// A client of the maker's outside services (status, statistics): the proxy of the settings, the given
// connection limit, the strict redirect rule when `strict`; in a test build, trust only in the CA the test
// services name. A failure is "cannot create HTTP client: {}".
std::expected<Client, std::string> service_client(const ProxySettings& proxy, const SecretLookup& secrets,
                                                  std::chrono::milliseconds connect_limit, bool strict);

// Process-wide TLS and libcurl set-up; only the first call does anything.
void init_tls();

// The body bytes that went from a plain HTTP connection to a sink through a pipe, in this process.
std::uint64_t spliced_bytes();

// The engine's cache of built clients, keyed by what shapes a client: the proxy settings, the
// certificate switch and the time-out. Concurrent requests for one key share one build.
class Clients {
  public:
    Clients() = default;
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    // May block while another caller builds the same client.
    std::expected<Client, std::string> get(const Settings& settings, const SecretLookup& secrets);
    void clear();

    static std::string key(const Settings& settings);

  private:
    friend struct TestHooks;
    struct Cached {
        Client client;
        std::optional<std::chrono::steady_clock::time_point> expires;
    };
    struct Flight;
    class Landing;

    std::optional<Client> cached(const std::string& key);
    void insert(const std::string& key, Client client, ProxyKeep keep);
    std::expected<Client, std::string> build(const Settings& settings, const SecretLookup& secrets);

    std::mutex cache_mutex_;
    std::map<std::string, Cached> cache_;
    std::mutex flights_mutex_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
    std::string trusted_ca_file_;  // set only by the tests' hook
};

// ---------------------------------------------------------------------------------------------
// What one answer told

struct ResponseMeta {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<ContentRange> content_range;
    std::optional<std::chrono::seconds> retry_after;
    bool accept_ranges = false;
    std::string url;
    std::optional<std::string> content_type;
    std::optional<std::string> content_disposition;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;

    static ResponseMeta from_response(const Response& answer);
    static ResponseMeta from_head(std::uint16_t status, std::string url,
                                  const std::vector<std::pair<std::string, std::string>>& headers);
    // The content type up to ";", trimmed, lower case.
    std::optional<std::string> mime() const;
};

}  // namespace jorv::core::http
