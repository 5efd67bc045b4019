// The HTTP client's public face: the builder, the request with its redirect loop, and the answer whose
// body the consumer pulls from the reactor (core/net/http_reactor.hpp).
#include <curl/curl.h>

#include "common/async.hpp"
#include "core/net/http.hpp"
#include "core/net/http_handle.hpp"
#include "core/net/http_reactor.hpp"
#include "core/rt.hpp"

namespace jorv::core::http {

namespace detail {

// ---------------------------------------------------------------------------------------------
// Consumer side

// The kinds of libcurl's results that the pages word; the name's host is added by the caller, who knows it.
static FailureKind failure_of(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return FailureKind::NameNotFound;
        case CURLE_COULDNT_CONNECT:
            return FailureKind::Refused;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::TimedOut;
        case CURLE_SSL_CONNECT_ERROR:
            return FailureKind::TlsFailed;
        case CURLE_TOO_MANY_REDIRECTS:
            return FailureKind::TooManyRedirects;
        default:
            return is_certificate_error(result) ? FailureKind::TlsUntrusted : FailureKind::Failed;
    }
}

static ClientError error_of(const TransferState& t) {
    ClientError e;
    // A CONNECT answer always comes from the proxy: 401 there (as some proxies send for a wrong
    // password) means the same as 407.
    e.curl_code = static_cast<int>(t.result);
    if (t.refusal) {
        e.kind = ClientError::Kind::Transport;
        e.message = *t.refusal;
        return e;
    }
    if (t.connect_code == 407 || t.connect_code == 401)
        e.kind = ClientError::Kind::ProxyAuth;
    else if (is_certificate_error(e.curl_code))
        e.kind = ClientError::Kind::Tls;
    else
        e.kind = ClientError::Kind::Transport;
    const std::string_view said = curl_easy_strerror(t.result);
    e.message = t.result == CURLE_COULDNT_CONNECT ? "Could not connect to the server" : std::string(said);
    e.failure = failure_of(t.result);
    // libcurl's own detail often ends in the words of its code again: they are said once.
    std::string_view detail = t.detail;
    if (detail.ends_with(said) && detail.size() > said.size() + 2 &&
        detail.substr(detail.size() - said.size() - 2, 2) == ": ")
        detail.remove_suffix(said.size() + 2);
    if (!detail.empty() && detail != said && detail != e.message) e.causes.emplace_back(detail);
    return e;
}

static ClientError cancelled_error() {
    ClientError e{ClientError::Kind::Transport, "the request was cancelled", {}};
    e.failure = FailureKind::Cancelled;
    return e;
}

// Waits until the transfer's head is complete (or it failed).
static Task<std::expected<void, ClientError>> wait_head(std::shared_ptr<Transfer> t) {
    for (;;) {
        {
            auto s = t->state.lock();
            if (s->head_done()) co_return std::expected<void, ClientError>{};
            if (s->done()) {
                if (s->result != CURLE_OK) co_return std::unexpected(error_of(*s));
                co_return std::unexpected(
                    ClientError{ClientError::Kind::Transport, "the server sent no answer", {}});
            }
            s->sleep();
        }
        if (!co_await t->signal->wait()) co_return std::unexpected(cancelled_error());
    }
}

}  // namespace detail

