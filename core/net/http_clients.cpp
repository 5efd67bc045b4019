// Turning the settings into clients: the proxy rules, and the cache of built clients.
#include <condition_variable>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "core/net/curl_handles.hpp"
#include "core/net/http.hpp"
#include "core/net/pac.hpp"
#include "core/settings.hpp"

#include <curl/curl.h>

namespace jorv::core::http {

namespace {

// A proxy address libcurl would refuse fails here, with libcurl's text.
std::expected<void, std::string> check_proxy_url(const std::string& url) {
    CurlUrl h(curl_url());
    if (!h) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
    // The flag admits schemes that libcurl has no transfer protocol for, such as socks5h; without
    // it, a SOCKS proxy address would be refused here.
    auto rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    return {};
}

// The way a text is quoted in logs: quotes and backslashes escaped, control bytes as \u{..}.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Read as unsigned, bytes from 128 up are neither below 32 nor 127, so UTF-8 text passes
    // through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c == 127) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// Returns the builder together with how long insert() may keep the client made from it. An error
// means that a manual proxy address was refused.
std::expected<std::pair<ClientBuilder, ProxyKeep>, std::string> apply_proxy(ClientBuilder builder,
                                                                            const ProxySettings& proxy,
                                                                            const SecretLookup& secrets) {
    if (proxy.mode == "none") {
        builder.no_proxy();
        return std::pair{std::move(builder), ProxyKeep::Always};
    }
    if (proxy.mode == "manual") {
        std::vector<ProxyRule> rules;
        // The login stays out of the URL and is handed to libcurl separately. The secret is looked
        // up only when a user is named, and a missing one becomes an empty password.
        auto add = [&](ProxyRule::Scope scope, std::string scheme, const std::string& host,
                       std::uint16_t port, const std::string& user,
                       std::string_view secret_key) -> std::expected<void, std::string> {
            ProxyRule rule;
            rule.scope = scope;
            rule.url = scheme + "://" + host + ":" + std::to_string(port);
            rule.no_proxy = proxy.bypass;
            if (auto ok = check_proxy_url(rule.url); !ok) return ok;
            if (!user.empty()) {
                rule.user = user;
                rule.password = secrets.secret(secret_key).value_or("");
            }
            rules.push_back(std::move(rule));
            return {};
        };
        // Order matters: rule_for takes the first rule that fits, and this one fits both http and
        // https, so it wins over the rules added below.
        if (proxy.socks) {
            auto host = std::string(trim(proxy.socks->host));
            if (!host.empty()) {
                const auto& s = *proxy.socks;
                // With remote_dns the proxy resolves the host name, otherwise libcurl does.
                // Version 4 with remote_dns gives socks4a; every version other than 4 is taken as
                // 5.
                std::string scheme = s.version == 4 ? (s.remote_dns ? "socks4a" : "socks4")
                                                    : (s.remote_dns ? "socks5h" : "socks5");
                if (auto ok = add(ProxyRule::Scope::All, scheme, host, s.port, s.user, "proxy:socks"); !ok)
                    return std::unexpected(ok.error());
            }
        }
        if (proxy.http) {
            auto host = std::string(trim(proxy.http->host));
            if (!host.empty())
                if (auto ok = add(ProxyRule::Scope::Http, "http", host, proxy.http->port, proxy.http->user,
                                  "proxy:http");
                    !ok)
                    return std::unexpected(ok.error());
        }
        if (proxy.https) {
            auto host = std::string(trim(proxy.https->host));
            // The proxy is spoken to in plain HTTP and tunnels the TLS connection (CONNECT).
            if (!host.empty())
                if (auto ok = add(ProxyRule::Scope::Https, "http", host, proxy.https->port, proxy.https->user,
                                  "proxy:https");
                    !ok)
                    return std::unexpected(ok.error());
        }
        // Manual mode with only blank hosts means a direct connection, not a return to the proxy
        // environment.
        if (rules.empty()) builder.no_proxy();
        for (auto& r : rules) builder.proxy(std::move(r));
        return std::pair{std::move(builder), ProxyKeep::Always};
    }
    if (proxy.mode == "pac") {
        // A script that cannot be had or started leaves the system's settings in charge; the client
        // is not cached, so the next build tries the script again.
        auto text = pac::load_pac(proxy.pac_url);
        // A failed load is passed on as the resolver's error, so one branch below handles both
        // failures.
        auto resolver = text ? pac::Pac::from_script(*text) : std::unexpected(text.error());
        if (!resolver) {
            common::log::get("http").warn("PAC {} unusable ({}); using the system proxy settings",
                                          debug_quoted(redact_address(proxy.pac_url)), resolver.error());
            return std::pair{std::move(builder), ProxyKeep::Never};
        }
        // The chooser holds the only handle of the resolver: releasing the client ends its workers.
        builder.proxy_chooser(
            [pac = std::move(*resolver)](const std::string& url) -> std::optional<std::string> {
                // Runs for each hop of a request. An empty answer makes make_transfer set an empty
                // proxy, which is a direct connection.
                auto address = common::url::parse(url);
                if (!address) return std::nullopt;
                auto proxy_url = pac.first_proxy_url(*address);
                if (!proxy_url) return std::nullopt;
                auto port = proxy_url->port_or_default();
                // Rebuilt from scheme, host and port alone, so nothing else in the script's answer
                // reaches libcurl.
                return std::string(proxy_url->scheme()) + "://" + std::string(proxy_url->hostname()) +
                       (port ? ":" + std::to_string(*port) : std::string());
            });
        return std::pair{std::move(builder), ProxyKeep::TenMinutes};
    }
    // Any other mode leaves the builder's proxy choice as it came in.
    return std::pair{std::move(builder), ProxyKeep::Always};
}

// ---------------------------------------------------------------------------------------------
// Clients

struct Clients::Flight {
    std::mutex mutex;
    std::condition_variable done;
    // Empty while the build runs; once set, it holds either the client or the error text.
    std::optional<std::expected<Client, std::string>> result;

