// The HTTP client: one reactor thread owns libcurl's multi handle and every easy handle added to it;
// coroutines on the runtime build requests, hand them over and pull the answers.
//
// Bodies are pulled: the write callback fills a pooled buffer and pauses the transfer once it passes
// the high-water mark; the consumer takes the whole buffer and, if the transfer was paused, asks the
// reactor to resume it. Abandoning an answer removes its handle on the reactor thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>

#include "common/async.hpp"
#include "common/log.hpp"
#include "core/net/curl_handles.hpp"
#include "core/net/http.hpp"
#include "core/rt.hpp"
#include "core/rt_locked.hpp"

namespace jorv::core::http {

namespace detail {

using rt::Signal;

// A consumer is woken once `wake_size` bytes have gathered, or when its first bytes have waited
// `patience`. Measured at 8 and 16 connections: smaller buffers save little memory for more CPU per
// byte, larger ones cost memory for little CPU.
constexpr std::size_t high_water = 512 * 1024;
constexpr long curl_buffer_size = 256 * 1024;
constexpr std::size_t wake_size = 256 * 1024;
constexpr auto patience = std::chrono::milliseconds(2);
// A buffer takes up to one libcurl read past the high-water mark without growing.
static_assert(BufferPool::buffer_size == high_water + curl_buffer_size);

struct ClientConfig {
    long connect_timeout_ms = 30'000;
    bool insecure = false;
    std::string ca_file;  // replaces the system trust store; only the tests' hook sets it
    enum class ProxyMode { System, Direct, Rules, Chooser } proxy_mode = ProxyMode::System;
    std::vector<ProxyRule> rules;
    ProxyChooser chooser;   // for Chooser
    RedirectRule redirect;  // empty: at most 15 redirects
};

// What the reactor and the consumer share; always behind the transfer's lock.
struct TransferState {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool head_done = false;
    Chunk buffer;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    long connect_code = 0;
    std::string detail;
    bool waiting = false;  // the consumer sleeps on the signal

    // The signal is sent after the lock is released.
    bool take_waiter() {
        bool w = waiting;
        waiting = false;
        return w;
    }
};

struct Transfer {
    // Set up before the handle reaches the reactor; afterwards touched only there. The header list is
    // declared first so that it outlives the easy handle that points at it.
    CurlSlist header_list;
    CurlEasy easy;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool in_multi = false;
    bool wake_pending = false;  // a waiting consumer is to be woken at `wake_at`
    std::chrono::steady_clock::time_point wake_at;
    Reactor* reactor = nullptr;
    std::string url;  // as requested, without user info

    std::unique_ptr<Signal> signal;
    rt::Locked<TransferState> state;

    void wake() { signal->notify(); }
};

class Reactor {
  public:
    static std::shared_ptr<Reactor> get();

    Reactor();
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    void add(std::shared_ptr<Transfer> t) {
        post([this, t = std::move(t)] {
            t->reactor = this;
            if (curl_multi_add_handle(multi_.get(), t->easy.get()) == CURLM_OK) {
                t->in_multi = true;
                live_[t->easy.get()] = t;
            } else {
                finish(*t, CURLE_FAILED_INIT);
            }
        });
    }
    void resume(std::shared_ptr<Transfer> t) {
        post([t = std::move(t)] {
            if (t->in_multi) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
        });
    }
    void discard(std::shared_ptr<Transfer> t) {
        post([this, t = std::move(t)] {
            if (t->in_multi) curl_multi_remove_handle(multi_.get(), t->easy.get());
            t->in_multi = false;
            std::erase(to_wake_, t.get());
            live_.erase(t->easy.get());
            t->easy.reset();
        });
    }

    // Called from the write callback when a waiting consumer has less than a good piece: it is woken
    // when the piece has grown or the first bytes have waited a little, not per piece, which keeps
    // thread hand-offs (and their cost) low. A consumer that is not waiting needs no wake at all: it
    // takes the data when it comes back.
    void note_data(Transfer* t) {
        if (!t->wake_pending) {
            t->wake_pending = true;
            t->wake_at = std::chrono::steady_clock::now() + patience;
            to_wake_.push_back(t);
        }
    }

  private:
    void post(std::function<void()> job) {
        jobs_.lock()->queue.push_back(std::move(job));
        curl_multi_wakeup(multi_.get());
    }
    void run();
    // Wakes the consumers whose piece is due; the time the next one will be, if any.
    std::optional<std::chrono::steady_clock::time_point> wake_readers();
    static void finish(Transfer& t, CURLcode code);