bool is_certificate_error(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

std::string ClientError::text() const {
    std::string out = message;
    for (const auto& cause : causes)
        if (out.find(cause) == std::string::npos) out += ": " + cause;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Response

Response& Response::operator=(Response&& o) noexcept {
    if (this != &o) {
        release();
        status_ = o.status_;
        url_ = std::move(o.url_);
        headers_ = std::move(o.headers_);
        transfer_ = std::move(o.transfer_);
        reactor_ = std::move(o.reactor_);
    }
    return *this;
}

Response::~Response() {
    release();
}

void Response::release() {
    // Detached here, not on the reactor thread: no byte may reach the sink once the owner moved on.
    // What nobody will read goes back to the pool now, not once the reactor gets to the transfer.
    Chunk unread;
    if (transfer_) unread = transfer_->state.lock()->detach();
    if (transfer_ && reactor_) reactor_->discard(std::move(transfer_));
    transfer_.reset();
}

const std::string* Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (iequals(n, name)) return &v;
    return nullptr;
}

void Response::send_to(std::shared_ptr<BodySink> sink) {
    if (!transfer_) return;
    Chunk drained;  // given back to the pool once the lock is released
    bool resume = transfer_->state.lock()->send_to(std::move(sink), drained);
    if (resume) reactor_->resume(transfer_);
}

void Response::read_ahead() {
    if (!transfer_) return;
    if (transfer_->state.lock()->read_ahead()) reactor_->resume(transfer_);
}

Task<std::expected<std::optional<Chunk>, ClientError>> Response::next() {
    auto t = transfer_;
    auto reactor = reactor_;
    if (!t) co_return std::optional<Chunk>{};
    for (;;) {
        Chunk out;
        bool resume = false;
        {
            using Found = detail::TransferState::Found;
            auto s = t->state.lock();
            auto found = s->pull(out, resume);
            // News of bytes the sink took is an empty piece.
            if (found == Found::News) co_return std::optional<Chunk>(Chunk{});
            if (found == Found::End) {
                if (s->result != CURLE_OK) co_return std::unexpected(detail::error_of(*s));
                co_return std::optional<Chunk>{};
            }
        }
        if (!out.empty()) {
            if (resume) reactor->resume(t);
            co_return std::optional<Chunk>(std::move(out));
        }
        if (!co_await t->signal->wait()) co_return std::unexpected(detail::cancelled_error());
    }
}

// ---------------------------------------------------------------------------------------------
// Client

void init_tls() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ClientBuilder::ClientBuilder() : config_(std::make_shared<detail::ClientConfig>()) {}

ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds t) {
    config_->connect_timeout_ms = static_cast<long>(t.count());
    return *this;
}

ClientBuilder& ClientBuilder::accept_invalid_certs(bool on) {
    config_->insecure = on;
    return *this;
}

ClientBuilder& ClientBuilder::redirect_rule(RedirectRule rule) {
    config_->redirect = std::move(rule);
    return *this;
}

ClientBuilder& ClientBuilder::no_proxy() {
    config_->proxy_mode = detail::ClientConfig::ProxyMode::Direct;
    config_->rules.clear();
    return *this;
}

ClientBuilder& ClientBuilder::proxy_chooser(ProxyChooser chooser) {
    config_->proxy_mode = detail::ClientConfig::ProxyMode::Chooser;
    config_->rules.clear();
    config_->chooser = std::move(chooser);
    return *this;
}

ClientBuilder& ClientBuilder::proxy(ProxyRule rule) {
    config_->proxy_mode = detail::ClientConfig::ProxyMode::Rules;
    config_->rules.push_back(std::move(rule));
    return *this;
}

void ClientBuilder::trust_only(std::string ca_file) {
    config_->ca_file = std::move(ca_file);
}

void ClientBuilder::pin_host(std::string host) {
    config_->pinned_hosts.push_back(std::move(host));
}

void ClientBuilder::show_address(int port, std::string ip) {
    config_->shown_addresses.emplace_back(port, std::move(ip));
}

std::vector<ProxyRule> ClientBuilder::proxy_rules() const {
    return config_->rules;
}

bool ClientBuilder::uses_system_proxy() const {
    return config_->proxy_mode == detail::ClientConfig::ProxyMode::System;
}

