// The reactor's own HTTP/1.1 connections (core/net/http_reactor.hpp): libcurl connects them in its
// connect-only mode and does nothing more with their sockets; the connection sends the request and reads
// the answer's head, and the reactor keeps it for the next request to the same server when the answer
// allows. Their bodies are read in core/net/http_body.cpp.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/net/http_handle.hpp"
#include "core/net/http_reactor.hpp"

namespace jorv::core::http::detail {

namespace {

using Kind = http1::Framing::Kind;

// Whether the body lies raw on the socket up to its length, as its head tells.
bool raw_body(const http1::ResponseHead& head, const http1::Framing& framing) {
    if ((head.status != 200 && head.status != 206) || framing.kind != Kind::Length) return false;
    auto coding = head.field("Content-Encoding");
    return !coding || iequals(*coding, "identity");
}

// Whether the connection may serve another request once the body has ended.
bool keeps_connection(std::string_view head_text, const http1::ResponseHead& head,
                      const http1::Framing& framing) {
    if (!head_text.starts_with("HTTP/1.1") || framing.kind == Kind::UntilClose) return false;
    for (const auto& [name, value] : head.fields)
        if (iequals(name, "Connection") && ascii_lower(value).find("close") != std::string::npos)
            return false;
    return true;
}

// A head the reader refuses, told as libcurl tells it.
std::pair<CURLcode, std::string> head_failure(std::string_view text, http1::Fault why) {
    if (why != http1::Fault::HeadTooLong && !text.starts_with("HTTP/"))
        return {CURLE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed"};
    return fault_failure(why);
}

// The socket was closed by the server: not a connection to use again.
bool alive(int socket) {
    char c;
    auto n = ::recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connections (reactor thread)

void Reactor::close_handle(CurlEasy easy) {
    // A connect-only connection is closed when its handle leaves the multi handle.
    if (easy) curl_multi_remove_handle(multi_.get(), easy.get());
}

void Reactor::prune_idle() {
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && (idle_.size() > idle_most || now - idle_.front().since >= idle_life)) {
        close_handle(std::move(idle_.front().easy));
        idle_.pop_front();
    }
}

bool Reactor::reuse_idle(const std::shared_ptr<Transfer>& t) {
    prune_idle();
    // The most recent first: its server is likeliest still to keep it.
    for (auto i = idle_.size(); i-- > 0;) {
        if (idle_[i].server != t->server) continue;
        Idle found = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        if (!alive(found.socket)) {
            close_handle(std::move(found.easy));
            continue;
        }
        t->fresh = std::move(t->easy);
        t->easy = std::move(found.easy);
        curl_easy_setopt(t->easy.get(), CURLOPT_ERRORBUFFER, t->errbuf);
        live_[t->easy.get()] = t;
        own(t, found.socket, true);
        return true;
    }
    return false;
}

void Reactor::own(const std::shared_ptr<Transfer>& t, int socket, bool reused) {
    if (t->connection) {
        // Asked of every connection before a request goes out on it, as libcurl's own transfers ask.
        char* ip = nullptr;
        long port = 0;
        curl_easy_getinfo(t->easy.get(), CURLINFO_PRIMARY_IP, &ip);
        curl_easy_getinfo(t->easy.get(), CURLINFO_PRIMARY_PORT, &port);
        auto verdict = judge_connection(*t, ip ? ip : "", static_cast<int>(port));
        if (!verdict) {
            t->state.lock()->refusal = std::move(verdict.error());
            fail_wire(*t, CURLE_ABORTED_BY_CALLBACK, "operation aborted by pre-request callback");
            return;
        }
    }
    auto wire = std::make_shared<Connection>();
    wire->socket = socket;
    wire->reused = reused;
    t->wire = std::move(wire);
    wires_.push_back(t);
}

void Reactor::disown(Transfer& t) {
    if (!t.wire) return;
    arm(*t.wire, 0);  // its socket may wait for the next request, or be closed
    {
        // The drainer looks under the same lock before it touches the pipe.
        auto held = t.state.lock();
        t.wire->disown();
    }
    t.wire.reset();
    std::erase_if(wires_, [&](const auto& o) { return o.get() == &t; });
}

void Reactor::end_wire(Transfer& t, CURLcode code, bool keep) {
    auto held = live_.find(t.easy.get());
    int socket = t.wire ? t.wire->socket : -1;
    disown(t);
    finish(t, code);
    std::shared_ptr<Transfer> last;  // the transfer outlives its removal here
    if (held != live_.end()) {
        last = held->second;
        live_.erase(held);
    }
    t.fresh.reset();
    if (keep && code == CURLE_OK && t.easy && socket >= 0) {
        // The handle stays in the multi handle: its connection waits for the next request.
        curl_easy_setopt(t.easy.get(), CURLOPT_ERRORBUFFER, nullptr);
        idle_.push_back(Idle{std::move(t.easy), socket, t.server, std::chrono::steady_clock::now()});
        prune_idle();
    } else {
        close_handle(std::move(t.easy));
    }
}

void Reactor::fail_wire(Transfer& t, CURLcode code, const std::string& text) {
    std::snprintf(t.errbuf, sizeof t.errbuf, "%s", text.c_str());
    end_wire(t, code, false);
}

void Reactor::again(const std::shared_ptr<Transfer>& t) {
    disown(*t);
    live_.erase(t->easy.get());
    close_handle(std::move(t->easy));
    t->easy = std::move(t->fresh);
    start(t);
}

// ---------------------------------------------------------------------------------------------
// The request and the answer's head (reactor thread, on the connection)

void Connection::send(Pumped& p, std::string_view request) {
    while (sent < request.size()) {
        auto n = ::send(socket, request.data() + sent, request.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        int err = errno;
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && err == EINTR) {
            continue;
        } else if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            p.wait = Wait::Writable;
            return;
        } else if (reused) {
            p.end = Pumped::End::Again;  // the server closed it while it waited
            return;
        } else {
            fail(p, CURLE_SEND_ERROR, std::string("Send failure: ") + std::strerror(err));
            return;
        }
    }
    stage = Stage::Head;
}

void Connection::begin_body(Pumped& p, http1::FinalHead got, rt::Locked<TransferState>& state) {
    auto& answer = got.head;
    std::string_view text(head.data(), got.size);
    auto framing = http1::body_framing(answer);
    if (!framing) {
        auto [code, why] = head_failure(text, framing.error());
        fail(p, code, why);
        return;
    }
    body = http1::BodyReader(*framing);
    splice = raw_body(answer, *framing) ? Splice::Possible : Splice::No;
    // A switched protocol is not HTTP any more: its connection serves nothing else.
    keep = answer.status >= 200 && keeps_connection(text, answer, *framing);
    early = head.substr(got.size);
    head = {};
    stage = Stage::Body;
    auto s = state.lock();
    s->status = answer.status;
    s->headers = std::move(answer.fields);
    s->headed();
    bool small = framing->kind == Kind::Length && framing->length <= plain_buffer_size;
    s->small = small ? static_cast<std::size_t>(framing->length) : 0;
    if (s->take_waiter()) p.h.ask(Wake::Now);
}

std::optional<http1::FinalHead> Connection::read_head(Pumped& p, char* scratch) {
    for (;;) {
        auto got = http1::final_head(head, http1::libcurl_head);
        if (!got) {
            auto [code, why] = head_failure(head, got.error());
            fail(p, code, why);
            return std::nullopt;
        }
        if (*got) return std::move(*got);
        auto at = head.size();
        // Read into the reactor's scratch, not into room grown in the head: growing a string clears
        // what it adds, 64 KiB for every answer, most of which a small answer never fills.
        auto n = common::fs::retry([&] { return ::recv(socket, scratch, plain_buffer_size, MSG_DONTWAIT); });
        int err = errno;
        if (n > 0) {
            head.append(scratch, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK))
            p.wait = Wait::Socket;
        else if (reused && at == 0 && (n == 0 || err == ECONNRESET))
            p.end = Pumped::End::Again;  // the server closed it while it waited
        else if (n == 0 && at == 0)
            fail(p, CURLE_GOT_NOTHING, "Empty reply from server");
        else if (n == 0)
            fail(p, CURLE_OK, "");  // libcurl ends such a transfer without an answer, and no failure
        else
            fail(p, CURLE_RECV_ERROR, std::string("Recv failure: ") + std::strerror(err));
        return std::nullopt;
    }
}

Connection::Pumped Connection::open(std::string_view request, char* scratch,
                                    rt::Locked<TransferState>& state) {
    Pumped p;
    if (stage == Stage::Send) send(p, request);
    if (stage == Stage::Head)
        if (auto got = read_head(p, scratch)) begin_body(p, std::move(*got), state);
    return p;
}

}  // namespace jorv::core::http::detail
