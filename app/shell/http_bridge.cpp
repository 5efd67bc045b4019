#include "app/shell/http_bridge.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/http_wire.hpp"
#include "common/async.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "core/net/http1.hpp"
#include "core/util.hpp"

namespace jorv::app::shell {
namespace {

using asio::ip::tcp;
using common::Task;
using common::use_tuple;
using common::url::percent_decode;
using nlohmann::json;
using wire::header;
using wire::json_response;
using wire::query_value;
using wire::refused;

constexpr std::size_t kStreamBacklog = 4096;
// Far more than the windows and harnesses ever open together.
constexpr std::size_t kMaxConnections = 256;

using TextChannel = common::ConcurrentChannel<void(asio::error_code, std::string)>;
using AnswerChannel = common::ConcurrentChannel<void(asio::error_code, Response)>;

auto& log() {
    return common::log::get("bridge");
}

// The calls waiting for the main thread's answer. Once the bridge stops, none is answered: each is closed on
// the bridge's own thread while its context lives, and an answer that comes later finds nothing to send on.
class PendingCalls {
  public:
    // None once the bridge has stopped.
    std::optional<std::uint64_t> add(std::shared_ptr<AnswerChannel> channel) {
        std::lock_guard lock(mutex_);
        if (!open_) return std::nullopt;
        calls_.emplace(next_, std::move(channel));
        return next_++;
    }
    // Sends the call's answer, or with none closes it unanswered; what was sent or closed before stays.
    void finish(std::uint64_t id, std::optional<Response> answer) {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return;
        if (answer)
            it->second->try_send(asio::error_code{}, std::move(*answer));
        else
            it->second->close();
        calls_.erase(it);
    }
    void close_all() {
        std::lock_guard lock(mutex_);
        open_ = false;
        for (auto& [id, channel] : calls_) channel->close();
        calls_.clear();
    }

  private:
    std::mutex mutex_;
    bool open_ = true;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::shared_ptr<AnswerChannel>> calls_;
};

// One call's answer, sent once. A call the program drops unanswered (its loop ended) is closed: the
// connection ends without an answer, as it does for a program that is ending.
struct AnswerOnce {
    std::shared_ptr<PendingCalls> calls;
    std::uint64_t id;
    void send(Response r) { calls->finish(id, std::move(r)); }
    ~AnswerOnce() { calls->finish(id, std::nullopt); }
};

std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view text) {
    auto tmp = path;
    tmp += ".new";
    ::unlink(tmp.c_str());
    auto fd = common::fs::open_private(tmp, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd) return std::unexpected(tmp.string() + ": " + common::fs::error_text(errno));
    if (int err = common::fs::write_all(fd.get(), text))
        return std::unexpected(tmp.string() + ": " + common::fs::error_text(err));
    fd.reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(path.string() + ": " + common::fs::error_text(errno));
    return {};
}

}  // namespace

std::expected<std::uint16_t, std::string> loopback_port(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("the bridge address must be 127.0.0.1:PORT");
    if (address.substr(0, colon) != "127.0.0.1") return std::unexpected("the bridge binds 127.0.0.1 only");
    auto digits = address.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
        return std::unexpected("the bridge address must be 127.0.0.1:PORT");
    return static_cast<std::uint16_t>(port);
}

struct HttpBridge::Impl {
    HeadlessPlatform& platform;
    Shell& shell;
    const Pages& pages;
    std::filesystem::path bridge_file;
    std::string token;
    // Before io: the sessions that io's end destroys still leave this list.
    wire::Connections connections{kMaxConnections};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;
    std::once_flag stopped;
    std::shared_ptr<PendingCalls> calls = std::make_shared<PendingCalls>();
    bool closing = false;  // on io's thread only

    struct Stream {
        std::shared_ptr<TextChannel> channel;
        std::string label;  // events of this window; empty: the control stream
        bool control = false;
    };
    std::mutex streams_mutex;
    std::vector<Stream> streams;

    Impl(HeadlessPlatform& p, Shell& s, const Pages& pg) : platform(p), shell(s), pages(pg) {}

