#include "core/net/http_handle.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include <curl/curl.h>

#include "core/net/http_reactor.hpp"

namespace jorv::core::http::detail {
namespace {

// libcurl before 8.9 has no option for the keep-alive probe count.
int on_sockopt(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int probes = 3;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    return CURL_SOCKOPT_OK;
}

void set_socket_options(CURL* e) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
}

// Asked by libcurl once the connection of a request stands (new or reused), before the request goes out.
int on_prereq(void* user, char* primary_ip, char*, int primary_port, int) {
    auto* t = static_cast<Transfer*>(user);
    auto verdict = judge_connection(*t, primary_ip ? primary_ip : "", primary_port);
    if (verdict) return CURL_PREREQFUNC_OK;
    t->state.lock()->refusal = std::move(verdict.error());
    return CURL_PREREQFUNC_ABORT;
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The first proxy rule for the address's scheme, if any.
const ProxyRule* rule_for(const ClientConfig& config, const Address& address) {
    for (const auto& rule : config.rules)
        if (rule.scope == ProxyRule::Scope::All ||
            (rule.scope == ProxyRule::Scope::Http && address.scheme == "http") ||
            (rule.scope == ProxyRule::Scope::Https && address.scheme == "https"))
            return &rule;
    return nullptr;
}

// Whether libcurl connects to the server itself rather than to a proxy. A bypass list is not read: an
// address it lets go directly is still taken for a proxied one.
bool goes_direct(const ClientConfig& config, const Address& address,
                 const std::optional<std::string>& chosen_proxy) {
    switch (config.proxy_mode) {
        case ClientConfig::ProxyMode::Direct:
            return true;
        case ClientConfig::ProxyMode::Rules:
            return rule_for(config, address) == nullptr;
        case ClientConfig::ProxyMode::Chooser:
            return !chosen_proxy || chosen_proxy->empty();
        case ClientConfig::ProxyMode::System:
            // libcurl reads http_proxy only in lower case.
            if (address.scheme == "http" ? env_set("http_proxy")
                                         : env_set("https_proxy") || env_set("HTTPS_PROXY"))
                return false;
            return !env_set("all_proxy") && !env_set("ALL_PROXY");
    }
    return false;
}

// The SOCKS proxy libcurl goes through for the address, with its user, when the settings name one: it
// only connects, so the connection is still the reactor's own to speak HTTP on.
std::optional<std::string> socks_proxy(const ClientConfig& config, const Address& address,
                                       const std::optional<std::string>& chosen_proxy) {
    auto socks = [](std::string_view url) { return ascii_lower(url.substr(0, 5)) == "socks"; };
    if (config.proxy_mode == ClientConfig::ProxyMode::Chooser)
        return chosen_proxy && socks(*chosen_proxy) ? chosen_proxy : std::nullopt;
    if (config.proxy_mode != ClientConfig::ProxyMode::Rules) return std::nullopt;
    const ProxyRule* rule = rule_for(config, address);
    if (!rule || !socks(rule->url)) return std::nullopt;
    // A connection made with one login must not serve a request that names another.
    return rule->url + (rule->user ? " as " + *rule->user + ":" + rule->password : "");
}

// Which idle connections of the reactor's own may serve a request to the address.
std::string own_server(const Address& address) {
    return address.scheme + "://" + address.host + ":" + std::to_string(address.port.value_or(80));
}

// The head of a GET as libcurl sends it: Host and Accept unless the request has its own, then the
// request's headers in their order.
std::optional<std::string> own_request(const Address& address, const Request& req) {
    http1::Fields fields;
    if (!req.headers.contains("Host")) {
        std::uint16_t port = address.port.value_or(80);
        fields.emplace_back("Host", port == 80 ? address.host : address.host + ":" + std::to_string(port));
    }
    if (!req.headers.contains("Accept")) fields.emplace_back("Accept", "*/*");
    for (const auto& [name, value] : req.headers) fields.emplace_back(name, value);
    std::string target = address.path.empty() ? "/" : address.path;
    if (address.query) target += "?" + *address.query;
    return http1::request_head("GET", target, fields);
}

// Which path the request takes, and the connection rule for a connection straight to the server.
void choose_path(Transfer& t, const ClientConfig& config, const Address& address, const Request& req,
                 bool direct, const std::optional<std::string>& socks) {
    CURL* e = t.easy.get();
    t.no_body = req.method == "HEAD";
    // Nothing of libcurl is needed past the connection: it only connects, the reactor speaks HTTP.
    auto own = (direct || socks) && address.scheme == "http" && req.method == "GET" && !req.body
                   ? own_request(address, req)
                   : std::nullopt;
    t.connect_only = own.has_value();
    if (t.connect_only) {
        curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
        t.request = std::move(*own);
        t.server = own_server(address) + (socks ? " via " + *socks : "");
        // A pinned name reaches another address than the same name unpinned.
        if (std::ranges::find(config.pinned_hosts, address.host) != config.pinned_hosts.end())
            t.server += " at 127.0.0.1";
    }
    if (config.connection && direct) {
        t.connection = config.connection;
        t.shown_addresses = config.shown_addresses;
        // The reactor asks it itself of its own connections.
        if (!t.connect_only) {
            curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
            curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
        }
    }
}

}  // namespace

std::expected<void, std::string> judge_connection(const Transfer& t, std::string_view ip, int port) {
    for (const auto& [shown_port, shown] : t.shown_addresses)
        if (ip == "127.0.0.1" && shown_port == port) ip = shown;
    return t.connection(ip, port);
}

}  // namespace jorv::core::http::detail