    struct Jobs {
        std::vector<std::function<void()>> queue;
        bool stop = false;
    };
    rt::Locked<Jobs> jobs_;
    CurlMulti multi_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> live_;  // reactor thread only
    std::vector<Transfer*> to_wake_;                             // reactor thread only
    std::thread thread_;
};

std::shared_ptr<Reactor> Reactor::get() {
    static rt::Locked<std::weak_ptr<Reactor>> current;
    auto held = current.lock();
    auto r = held->lock();
    if (!r) {
        r = std::make_shared<Reactor>();
        *held = r;
    }
    return r;
}

Reactor::Reactor() {
    init_tls();
    multi_.reset(curl_multi_init());
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 256L);
    thread_ = std::thread([this] { run(); });
}

Reactor::~Reactor() {
    jobs_.lock()->stop = true;
    curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
    for (auto& [easy, t] : live_) {
        if (t->in_multi) curl_multi_remove_handle(multi_.get(), easy);
        t->in_multi = false;
    }
    live_.clear();
}

void Reactor::finish(Transfer& t, CURLcode code) {
    long connect_code = 0;
    if (t.easy) curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
    bool wake;
    {
        auto s = t.state.lock();
        s->done = true;
        s->result = code;
        s->connect_code = connect_code;
        s->detail = t.errbuf;
        wake = s->take_waiter();
    }
    if (wake) t.wake();
}

std::optional<std::chrono::steady_clock::time_point> Reactor::wake_readers() {
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::erase_if(to_wake_, [&](Transfer* t) {
        bool wake;
        {
            auto s = t->state.lock();
            if (s->waiting && s->buffer.size() < wake_size && !s->paused && now < t->wake_at) {
                if (!next || t->wake_at < *next) next = t->wake_at;
                return false;
            }
            wake = s->take_waiter();
        }
        t->wake_pending = false;
        if (wake) t->wake();
        return true;
    });
    return next;
}

void Reactor::run() {
    for (;;) {
        std::vector<std::function<void()>> jobs;
        bool stop;
        {
            auto held = jobs_.lock();
            jobs.swap(held->queue);
            stop = held->stop;
        }
        for (auto& job : jobs) job();
        wake_readers();  // a resumed transfer may have delivered its held piece at once
        if (stop) break;

        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        auto next_wake = wake_readers();
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            auto it = live_.find(easy);
            if (it == live_.end()) continue;
            auto t = it->second;
            finish(*t, code);
            // Done transfers leave the multi handle; their connection stays in the pool.
            curl_multi_remove_handle(multi_.get(), easy);
            t->in_multi = false;
            live_.erase(it);
        }
        // Sleep until there is something to do, or until a waiting consumer's piece is due.
        int timeout_ms = 1000;
        auto before = std::chrono::steady_clock::now();
        if (next_wake) {
            auto due = std::chrono::ceil<std::chrono::milliseconds>(*next_wake - before).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(due, 1, 1000));
        }
        curl_multi_poll(multi_.get(), nullptr, 0, timeout_ms, nullptr);
        // Idle buffers are given back once no transfer has run for a while.
        if (live_.empty() && std::chrono::steady_clock::now() - before >= std::chrono::milliseconds(900))
            BufferPool::shared().trim();
    }
}

// ---------------------------------------------------------------------------------------------
// libcurl callbacks (reactor thread)

static std::string_view strip_eol(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

static std::string_view strip_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    bool wake = false;
    {
        auto s = t.state.lock();
        if (s->head_done) return size * count;  // trailers
        if (line.starts_with("HTTP/")) {
            s->headers.clear();
            s->status = 0;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                int code = 0;
                for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') break;
                    code = code * 10 + (line[i] - '0');
                }
                s->status = code;
            }
        } else if (strip_eol(line).empty()) {
            // The end of a head; 1xx heads are followed by the real one.
            if (s->status >= 200) {
                s->head_done = true;
                wake = s->take_waiter();
            }
        } else if ((line.front() == ' ' || line.front() == '\t') && !s->headers.empty()) {
            auto& v = s->headers.back().second;
            v += ' ';
            v += strip_ows(strip_eol(line));
        } else {
            auto body = strip_eol(line);
            auto colon = body.find(':');
            if (colon != std::string_view::npos)
                s->headers.emplace_back(std::string(strip_ows(body.substr(0, colon))),
                                        std::string(strip_ows(body.substr(colon + 1))));
        }
    }
    if (wake) t.wake();
    return size * count;
}

static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    bool wake_now = false, wake_later = false, pause = false;
    {
        auto s = t.state.lock();
        if (s->buffer.capacity() == 0) s->buffer.reserve(BufferPool::buffer_size);
        append(s->buffer, data, n);
        if (s->buffer.size() >= high_water && !s->paused) {
            s->paused = pause = true;
            wake_now = s->take_waiter();
        } else {
            // Woken after libcurl's round, not per piece: one hand-off takes all a round brought.
            wake_later = s->waiting;
        }
    }
    // Paused here rather than by refusing the piece: libcurl copies a refused piece into a fresh
    // allocation, faulting in new pages every time. The rest of the current read still arrives and
    // fits, since a buffer holds one read past the high-water mark. Both directions are paused: a
    // receive-only pause makes libcurl read the socket again at once and copy that read aside too.
    // A resume can only run on this thread, after this callback.
    if (pause) curl_easy_pause(t.easy.get(), CURLPAUSE_ALL);
    if (wake_now) t.wake();
    if (wake_later) t.reactor->note_data(&t);
    return n;
}