    // An "open" report carries the address a harness loads for the window: the label and the token in
    // the query, the page's view in the fragment.
    std::string decorate(std::string report) const {
        auto j = json::parse(report, nullptr, false);
        if (!j.is_object() || j.value("type", "") != "open") return report;
        std::string page = j.value("page", "");
        auto hash = page.find('#');
        std::string label = j.value("label", "");
        std::string encoded;
        for (unsigned char c : label) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
                encoded += static_cast<char>(c);
            } else {
                static constexpr char digits[] = "0123456789ABCDEF";
                encoded += '%';
                encoded += digits[c >> 4];
                encoded += digits[c & 15];
            }
        }
        j["url"] = "http://127.0.0.1:" + std::to_string(port) + "/?label=" + encoded + "&token=" + token +
                   (hash == std::string::npos ? std::string("#/") : page.substr(hash));
        return j.dump(-1, ' ', false, json::error_handler_t::replace);
    }

    bool token_ok(std::string_view given) const {
        return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
    }

    void push(bool control, std::string_view label, const std::string& message) {
        std::lock_guard lock(streams_mutex);
        for (auto& s : streams)
            if (s.control == control && (control || s.label == label))
                s.channel->try_send(asio::error_code{}, message);
    }

    // Whether the request may come in at all: Host and Origin must be the bridge's own.
    bool same_origin(const Request& r) const {
        auto* host = header(r, "host");
        std::string p = std::to_string(port);
        if (!host || (*host != "127.0.0.1:" + p && *host != "localhost:" + p)) return false;
        if (auto* origin = header(r, "origin"))
            return *origin == "http://127.0.0.1:" + p || *origin == "http://localhost:" + p;
        return true;
    }

    // Runs fn on the main thread with the shell; its answer comes back to the connection. None: the call
    // was closed unanswered, and so is the connection.
    template <class F>
    Task<std::optional<Response>> on_main(F fn) {
        auto ex = co_await asio::this_coro::executor;
        auto channel = std::make_shared<AnswerChannel>(ex, 1);
        auto id = calls->add(channel);
        if (!id) co_return std::nullopt;
        // The answer's guard lives with the program's reply alone: dropping the reply closes the call.
        platform.post([fn = std::move(fn), once = std::make_shared<AnswerOnce>(calls, *id)]() mutable {
            fn([once = std::move(once)](Response r) { once->send(std::move(r)); });
        });
        auto [ec, response] = co_await channel->async_receive(use_tuple);
        if (ec) co_return std::nullopt;
        co_return response;
    }

    // Ends everything the context holds on its own thread, so that its run ends for want of work and its
    // destructor finds no frame to destroy: a frame destroyed there would run its guards against services
    // already shut down.
    void close() {
        closing = true;
        asio::error_code ignored;
        acceptor.close(ignored);
        calls->close_all();
        {
            std::lock_guard lock(streams_mutex);
            for (auto& s : streams) s.channel->close();
        }
        connections.close_all();
    }

    static bool guarded(const std::string& path) {
        return path.starts_with("/ipc/") || path.starts_with("/event/") || path == "/events" ||
               path.starts_with("/platform/") || path == "/control" || path.starts_with("/control/");
    }

    // Judged on the head alone, before any body is read: Host and Origin, and the token where it is needed.
    std::optional<Response> admit(const Request& req) const {
        if (!same_origin(req)) return refused(403, "forbidden");
        if (!guarded(req.path)) return std::nullopt;
        auto* given = header(req, "x-jorv-token");
        bool ok = given && token_ok(*given);
        if (!ok && req.path == "/events") {
            auto q = query_value(req.query, "token");
            ok = q && token_ok(*q);
        }
        if (!ok) return refused(403, "forbidden");
        return std::nullopt;
    }

    // Every request reaching here passed admit.
    Task<std::optional<Response>> route(Request req) {
        const std::string& path = req.path;
        if (!guarded(path)) {
            if (req.method != "GET" && req.method != "HEAD") co_return refused(405, "method not allowed");
            Boot boot{query_value(req.query, "label").value_or("main"), "http",
                      query_value(req.query, "token").value_or("")};
            co_return pages.serve(path, &boot, shell.page_media_sources(boot.label));
        }
        auto* label_header = header(req, "x-jorv-label");
        std::string label = label_header ? percent_decode(*label_header, false) : std::string();

        // "/platform/<name>" is the carrier the pages use for the window commands; it reaches the same door.
        if (req.method == "POST" && (path.starts_with("/ipc/") || path.starts_with("/platform/"))) {
            auto name = percent_decode(std::string_view(path).substr(path.find('/', 1) + 1), false);
            auto work = [this, label, name, body = std::move(req.body)](Respond respond) mutable {
                if (!platform.has_window(label)) return respond(refused(403, "no such window"));
                shell.call(label, std::move(name), std::move(body),
                           [respond](CallAnswer a) { respond(call_response(std::move(a))); });
            };
            co_return co_await on_main(std::move(work));
        }
        if (req.method == "POST" && path.starts_with("/event/")) {
            auto name = percent_decode(std::string_view(path).substr(7), false);
            std::string payload = req.body.empty() ? "null" : std::move(req.body);
            if (!json::accept(payload)) co_return refused(400, "the payload is not JSON");
            auto work = [this, label, name, payload](Respond respond) mutable {
                if (!platform.has_window(label)) return respond(refused(403, "no such window"));
                shell.on_page_event(label, name, std::move(payload));
                respond(json_response(200, "null"));
            };
            co_return co_await on_main(std::move(work));
        }
        if (req.method == "POST" && path == "/control/dialog") {
            auto v = json::parse(req.body, nullptr, false);
            if (v.is_discarded()) co_return refused(400, "the answer is not JSON");
            DialogAnswer answer;
            if (v.is_string()) {
                answer = std::vector<std::string>{v.get<std::string>()};
            } else if (v.is_array()) {
                std::vector<std::string> paths;
                for (auto& p : v) {
                    if (!p.is_string())
                        co_return refused(400, "a dialog answer is null, a path or a list of paths");
                    paths.push_back(p.get<std::string>());
                }
                answer = std::move(paths);
            } else if (!v.is_null()) {
                co_return refused(400, "a dialog answer is null, a path or a list of paths");
            }
            platform.seed_dialog(std::move(answer));
            co_return json_response(200, "null");
        }
        if (req.method == "POST" && path == "/control/clipboard") {
            auto v = json::parse(req.body, nullptr, false);
            if (!v.is_string()) co_return refused(400, "the clipboard text must be a JSON string");
            platform.seed_clipboard(v.get<std::string>());
            co_return json_response(200, "null");
        }
        co_return refused(404, "not found");
    }

    static Task<void> watch_peer(std::shared_ptr<tcp::socket> sock, std::shared_ptr<TextChannel> channel) {
        char scratch[512];
        for (;;) {
            auto [ec, n] = co_await sock->async_read_some(asio::buffer(scratch), use_tuple);
            if (ec) break;
        }
        channel->close();
    }

    Task<void> stream(std::shared_ptr<tcp::socket> sock, bool control, std::string label) {
        auto ex = co_await asio::this_coro::executor;
        auto channel = std::make_shared<TextChannel>(ex, kStreamBacklog);
        {
            // Under the lock that reports go through: a change made meanwhile may come twice, never not.
            std::lock_guard lock(streams_mutex);
            if (control)
                for (auto& r : platform.snapshot())
                    channel->try_send(asio::error_code{}, "data: " + decorate(r) + "\n\n");
            streams.push_back(Stream{channel, label, control});
        }
        if (closing) channel->close();
        std::string head = core::http1::response_head(200, {{"Content-Type", "text/event-stream"},
                                                            {"Cache-Control", "no-store"},
                                                            {"Connection", "keep-alive"},
                                                            {"X-Content-Type-Options", "nosniff"}}) +
                           ": connected\n\n";
        auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(head), use_tuple);
        // The peer going away shows only as a read ending; it closes the channel, which ends the writer.
        if (!wec) {
            asio::co_spawn(ex, watch_peer(sock, channel), asio::detached);
            for (;;) {
                auto [ec, message] = co_await channel->async_receive(use_tuple);
                if (ec) break;
                auto [e2, n2] = co_await asio::async_write(*sock, asio::buffer(message), use_tuple);
                if (e2) break;
            }
        }
        {
            std::lock_guard lock(streams_mutex);
            std::erase_if(streams, [&](const Stream& s) { return s.channel == channel; });
        }
        asio::error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
        sock->close(ignored);
        channel->close();
    }

    // The event streams take the connection over; every other request is answered by route.
    Task<std::optional<Response>> serve(Request req, std::shared_ptr<tcp::socket> sock) {
        bool events = req.method == "GET" && req.path == "/events";
        bool control = req.method == "GET" && req.path == "/control";
        if (!events && !control) co_return co_await route(std::move(req));
        std::string label = events ? query_value(req.query, "label").value_or("") : "";
        co_await stream(sock, control, std::move(label));
        co_return std::nullopt;
    }

    Task<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                // Out of descriptors, accepting again at once would spin: wait for some to be freed.
                asio::steady_timer pause(io, std::chrono::milliseconds(200));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            // Taken just before the close: the socket closes here.
            if (closing) co_return;
            if (!connections.make_room()) continue;  // the new socket closes here
            auto shared = std::make_shared<tcp::socket>(std::move(sock));
            auto route = [this](Request req, std::shared_ptr<tcp::socket> sock) {
                return serve(std::move(req), std::move(sock));
            };
            auto admit = [this](const Request& req) { return this->admit(req); };
            asio::co_spawn(acceptor.get_executor(), wire::serve(shared, route, admit, connections),
                           asio::detached);
        }
    }
};