namespace jorv::core::http {

std::optional<ClientError> scheme_refusal(std::string_view scheme) {
    if (scheme == "http" || scheme == "https") return std::nullopt;
    return ClientError{ClientError::Kind::Scheme, "URL scheme is not allowed", {}};
}

}  // namespace jorv::core::http

namespace jorv::core::http::detail {

std::expected<std::shared_ptr<Transfer>, ClientError> make_transfer(
    const ClientConfig& config, const Request& req, const asio::any_io_executor& ex,
    const std::optional<std::string>& chosen_proxy) {
    auto build_error = [](std::string text) {
        return std::unexpected(ClientError{ClientError::Kind::Build, std::move(text), {}});
    };
    auto address = parse_address(req.url);
    if (!address) {
        ClientError e{
            ClientError::Kind::Url, "builder error: " + common::url::to_string(address.error()), {}};
        e.url_error = address.error();
        return std::unexpected(std::move(e));
    }
    if (auto refused = scheme_refusal(address->scheme)) return std::unexpected(std::move(*refused));
    // Credentials travel only through the login exchange, never from an address's user info.
    std::string url = address->has_credentials ? redact_address(address->href) : address->href;

    auto t = std::make_shared<Transfer>();
    t->url = url;
    t->signal = std::make_unique<Signal>(ex);
    t->easy.reset(curl_easy_init());
    if (!t->easy) return build_error("builder error: cannot create a transfer");
    CURL* e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, curl_buffer_size);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, config.connect_timeout_ms);
    set_socket_options(e);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 60L);
    curl_easy_setopt(
        e, CURLOPT_SSLVERSION,
        static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS,
                     "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
    curl_easy_setopt(
        e, CURLOPT_SSL_CIPHER_LIST,
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305");
    curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384");
    if (config.insecure) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!config.ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, config.ca_file.c_str());
    }
    if (!config.pinned_hosts.empty()) {
        for (const auto& host : config.pinned_hosts) {
            // Any port of the name, to the same port on 127.0.0.1.
            if (!append(t->connect_to, (host + "::127.0.0.1:").c_str()))
                return build_error("builder error: out of memory");
        }
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to.get());
    }
    choose_path(*t, config, *address, req, goes_direct(config, *address, chosen_proxy),
                socks_proxy(config, *address, chosen_proxy));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    switch (config.proxy_mode) {
        case ClientConfig::ProxyMode::System:
            break;  // libcurl reads the proxy environment
        case ClientConfig::ProxyMode::Direct:
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            break;
        case ClientConfig::ProxyMode::Rules: {
            const ProxyRule* chosen = rule_for(config, *address);
            if (!chosen) {
                curl_easy_setopt(e, CURLOPT_PROXY, "");
                break;
            }
            curl_easy_setopt(e, CURLOPT_PROXY, chosen->url.c_str());
            curl_easy_setopt(e, CURLOPT_NOPROXY, chosen->no_proxy.c_str());
            if (chosen->user) {
                curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, chosen->user->c_str());
                curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, chosen->password.c_str());
                curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            }
            break;
        }
        case ClientConfig::ProxyMode::Chooser:
            // The chooser's answer stands for this address: no bypass list, no environment.
            curl_easy_setopt(e, CURLOPT_PROXY, chosen_proxy ? chosen_proxy->c_str() : "");
            curl_easy_setopt(e, CURLOPT_NOPROXY, "");
            break;
    }

    if (req.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
        const std::string& body = req.body ? *req.body : std::string();
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (req.method == "HEAD") {
        // Without it libcurl waits for the body that the answer's Content-Length announces.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    auto add_line = [&](const std::string& line) { return append(t->header_list, line.c_str()); };
    for (const auto& [name, value] : req.headers) {
        if (!valid_header_name(name) || !valid_header_value(value))
            return build_error("builder error: invalid header " + name);
        // "Name;" is libcurl's way to send a header with an empty value.
        if (!add_line(value.empty() ? name + ";" : name + ": " + value))
            return build_error("builder error: out of memory");
    }
    if (req.method == "POST" && !req.headers.contains("Expect") && !add_line("Expect:"))
        return build_error("builder error: out of memory");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list.get());
    return t;
}

}  // namespace jorv::core::http::detail
