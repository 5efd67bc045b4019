#include "core/net/http_reactor.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>

#include "core/net/http_handle.hpp"

namespace jorv::core::http::detail {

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
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) throw std::runtime_error("epoll_create1 failed");
    thread_ = std::thread([this] { run(); });
}

Reactor::~Reactor() {
    jobs_.lock()->stop = true;
    curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
    drainer_.reset();
    for (auto& t : wires_) t->wire.reset();
    wires_.clear();
    for (auto& i : idle_) curl_multi_remove_handle(multi_.get(), i.easy.get());
    idle_.clear();
    for (auto& [easy, t] : live_) curl_multi_remove_handle(multi_.get(), easy);
    live_.clear();
}

std::pair<CURLcode, std::string> fault_failure(http1::Fault why) {
    switch (why) {
        case http1::Fault::HeadTooLong:
            return {CURLE_OUT_OF_MEMORY, ""};
        case http1::Fault::NotHttp:
        case http1::Fault::StatusLine:
            return {CURLE_UNSUPPORTED_PROTOCOL, "Unsupported response code in HTTP response"};
        case http1::Fault::Field:
            return {CURLE_WEIRD_SERVER_REPLY, "Header without colon"};
        case http1::Fault::Length:
            return {CURLE_WEIRD_SERVER_REPLY, "Invalid Content-Length: value"};
        default:
            return {CURLE_WEIRD_SERVER_REPLY, std::string(http1::text(why))};
    }
}

void Reactor::finish(Transfer& t, CURLcode code) {
    long connect_code = 0;
    if (t.easy) curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
    bool wake;
    {
        auto s = t.state.lock();
        s->end(code, connect_code, t.errbuf);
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
            if (s->waiting() && s->buffer.size() < wake_size && !s->paused() && now < *t->wake_at) {
                if (!next || *t->wake_at < *next) next = t->wake_at;
                return false;
            }
            wake = s->take_waiter();
        }
        t->wake_at.reset();
        if (wake) t->wake();
        return true;
    });
    return next;
}

void Reactor::start(const std::shared_ptr<Transfer>& t) {
    if (curl_multi_add_handle(multi_.get(), t->easy.get()) == CURLM_OK)
        live_[t->easy.get()] = t;
    else
        finish(*t, CURLE_FAILED_INIT);
}

void Reactor::settle(CURL* easy, CURLcode code) {
    auto it = live_.find(easy);
    if (it == live_.end()) return;
    auto t = it->second;
    if (t->connect_only && !t->wire && code == CURLE_OK) {
        // Connected: the easy handle stays in the multi handle for as long as the socket is used.
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
            socket != CURL_SOCKET_BAD) {
            own(t, socket, false);
            return;
        }
        code = CURLE_COULDNT_CONNECT;
    }
    disown(*t);
    finish(*t, code);
    // Done transfers leave the multi handle; their connection stays in the pool.
    curl_multi_remove_handle(multi_.get(), easy);
    live_.erase(it);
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
        // A job may have changed what a connection of the reactor's own waits for.
        if (!jobs.empty())
            for (auto& t : wires_) t->wire->rouse();
        wake_readers();  // a resumed transfer may have delivered its held piece at once
        if (stop) break;

        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left))
            if (msg->msg == CURLMSG_DONE) settle(msg->easy_handle, msg->data.result);
        bool busy = pump_wires();
        prune_idle();
        auto next_wake = wake_readers();
        // Sleep until there is something to do, or until a waiting consumer's piece is due.
        int timeout_ms = 1000;
        auto before = std::chrono::steady_clock::now();
        if (next_wake) {
            auto due = std::chrono::ceil<std::chrono::milliseconds>(*next_wake - before).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(due, 1, 1000));
        }
        if (busy) timeout_ms = 0;
        auto poll_start = std::chrono::steady_clock::now();
        curl_waitfd wires{epoll_.get(), CURL_WAIT_POLLIN, 0};
        curl_multi_poll(multi_.get(), &wires, 1, timeout_ms, nullptr);
        note_load(poll_start);
        if (wires.revents != 0) wake_wires();
        // Idle buffers are given back once no transfer has run for a while.
        if (live_.empty() && std::chrono::steady_clock::now() - before >= std::chrono::milliseconds(900)) {
            BufferPool::shared().trim();
        }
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

// The length a Content-Length value tells, when it fits one read; else 0.
static std::size_t small_length(std::string_view length) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    bool small = ec == std::errc{} && end == length.data() + length.size() && n <= plain_buffer_size;
    return small ? static_cast<std::size_t>(n) : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    bool wake = false;
    {
        auto s = t.state.lock();
        if (s->head_done()) return size * count;  // trailers
        if (line.starts_with("HTTP/")) {
            s->headers.clear();
            s->small = 0;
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
                // Framed as the reactor's own connections frame it, or refused as they refuse it.
                auto framing =
                    http1::checked_framing(http1::ResponseHead{s->status, {}, s->headers}, t.no_body);
                if (!framing) {
                    s->refused_head = framing.error();
                    return 0;
                }
                s->headed();
                wake = s->take_waiter();
            }
        } else if ((line.front() == ' ' || line.front() == '\t') && !s->headers.empty()) {
            auto& v = s->headers.back().second;
            v += ' ';
            v += strip_ows(strip_eol(line));
        } else {
            auto body = strip_eol(line);
            auto colon = body.find(':');
            if (colon != std::string_view::npos) {
                auto& [name, value] = s->headers.emplace_back(std::string(strip_ows(body.substr(0, colon))),
                                                              std::string(strip_ows(body.substr(colon + 1))));
                if (iequals(name, "Content-Length")) s->small = small_length(value);
            }
        }
    }
    if (wake) t.wake();
    return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    Handed h;
    t.state.lock()->hand_on(data, n, h);
    // Paused here rather than by refusing the piece: libcurl copies a refused piece into a fresh
    // allocation, faulting in new pages every time. The rest of the current read still arrives and
    // fits, since a buffer holds one read past the high-water mark. Both directions are paused: a
    // receive-only pause makes libcurl read the socket again at once and copy that read aside too.
    // A resume can only run on this thread, after this callback.
    if (h.pause) curl_easy_pause(t.easy.get(), CURLPAUSE_ALL);
    t.reactor->tell(t, h);
    return n;
}

}  // namespace jorv::core::http::detail