HttpBridge::HttpBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpBridge::~HttpBridge() {
    stop();
}

std::expected<std::shared_ptr<HttpBridge>, std::string> HttpBridge::start(Options options,
                                                                          HeadlessPlatform& platform,
                                                                          Shell& shell, const Pages& pages) {
    auto port = loopback_port(options.address);
    if (!port) return std::unexpected(port.error());
    auto impl = std::make_unique<Impl>(platform, shell, pages);
    auto token = core::util::random_token(32);
    if (!token) return std::unexpected("no random bytes for the bridge token: " + token.error());
    impl->token = std::move(*token);
    asio::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), *port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on " + options.address + ": " + ec.message());
    impl->port = impl->acceptor.local_endpoint().port();
    impl->bridge_file = options.data_dir / "bridge.json";
    auto text = json{{"port", impl->port}, {"token", impl->token}}.dump();
    if (auto w = write_private(impl->bridge_file, text); !w) return std::unexpected(w.error());
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    auto* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    log().info("test bridge listening on 127.0.0.1:{}", impl->port);
    return std::shared_ptr<HttpBridge>(new HttpBridge(std::move(impl)));
}

std::uint16_t HttpBridge::port() const {
    return impl_->port;
}

void HttpBridge::stop() {
    std::call_once(impl_->stopped, [this] {
        // The run ends once every session, stream and pending call has ended.
        asio::post(impl_->io, [impl = impl_.get()] { impl->close(); });
        if (impl_->thread.joinable()) impl_->thread.join();
        std::error_code ec;
        std::filesystem::remove(impl_->bridge_file, ec);
    });
}

void HttpBridge::report(std::string text) {
    impl_->push(true, {}, "data: " + impl_->decorate(std::move(text)) + "\n\n");
}

void HttpBridge::page_event(std::string_view label, std::string_view name, std::string_view payload) {
    std::string message = "data: {\"name\":";
    message += json(std::string(name)).dump();
    message += ",\"payload\":";
    // Program JSON has no raw line breaks outside strings, but one would end the message early: each
    // becomes a continuation line, which the reader joins back with a line break.
    for (char c : payload) {
        if (c == '\n')
            message += "\ndata: ";
        else
            message += c;
    }
    message += "}\n\n";
    impl_->push(false, label, message);
}

void HttpBridge::page_script(std::string_view label, std::string_view script) {
    report(json{{"type", "script"}, {"label", label}, {"script", script}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
}

}  // namespace jorv::app::shell