static int on_sockopt(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int probes = 3;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    return CURL_SOCKOPT_OK;
}

// ---------------------------------------------------------------------------------------------
// Consumer side

static ClientError error_of(const TransferState& t) {
    ClientError e;
    // A CONNECT answer always comes from the proxy: 401 there (as some proxies send for a wrong
    // password) means the same as 407.
    e.curl_code = static_cast<int>(t.result);
    if (t.connect_code == 407 || t.connect_code == 401)
        e.kind = ClientError::Kind::ProxyAuth;
    else if (is_certificate_error(e.curl_code))
        e.kind = ClientError::Kind::Tls;
    else
        e.kind = ClientError::Kind::Transport;
    e.message = curl_easy_strerror(t.result);
    if (!t.detail.empty() && t.detail != e.message) e.causes.push_back(t.detail);
    return e;
}

static ClientError scheme_error() {
    return ClientError{ClientError::Kind::Scheme, "URL scheme is not allowed", {}};
}

static ClientError cancelled_error() {
    return ClientError{ClientError::Kind::Transport, "the request was cancelled", {}};
}

static std::expected<std::shared_ptr<Transfer>, ClientError> make_transfer(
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
    if (address->scheme != "http" && address->scheme != "https") return std::unexpected(scheme_error());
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
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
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
            const ProxyRule* chosen = nullptr;
            for (const auto& rule : config.rules) {
                if (rule.scope == ProxyRule::Scope::All ||
                    (rule.scope == ProxyRule::Scope::Http && address->scheme == "http") ||
                    (rule.scope == ProxyRule::Scope::Https && address->scheme == "https")) {
                    chosen = &rule;
                    break;
                }
            }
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

// Waits until the transfer's head is complete (or it failed).
static Task<std::expected<void, ClientError>> wait_head(std::shared_ptr<Transfer> t) {
    for (;;) {
        {
            auto s = t->state.lock();
            if (s->head_done) co_return std::expected<void, ClientError>{};
            if (s->done) {
                if (s->result != CURLE_OK) co_return std::unexpected(error_of(*s));
                co_return std::unexpected(
                    ClientError{ClientError::Kind::Transport, "the server sent no answer", {}});
            }
            s->waiting = true;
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
    if (transfer_ && reactor_) reactor_->discard(std::move(transfer_));
    transfer_.reset();
}

const std::string* Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (iequals(n, name)) return &v;
    return nullptr;
}

Task<std::expected<std::optional<Chunk>, ClientError>> Response::next() {
    auto t = transfer_;
    auto reactor = reactor_;
    if (!t) co_return std::optional<Chunk>{};
    for (;;) {
        Chunk out;
        bool resume = false;
        {
            auto s = t->state.lock();
            if (!s->buffer.empty()) {
                out.swap(s->buffer);
                resume = s->paused;
                s->paused = false;
            } else if (s->done) {
                if (s->result != CURLE_OK) co_return std::unexpected(detail::error_of(*s));
                co_return std::optional<Chunk>{};
            } else {
                s->waiting = true;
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

static std::expected<void, std::string> default_redirects(const RedirectAttempt& attempt) {
    if (attempt.previous.size() > 15) return std::unexpected(std::string("too many redirects"));
    return {};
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
        if (!head) co_return std::unexpected(std::move(head.error()));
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
        if (next->scheme != "http" && next->scheme != "https")
            co_return std::unexpected(detail::scheme_error());

        chain.push_back(req.url);
        RedirectAttempt attempt{next->href, chain};
        auto verdict = config->redirect ? config->redirect(attempt) : default_redirects(attempt);
        if (!verdict)
            co_return std::unexpected(
                ClientError{ClientError::Kind::Redirect,
                            "error following redirect for url (" + redact_address(next->href) + ")",
                            {verdict.error()}});

        if ((s == 303 && req.method != "HEAD") || ((s == 301 || s == 302) && req.method == "POST")) {
            req.method = "GET";
            req.body.reset();
            req.headers.remove("Content-Type");
            req.headers.remove("Content-Length");
        }
        auto current = parse_address(req.url);
        if (!current || !same_origin(*current, *next)) {
            req.headers.remove("Authorization");
            req.headers.remove("Proxy-Authorization");
            req.headers.remove("Cookie");
            req.headers.remove("WWW-Authenticate");
        }
        co_await drain(resp);
        resp = Response{};
        req.url = next->href;
    }
}

}  // namespace jorv::core::http