std::expected<Client, std::string> ClientBuilder::build() const {
    init_tls();
    Client c;
    try {
        c.reactor_ = detail::Reactor::get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // A copy, so that a builder used again cannot change a client already handed out.
    c.config_ = std::make_shared<const detail::ClientConfig>(*config_);
    return c;
}

static std::expected<void, Failure> default_redirects(const RedirectAttempt& attempt) {
    if (attempt.previous.size() > 15)
        return std::unexpected(Failure(FailureKind::TooManyRedirects, "too many redirects"));
    return {};
}

Client Client::with_redirect_check(RedirectRule check) const {
    if (!config_) return *this;
    auto config = std::make_shared<detail::ClientConfig>(*config_);
    config->redirect = [check = std::move(check), own = config_->redirect](
                           const RedirectAttempt& attempt) -> std::expected<void, Failure> {
        if (auto verdict = check(attempt); !verdict) return verdict;
        return own ? own(attempt) : default_redirects(attempt);
    };
    Client c;
    c.config_ = std::move(config);
    c.reactor_ = reactor_;
    return c;
}

Client Client::with_connection_check(ConnectionRule check) const {
    if (!config_) return *this;
    auto config = std::make_shared<detail::ClientConfig>(*config_);
    config->connection = [check = std::move(check), own = config_->connection](
                             std::string_view ip, int port) -> std::expected<void, std::string> {
        if (auto verdict = check(ip, port); !verdict) return verdict;
        return own ? own(ip, port) : std::expected<void, std::string>{};
    };
    Client c;
    c.config_ = std::move(config);
    c.reactor_ = reactor_;
    return c;
}

// Drains a small redirect body so that its connection can be reused; a large one is dropped.
static Task<void> drain(Response& r) {
    std::size_t total = 0;
    for (;;) {
        auto piece = co_await r.next();
        if (!piece || !*piece) co_return;
        total += (*piece)->size();
        if (total > 64 * 1024) co_return;
    }
}

Task<std::expected<Response, ClientError>> Client::execute(Request req) const {
    auto config = config_;
    auto reactor = reactor_;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> chain;
    // Every hop takes the headers as given for the first address, so that what the origin rule keeps
    // from one hop comes back on a later hop to that origin, and nothing a hop dropped comes back elsewhere.
    auto owner = parse_address(req.url);
    HeaderMap given = req.headers;
    for (;;) {
        // Every hop gets its own proxy choice. The chooser may wait for a proxy script, so it runs
        // as blocking work when a runtime is there to take it.
        std::optional<std::string> chosen_proxy;
        if (config->proxy_mode == detail::ClientConfig::ProxyMode::Chooser && config->chooser) {
            auto choose = [chooser = config->chooser, url = req.url] { return chooser(url); };
            if (rt::current() || rt::handle())
                chosen_proxy = co_await rt::blocking(std::move(choose));
            else
                chosen_proxy = choose();
        }
        auto made = detail::make_transfer(*config, req, ex, chosen_proxy);
        if (!made) co_return std::unexpected(std::move(made.error()));
        Response resp;
        resp.transfer_ = *made;
        resp.reactor_ = reactor;
        resp.url_ = (*made)->url;
        reactor->add(*made);
        auto head = co_await detail::wait_head(*made);
        if (!head) {
            auto& e = head.error();
            if (e.failure == FailureKind::NameNotFound)
                if (auto at = parse_address(req.url)) e.values["host"] = at->host;
            co_return std::unexpected(std::move(e));
        }
        {
            auto s = (*made)->state.lock();
            resp.status_ = static_cast<std::uint16_t>(s->status);
            resp.headers_ = s->headers;
        }

        int s = resp.status_;
        const std::string* location = resp.header("Location");
        if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || !location) co_return resp;
        auto next = resolve_address(req.url, *location);
        if (!next) co_return resp;  // a Location that cannot be read: the answer stands as it is
        if (auto refused = scheme_refusal(next->scheme)) co_return std::unexpected(std::move(*refused));

        chain.push_back(req.url);
        RedirectAttempt attempt{next->href, chain};
        auto verdict = config->redirect ? config->redirect(attempt) : default_redirects(attempt);
        if (!verdict) {
            ClientError e{ClientError::Kind::Redirect,
                          "error following redirect for url (" + redact_address(next->href) + ")",
                          {verdict.error().text}};
            e.failure = verdict.error().kind;
            co_return std::unexpected(std::move(e));
        }

        if ((s == 303 && req.method != "HEAD") || ((s == 301 || s == 302) && req.method == "POST")) {
            req.method = "GET";
            req.body.reset();
            given.remove("Content-Type");
            given.remove("Content-Length");
        }
        if (owner) {
            req.headers = headers_for(given, *owner, *next);
        } else {
            req.headers = given;
            drop_credentials(req.headers);
        }
        co_await drain(resp);
        resp = Response{};
        req.url = next->href;
    }
}

}  // namespace jorv::core::http
