// The reactor's own HTTP/1.1 connections (core/net/http_reactor.hpp): libcurl connects them in its
// connect-only mode and does nothing more with their sockets; the reactor sends the request, reads the
// answer's head and its body, the ordinary way or spliced through a pipe, and keeps the connection for
// the next request to the same server when the answer allows.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/net/http_handle.hpp"
#include "core/net/http_reactor.hpp"

namespace jorv::core::http {
namespace {
std::atomic<std::uint64_t> g_spliced{0};
}  // namespace

std::uint64_t spliced_bytes() {
    return g_spliced.load(std::memory_order_relaxed);
}
}  // namespace jorv::core::http

namespace jorv::core::http::detail {

namespace {

using Kind = http1::Framing::Kind;

// Room past a read for the chunked bytes the one before left inside a size line.
constexpr std::size_t carry_most = 8192;

// Offers what waits in a body's pipe to its sink (transfer locked).
void offer_pipe(Wire& o, TransferState& s, Reactor::Handed& h) {
    auto available = o.in_pipe.load();
    auto r = s.sink->take_spliced(o.pipe_out.get(), available);
    auto taken = std::min(r.bytes, available);
    o.in_pipe -= taken;
    g_spliced.fetch_add(taken, std::memory_order_relaxed);
    if (taken > 0) {
        s.sink_news = true;
        h.told_later = s.waiting || h.told_later;
    }
    if (r.stop && r.rest_unwanted) {
        drop_rest(s, true, h);  // a body that ended here still ends
    } else if (r.no_pipe) {
        // Its bytes are offered the ordinary way, from the pipe first.
        o.pipe_ok.store(false);
    } else if (r.stop || taken == 0) {
        s.to_sink = false;
        s.sink_stopped = true;
        h.wake_now = s.take_waiter() || h.wake_now;
    }
}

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
    if (why == http1::Fault::HeadTooLong) return {CURLE_OUT_OF_MEMORY, ""};
    if (!text.starts_with("HTTP/")) return {CURLE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed"};
    switch (why) {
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

// Lengths that disagree: libcurl takes the last one, as far as its digits go.
std::optional<http1::Framing> last_length(const http1::ResponseHead& head) {
    std::optional<http1::Framing> framing;
    for (const auto& [name, value] : head.fields) {
        if (!iequals(name, "Content-Length")) continue;
        std::uint64_t length = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc{})
            return std::nullopt;
        framing = http1::Framing{Kind::Length, length};
    }
    return framing;
}

// A chunk framing failure, in libcurl's words.
std::string chunk_failure(http1::Fault why, std::string_view at) {
    if (why == http1::Fault::ChunkEnd) return "Malformed encoding found";
    if (why == http1::Fault::ChunkSize) {
        auto digits = std::find_if_not(at.begin(), at.end(),
                                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        // libcurl reads at most sixteen digits of a chunk's size.
        if (digits - at.begin() > 16) return "Too long hexadecimal number";
        return "Illegal or missing hexadecimal sequence";
    }
    return std::string(http1::text(why));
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
        t->in_multi = true;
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
    auto wire = std::make_shared<Wire>();
    wire->socket = socket;
    wire->reused = reused;
    t->wire = std::move(wire);
    wires_.push_back(t);
}

void Reactor::disown(Transfer& t) {
    if (!t.wire) return;
    {
        // The drainer looks under the same lock before it touches the pipe.
        auto held = t.state.lock();
        t.wire->gone = true;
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
    t.in_multi = false;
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
    t->in_multi = false;
    close_handle(std::move(t->easy));
    t->easy = std::move(t->fresh);
    start(t);
}

// ---------------------------------------------------------------------------------------------
// The request and the answer's head (reactor thread)

Reactor::Wait Reactor::send_request(const std::shared_ptr<Transfer>& held) {
    auto& t = *held;
    auto& o = *t.wire;
    while (o.sent < t.request.size()) {
        auto n = ::send(o.socket, t.request.data() + o.sent, t.request.size() - o.sent,
                        MSG_DONTWAIT | MSG_NOSIGNAL);
        int err = errno;
        if (n > 0) {
            o.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && err == EINTR) {
            continue;
        } else if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            return Wait::Writable;
        } else if (o.reused) {
            again(held);  // the server closed it while it waited
            return Wait::Ended;
        } else {
            fail_wire(t, CURLE_SEND_ERROR, std::string("Send failure: ") + std::strerror(err));
            return Wait::Ended;
        }
    }
    o.stage = Wire::Stage::Head;
    return Wait::Nothing;
}

Reactor::Wait Reactor::begin_body(Transfer& t, http1::FinalHead got) {
    auto& o = *t.wire;
    auto& head = got.head;
    std::string_view text(o.head.data(), got.size);
    auto framing = http1::body_framing(head);
    bool conflicting = !framing && framing.error() == http1::Fault::ConflictingLength;
    if (auto last = conflicting ? last_length(head) : std::nullopt) framing = *last;
    if (!framing) {
        auto [code, why] = head_failure(text, framing.error());
        fail_wire(t, code, why);
        return Wait::Ended;
    }
    o.body = http1::BodyReader(*framing);
    o.splice = raw_body(head, *framing) ? Wire::Splice::Possible : Wire::Splice::No;
    // A switched protocol is not HTTP any more: its connection serves nothing else.
    o.keep = head.status >= 200 && !conflicting && keeps_connection(text, head, *framing);
    o.early = o.head.substr(got.size);
    o.head = {};
    o.stage = Wire::Stage::Body;
    bool wake;
    {
        auto s = t.state.lock();
        s->status = head.status;
        s->headers = std::move(head.fields);
        s->head_done = true;
        wake = s->take_waiter();
    }
    if (wake) t.wake();
    return Wait::Nothing;
}

Reactor::Wait Reactor::read_head(const std::shared_ptr<Transfer>& held) {
    auto& t = *held;
    auto& o = *t.wire;
    for (;;) {
        auto got = http1::final_head(o.head, http1::libcurl_head);
        if (!got) {
            auto [code, why] = head_failure(o.head, got.error());
            fail_wire(t, code, why);
            return Wait::Ended;
        }
        if (*got) return begin_body(t, std::move(**got));
        auto at = o.head.size();
        o.head.resize(at + plain_buffer_size);
        auto n = common::fs::retry(
            [&] { return ::recv(o.socket, o.head.data() + at, plain_buffer_size, MSG_DONTWAIT); });
        int err = errno;
        o.head.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Wait::Socket;
        if (o.reused && at == 0 && (n == 0 || err == ECONNRESET)) {
            again(held);  // the server closed it while it waited
            return Wait::Ended;
        }
        if (n == 0 && at == 0)
            fail_wire(t, CURLE_GOT_NOTHING, "Empty reply from server");
        else if (n == 0)
            fail_wire(t, CURLE_OK, "");  // libcurl ends such a transfer without an answer, and no failure
        else
            fail_wire(t, CURLE_RECV_ERROR, std::string("Recv failure: ") + std::strerror(err));
        return Wait::Ended;
    }
}

// ---------------------------------------------------------------------------------------------
// Bodies (reactor thread)

void Reactor::note_load(std::chrono::steady_clock::time_point polled) {
    auto now = std::chrono::steady_clock::now();
    worked_ += std::chrono::duration<double>(polled - woke_).count();
    (at_drainer_ > 0 ? worked_ : waited_) += std::chrono::duration<double>(now - polled).count();
    woke_ = now;
    // Over about the last fifth of a second.
    if (worked_ + waited_ > 0.2) worked_ /= 2, waited_ /= 2;
}

bool Reactor::pump_wires(std::vector<curl_waitfd>& fds, std::vector<std::shared_ptr<Transfer>>& polled) {
    bool busy = false;
    // The drainer pays for its hand-offs only while this thread has no time to spare; bodies a slow
    // network brings leave it mostly waiting.
    auto piped = std::count_if(wires_.begin(), wires_.end(),
                               [](const auto& t) { return t->wire->splice == Wire::Splice::Open; });
    bool apart = piped >= 2 && (worked_ > 9 * waited_ || drain_apart_always.load());
    if (apart && !drainer_) drainer_ = std::make_unique<Drainer>(*this);
    for (auto& t : std::vector(wires_)) {
        switch (t->wire->quiet ? Wait::Socket : pump(t, apart)) {
            case Wait::Nothing:
                busy = true;
                break;
            case Wait::Socket:
            case Wait::Writable:
                // Pumped again once the socket has news, or a job ran.
                t->wire->quiet = true;
                fds.push_back(
                    curl_waitfd{t->wire->socket,
                                static_cast<short>(t->wire->stage == Wire::Stage::Send ? CURL_WAIT_POLLOUT
                                                                                       : CURL_WAIT_POLLIN),
                                0});
                polled.push_back(t);
                break;
            case Wait::Consumer:
            case Wait::Drainer:  // pumped again when it hands the body back
            case Wait::Ended:
                break;
        }
    }
    return busy;
}

// One pump of a body, with its transfer locked; what it comes to is acted on after the lock.
struct Reactor::Round {
    Transfer& t;
    Wire& o;
    bool apart;
    Handed h{};
    Wait wait = Wait::Nothing;
    bool dry = false;  // the socket had no more for now, but the pipe still holds what it had
    // Whole: it ended as its framing says, and the connection may serve the next request if the answer
    // lets it. Closed: it ended with its connection.
    enum class End { Going, Whole, Closed, Failed } end = End::Going;
    CURLcode code = CURLE_OK;  // of a failed end

    // Every failure is told like libcurl's own, into the same error buffer.
    void fail(CURLcode why, const std::string& text) {
        std::snprintf(t.errbuf, sizeof t.errbuf, "%s", text.c_str());
        code = why;
        end = End::Failed;
    }
    void complete() { end = End::Whole; }
    // Whether all of the body has been read off the socket (what the pipe holds aside).
    bool read_whole() const { return o.early.empty() && o.body.done(); }
    // The server closed the connection, with nothing left in the pipe.
    void closed() {
        if (o.body.kind() == Kind::Length)
            fail(CURLE_PARTIAL_FILE,
                 "transfer closed with " + std::to_string(o.body.remaining()) + " bytes remaining to read");
        else if (o.body.kind() == Kind::Chunked && !o.body.complete())
            fail(CURLE_PARTIAL_FILE, "transfer closed with outstanding read data remaining");
        else
            end = End::Closed;  // a body that ends with its connection, or chunks whose trailer was cut
    }
    void socket_failed(ssize_t n, int err) {
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            // What the socket had goes on before the body waits for more.
            if (o.in_pipe.load() > 0)
                dry = true;
            else
                wait = Wait::Socket;
        } else if (o.in_pipe.load() > 0) {
            // The bytes before the failure go on first; it is told once they have.
            o.failed = n == 0 ? -1 : err;
            dry = true;
        } else if (n == 0) {
            closed();
        } else {
            fail(CURLE_RECV_ERROR, std::string("Recv failure: ") + std::strerror(err));
        }
    }
    // What the socket's last read said, as long as it has failed.
    bool failure(ssize_t& n, int& err) const {
        if (o.failed == 0) return false;
        n = o.failed < 0 ? 0 : -1;
        err = o.failed < 0 ? 0 : o.failed;
        return true;
    }
    // A pipe for a raw body whose sink took a whole read, while enough of it is left to be worth one.
    bool pipe_ready() {
        if (o.splice == Wire::Splice::Open) return true;
        if (o.splice != Wire::Splice::Possible || !o.sink_whole || o.body.remaining() < pipe_least ||
            !o.early.empty())
            return false;
        o.splice = Wire::Splice::No;  // one try
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        o.pipe_out.reset(fds[0]);
        o.pipe_in.reset(fds[1]);
        (void)::fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
        // A user over the kernel's pipe allowance gets pipes of a page or two: not worth a splice.
        int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
        if (capacity < 65536) {
            o.pipe_out.reset();
            o.pipe_in.reset();
            return false;
        }
        o.capacity = static_cast<std::size_t>(capacity);
        o.splice = Wire::Splice::Open;
        return true;
    }
    // Splices the socket into the pipe, as far as the pipe and the body have room.
    void fill(std::size_t in_pipe) {
        auto want = o.body.want(o.capacity - in_pipe);
        ssize_t n = 0;
        int err = 0;
        if (!failure(n, err)) {
            n = ::splice(o.socket, nullptr, o.pipe_in.get(), nullptr, want,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            err = errno;
        }
        if (n > 0) {
            o.in_pipe += static_cast<std::size_t>(n);
            o.body.passed(static_cast<std::uint64_t>(n));
        } else if (n < 0 && err == EINTR) {
            return;
        } else if (n < 0 && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) {
            o.pipe_ok.store(false);  // a socket that cannot be spliced is read the ordinary way
        } else {
            socket_failed(n, err);
        }
    }
    void give(TransferState& s, const char* data, std::size_t n) {
        if (n == 0) return;
        hand_on(s, data, n, h);
        if (s.to_sink && s.buffer.empty() && !h.pause) o.sink_whole = true;
    }
    // Hands a read's bytes on as the body's framing has them.
    void deliver(TransferState& s, const char* data, std::size_t n) {
        std::string_view in(data, n);
        while (!in.empty() && !o.body.done()) {
            auto step = o.body.next(in);
            if (!step) {
                fail(CURLE_RECV_ERROR, chunk_failure(step.error(), in) + " in chunked-encoding");
                return;
            }
            give(s, step->data.data(), step->data.size());
            if (step->consumed == 0) break;
            in.remove_prefix(step->consumed);
        }
        if (o.body.done() && !in.empty())
            o.keep = false;  // bytes past the body: the connection is not trusted again
        if (!o.body.done()) o.carry.assign(in);
    }
    // The ordinary way: what waits in the pipe first, then the socket, one read at a time.
    void plain(TransferState& s, char* scratch, std::size_t in_pipe) {
        if (in_pipe > 0) {
            auto n = common::fs::retry([&] {
                return ::read(o.pipe_out.get(), scratch, std::min(in_pipe, std::size_t(curl_buffer_size)));
            });
            if (n <= 0) {
                fail(CURLE_RECV_ERROR, "Recv failure: the pipe lost bytes");
                return;
            }
            o.in_pipe -= static_cast<std::size_t>(n);
            give(s, scratch, static_cast<std::size_t>(n));
            return;
        }
        if (!o.early.empty()) {
            // The first bytes came with the head.
            auto first = std::exchange(o.early, {});
            deliver(s, first.data(), first.size());
            return;
        }
        // A body nobody asked for yet holds one read of a plain transfer's size.
        std::size_t want = s.looked ? curl_buffer_size : plain_buffer_size;
        want = o.body.want(want);
        std::size_t at = o.carry.size();
        if (at > carry_most) {
            fail(CURLE_RECV_ERROR, "chunk line too long in chunked-encoding");
            return;
        }
        std::memcpy(scratch, o.carry.data(), at);
        o.carry.clear();
        ssize_t n = 0;
        int err = 0;
        if (!failure(n, err)) {
            n = common::fs::retry([&] { return ::recv(o.socket, scratch + at, want, MSG_DONTWAIT); });
            err = errno;
        }
        if (n <= 0) {
            o.carry.assign(scratch, at);
            socket_failed(n, err);
            return;
        }
        deliver(s, scratch, at + static_cast<std::size_t>(n));
    }
    // Steps until the body waits for something; bounded, so that one fast body does not hold up the others.
    void run(TransferState& s, std::unique_ptr<char[]>& scratch) {
        for (int step = 0; step < 8 && end == End::Going && wait == Wait::Nothing; ++step) {
            bool piped = s.to_sink && s.sink && s.buffer.empty() && o.pipe_ok.load() && pipe_ready();
            std::size_t in_pipe = o.in_pipe.load();
            // Apart, the pipe fills until it holds a good piece or its socket has no more for now.
            bool more = in_pipe == 0 || (apart && !dry && in_pipe < o.capacity / 2 && o.body.remaining() > 0);
            if (in_pipe > 0 && piped && !more) {
                // A good piece goes to the drainer; the little a slow socket brings is written here,
                // which costs less than the two thread hand-offs.
                if (apart && in_pipe >= o.capacity / 2) {
                    wait = Wait::Drainer;
                } else {
                    offer_pipe(o, s, h);
                }
            } else if (in_pipe == 0 && read_whole()) {
                complete();
            } else if (in_pipe == 0 && dry && o.failed == 0) {
                wait = Wait::Socket;
            } else if (more && piped) {
                fill(in_pipe);
            } else if (s.paused) {
                wait = Wait::Consumer;
            } else {
                if (!scratch) scratch = std::make_unique<char[]>(curl_buffer_size + carry_most);
                plain(s, scratch.get(), in_pipe);
            }
        }
    }
};

Reactor::Wait Reactor::pump(const std::shared_ptr<Transfer>& held, bool apart) {
    auto& t = *held;
    if (t.wire->stage == Wire::Stage::Send)
        if (auto w = send_request(held); w != Wait::Nothing) return w;
    if (t.wire->stage == Wire::Stage::Head)
        if (auto w = read_head(held); w != Wait::Nothing) return w;
    auto& o = *t.wire;
    if (o.handed.load()) return Wait::Drainer;
    Round round{t, o, apart};
    round.run(*t.state.lock(), scratch_);
    if (round.wait == Wait::Drainer) {
        o.handed.store(true);
        ++at_drainer_;
        drainer_->hand(held, t.wire);
    }
    tell(t, round.h);
    if (round.end != Round::End::Going) {
        end_wire(t, round.code, round.end == Round::End::Whole && o.keep);
        return Wait::Ended;
    }
    return round.wait;
}

// ---------------------------------------------------------------------------------------------
// The drainer

Drainer::Drainer(Reactor& reactor) : reactor_(reactor), thread_([this] { run(); }) {}

Drainer::~Drainer() {
    {
        std::lock_guard held(mutex_);
        stop_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

void Drainer::hand(std::shared_ptr<Transfer> t, std::shared_ptr<Wire> o) {
    {
        std::lock_guard held(mutex_);
        queue_.push_back({std::move(t), std::move(o)});
    }
    ready_.notify_one();
}

void Drainer::run() {
    std::unique_lock held(mutex_);
    for (;;) {
        ready_.wait(held, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        auto item = std::move(queue_.front());
        queue_.pop_front();
        held.unlock();
        drain(item);
        item = {};  // its last references go outside the lock
        held.lock();
    }
}

void Drainer::drain(const Item& item) {
    auto& t = *item.t;
    auto& o = *item.o;
    Reactor::Handed h;
    {
        auto s = t.state.lock();
        for (int step = 0; step < 8 && !o.gone; ++step) {
            bool to_sink = s->to_sink && s->sink && s->buffer.empty();
            if (o.in_pipe.load() == 0 || !to_sink || !o.pipe_ok.load()) break;
            offer_pipe(o, *s, h);
        }
    }
    if (std::exchange(h.wake_now, false)) t.wake();
    o.handed.store(false);
    reactor_.handed_back(item.t, h);
}

}  // namespace jorv::core::http::detail