    void finish(const std::expected<Client, std::string>& r) {
        {
            std::lock_guard lock(mutex);
            // The first result stands, which lets Landing call finish() again without replacing
            // the real one.
            if (!result) result = r;
        }
        done.notify_all();
    }
    std::expected<Client, std::string> wait() {
        std::unique_lock lock(mutex);
        // The predicate also covers a build that finished before this thread began to wait.
        done.wait(lock, [&] { return result.has_value(); });
        return *result;
    }
};

// Ends a flight however the build ends: waiters never wait forever.
class Clients::Landing {
  public:
    Landing(Clients& c, std::string key, std::shared_ptr<Flight> f)
        : clients_(c), key_(std::move(key)), flight_(std::move(f)) {}
    // The key goes first, so that when a build throws, a new caller starts a fresh build instead
    // of joining the failed one. After a normal build, get() has already set the result and the
    // text below is ignored.
    ~Landing() {
        {
            std::lock_guard lock(clients_.flights_mutex_);
            clients_.flights_.erase(key_);
        }
        flight_->finish(std::unexpected(std::string("cannot create HTTP client")));
    }
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;

  private:
    Clients& clients_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
};

// The timeout enters as set, not clamped: 3 and 5 give two entries though both connect with 5
// seconds. The password from the secret lookup is not part of the key, so a cached client keeps
// the one it was built with.
std::string Clients::key(const Settings& settings) {
    return common::json::write(settings.proxy) + "|" + (settings.ignore_cert_errors ? "true" : "false") +
           "|" + std::to_string(settings.timeout_secs);
}

std::optional<Client> Clients::cached(const std::string& key) {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    // An expired entry is only passed over; the next insert() for the key replaces it.
    if (it->second.expires && std::chrono::steady_clock::now() >= *it->second.expires) return std::nullopt;
    return it->second.client;
}

void Clients::insert(const std::string& key, Client client, ProxyKeep keep) {
    if (keep == ProxyKeep::Never) return;
    Cached entry{std::move(client), std::nullopt};
    if (keep == ProxyKeep::TenMinutes)
        entry.expires = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    std::lock_guard lock(cache_mutex_);
    // The whole cache is dropped rather than its oldest entry: it grows to nine, and the next
    // insert leaves just the new one. Clients already handed out are copies and stay usable.
    if (cache_.size() > 8) cache_.clear();
    cache_.insert_or_assign(key, std::move(entry));
}

// Callers that ask for the same key at once share one build: the first runs it, the others block
// until it ends and get the same result, error included. Errors are not cached, so a later call
// tries again.
std::expected<Client, std::string> Clients::get(const Settings& settings, const SecretLookup& secrets) {
    std::string key = Clients::key(settings);
    if (auto hit = cached(key)) return *hit;

    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(flights_mutex_);
        if (auto it = flights_.find(key); it != flights_.end()) {
            auto other = it->second;
            // Waiting with the lock held would stall callers for other keys, and a build that
            // throws could never end, as Landing needs this mutex before it wakes the waiters.
            lock.unlock();
            return other->wait();
        }
        flight = std::make_shared<Flight>();
        flights_.emplace(key, flight);
    }
    // Made outside the locked block, because its destructor takes flights_mutex_ itself.
    Landing landing(*this, key, flight);
    std::expected<Client, std::string> result = std::unexpected(std::string());
    // Another thread may have finished this key between the first look and the lock. Its client is
    // cached before its flight is removed, so a second look finds it.
    if (auto hit = cached(key)) {
        result = *hit;
    } else {
        result = build(settings, secrets);
    }
    // Must come before Landing is destroyed, or the waiters would get its general error.
    flight->finish(result);
    return result;
}

std::expected<Client, std::string> Clients::build(const Settings& settings, const SecretLookup& secrets) {
    init_tls();
    ClientBuilder builder;
    // Limits connecting only, not the whole transfer: 0 becomes 5 seconds and 300 becomes 60.
    auto secs = std::clamp<std::uint32_t>(settings.timeout_secs, 5, 60);
    builder.connect_timeout(std::chrono::seconds(secs)).accept_invalid_certs(settings.ignore_cert_errors);
    if (!trusted_ca_file_.empty()) builder.trust_only(trusted_ca_file_);
    auto applied = apply_proxy(std::move(builder), settings.proxy, secrets);
    if (!applied) return std::unexpected(applied.error());
    auto client = applied->first.build();
    if (!client) return std::unexpected("cannot create HTTP client: " + client.error());
    // Only a built client gets here; one on the fallback for an unusable script carries Never and
    // is not stored.
    insert(Clients::key(settings), *client, applied->second);
    return client;
}

void Clients::clear() {
    std::lock_guard lock(cache_mutex_);
    cache_.clear();
}

}  // namespace jorv::core::http
