// The bodies of the reactor's own HTTP/1.1 connections (core/net/http_reactor.hpp): read by their framing
// the ordinary way, or spliced through a pipe into the sink, and the drainer thread that moves full pipes on
// while the reactor has no time to spare.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// The reactor's own connections in the poll (reactor thread)

void Reactor::note_load(std::chrono::steady_clock::time_point polled) {
    auto now = std::chrono::steady_clock::now();
    worked_ += std::chrono::duration<double>(polled - woke_).count();
    (at_drainer_ > 0 ? worked_ : waited_) += std::chrono::duration<double>(now - polled).count();
    woke_ = now;
    // Over about the last fifth of a second.
    if (worked_ + waited_ > 0.2) worked_ /= 2, waited_ /= 2;
}

void Reactor::arm(Connection& o, std::uint32_t events) {
    if (o.armed == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &o;
    // A connection that waits on its consumer leaves the set: a socket with bytes for nobody would wake
    // every poll.
    int op = events == 0 ? EPOLL_CTL_DEL : o.armed == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(epoll_.get(), op, o.socket, &ev) == 0 || op == EPOLL_CTL_DEL) {
        o.armed = events;
    } else {
        // Not waited on: the connection is pumped every round instead, as if its socket always had news.
        o.armed = 0;
        o.rouse();
    }
}

void Reactor::wake_wires() {
    // One call with room for every connection: the set is level-triggered, so calls in turn would hand
    // out the same ready sockets again and again.
    ready_.resize(std::max<std::size_t>(wires_.size(), 1));
    int n = common::fs::retry(
        [&] { return ::epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()), 0); });
    for (int i = 0; i < n; ++i)
        static_cast<Connection*>(ready_[static_cast<std::size_t>(i)].data.ptr)->rouse();
}

bool Reactor::pump_wires() {
    bool busy = false;
    // The drainer pays for its hand-offs only while this thread has no time to spare; bodies a slow
    // network brings leave it mostly waiting.
    auto piped = std::count_if(wires_.begin(), wires_.end(), [](const auto& t) { return t->wire->piped(); });
    bool apart = piped >= 2 && (worked_ > 9 * waited_ || drain_apart_always.load());
    if (apart && !drainer_) drainer_ = std::make_unique<Drainer>(*this);
    for (auto& t : std::vector(wires_)) {
        // A quiet one is still in the epoll set; one at the drainer is pumped again when it hands it back.
        if (!t->wire->ready()) continue;
        switch (pump(t, apart)) {
            case Wait::Nothing:
                busy = true;
                break;
            case Wait::Socket:
            case Wait::Writable:
                // Pumped again once the socket has news, or a job ran.
                t->wire->hush();
                arm(*t->wire, t->wire->stage == Connection::Stage::Send ? EPOLLOUT : EPOLLIN);
                break;
            case Wait::Consumer:
            case Wait::Drainer:
                arm(*t->wire, 0);
                break;
            case Wait::Ended:
                break;
        }
    }
    return busy;
}

void Connection::offer_pipe(TransferState& s, Handed& h) {
    auto available = in_pipe_.load();
    auto r = s.sink->take_spliced(pipe_out_.get(), available);
    auto taken = std::min(r.bytes, available);
    in_pipe_ -= taken;
    g_spliced.fetch_add(taken, std::memory_order_relaxed);
    if (taken > 0) s.took_spliced(h);
    if (r.stop && r.rest_unwanted) {
        s.drop_rest(true, h);  // a body that ended here still ends
    } else if (r.no_pipe) {
        // Its bytes are offered the ordinary way, from the pipe first.
        splice = Splice::Refused;
    } else if (r.stop || taken == 0) {
        s.sink_stopped(h);
    }
}

// Every failure is told like libcurl's own, into the transfer's error buffer once the lock is released.
void Connection::fail(Pumped& p, CURLcode why, std::string text) {
    p.text = std::move(text);
    p.code = why;
    p.end = Pumped::End::Failed;
}

// The server closed the connection, with nothing left in the pipe.
void Connection::closed(Pumped& p) {
    if (body.kind() == Kind::Length)
        fail(p, CURLE_PARTIAL_FILE,
             "transfer closed with " + std::to_string(body.remaining()) + " bytes remaining to read");
    else if (body.kind() == Kind::Chunked && !body.complete())
        fail(p, CURLE_PARTIAL_FILE, "transfer closed with outstanding read data remaining");
    else
        p.end = Pumped::End::Closed;  // a body that ends with its connection, or chunks whose trailer was cut
}

void Connection::socket_failed(Pumped& p, ssize_t n, int err) {
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        // What the socket had goes on before the body waits for more.
        if (in_pipe_.load() > 0)
            p.dry = true;
        else
            p.wait = Wait::Socket;
    } else if (in_pipe_.load() > 0) {
        // The bytes before the failure go on first; it is told once they have.
        failed_ = n == 0 ? -1 : err;
        p.dry = true;
    } else if (n == 0) {
        closed(p);
    } else {
        fail(p, CURLE_RECV_ERROR, std::string("Recv failure: ") + std::strerror(err));
    }
}

// What the socket's last read said, as long as it has failed.
bool Connection::failure(ssize_t& n, int& err) const {
    if (failed_ == 0) return false;
    n = failed_ < 0 ? 0 : -1;
    err = failed_ < 0 ? 0 : failed_;
    return true;
}

// A pipe for a raw body whose sink took a whole read, while enough of it is left to be worth one.
bool Connection::pipe_ready() {
    if (splice == Splice::Open) return true;
    if (splice != Splice::Ready || body.remaining() < pipe_least || !early.empty()) return false;
    splice = Splice::No;  // one try
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    pipe_out_.reset(fds[0]);
    pipe_in_.reset(fds[1]);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
    // A user over the kernel's pipe allowance gets pipes of a page or two: not worth a splice.
    int got = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (got < 65536) {
        pipe_out_.reset();
        pipe_in_.reset();
        return false;
    }
    capacity_ = static_cast<std::size_t>(got);
    splice = Splice::Open;
    return true;
}

// Splices the socket into the pipe, as far as the pipe and the body have room.
void Connection::fill(Pumped& p, std::size_t in_pipe) {
    auto want = body.want(capacity_ - in_pipe);
    ssize_t n = 0;
    int err = 0;
    if (!failure(n, err)) {
        n = ::splice(socket, nullptr, pipe_in_.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        err = errno;
    }
    if (n > 0) {
        in_pipe_ += static_cast<std::size_t>(n);
        body.passed(static_cast<std::uint64_t>(n));
    } else if (n < 0 && err == EINTR) {
        return;
    } else if (n < 0 && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) {
        splice = Splice::Refused;  // a socket that cannot be spliced is read the ordinary way
    } else {
        socket_failed(p, n, err);
    }
}

void Connection::give(Pumped& p, TransferState& s, const char* data, std::size_t n) {
    if (n == 0) return;
    s.hand_on(data, n, p.h);
    // The sink took a whole read: the rest may go through a pipe.
    if (s.to_sink() && !p.h.pause && splice == Splice::Possible) splice = Splice::Ready;
}

// Hands a read's bytes on as the body's framing has them.
void Connection::deliver(Pumped& p, TransferState& s, const char* data, std::size_t n) {
    std::string_view in(data, n);
    while (!in.empty() && !body.done()) {
        auto next = body.next(in);
        if (!next) {
            fail(p, CURLE_RECV_ERROR, chunk_failure(next.error(), in) + " in chunked-encoding");
            return;
        }
        give(p, s, next->data.data(), next->data.size());
        if (next->consumed == 0) break;
        in.remove_prefix(next->consumed);
    }
    if (body.done() && !in.empty()) keep = false;  // bytes past the body: the connection is not trusted again
    if (!body.done()) carry_.assign(in);
}

// The ordinary way: what waits in the pipe first, then the socket, one read at a time.
void Connection::plain(Pumped& p, TransferState& s, char* scratch, std::size_t in_pipe) {
    if (in_pipe > 0) {
        auto n = common::fs::retry([&] {
            return ::read(pipe_out_.get(), scratch, std::min(in_pipe, std::size_t(curl_buffer_size)));
        });
        if (n <= 0) {
            fail(p, CURLE_RECV_ERROR, "Recv failure: the pipe lost bytes");
            return;
        }
        in_pipe_ -= static_cast<std::size_t>(n);
        give(p, s, scratch, static_cast<std::size_t>(n));
        return;
    }
    if (!early.empty()) {
        // The first bytes came with the head.
        auto first = std::exchange(early, {});
        deliver(p, s, first.data(), first.size());
        return;
    }
    // A body nobody asked for yet holds one read of a plain transfer's size.
    std::size_t want = body.want(s.asked() ? curl_buffer_size : plain_buffer_size);
    std::size_t at = carry_.size();
    if (at > carry_most) {
        fail(p, CURLE_RECV_ERROR, "chunk line too long in chunked-encoding");
        return;
    }
    std::memcpy(scratch, carry_.data(), at);
    carry_.clear();
    ssize_t n = 0;
    int err = 0;
    if (!failure(n, err)) {
        n = common::fs::retry([&] { return ::recv(socket, scratch + at, want, MSG_DONTWAIT); });
        err = errno;
    }
    if (n <= 0) {
        carry_.assign(scratch, at);
        socket_failed(p, n, err);
        return;
    }
    deliver(p, s, scratch, at + static_cast<std::size_t>(n));
}

void Connection::step(Pumped& p, TransferState& s, char* scratch, bool apart) {
    bool to_pipe = s.to_sink() && splice != Splice::Refused && pipe_ready();
    std::size_t in_pipe = in_pipe_.load();
    // Apart, the pipe fills until it holds a good piece or its socket has no more for now.
    bool more = in_pipe == 0 || (apart && !p.dry && in_pipe < capacity_ / 2 && body.remaining() > 0);
    if (in_pipe > 0 && to_pipe && !more) {
        // A good piece goes to the drainer; the little a slow socket brings is written here, which costs
        // less than the two thread hand-offs.
        if (apart && in_pipe >= capacity_ / 2)
            p.wait = Wait::Drainer;
        else
            offer_pipe(s, p.h);
    } else if (in_pipe == 0 && read_whole()) {
        p.end = Pumped::End::Whole;
    } else if (in_pipe == 0 && p.dry && failed_ == 0) {
        p.wait = Wait::Socket;
    } else if (more && to_pipe) {
        fill(p, in_pipe);
    } else if (s.paused()) {
        p.wait = Wait::Consumer;
    } else {
        plain(p, s, scratch, in_pipe);
    }
}

Connection::Pumped Connection::pump(TransferState& s, char* scratch, bool apart) {
    Pumped p;
    for (int n = 0; n < 8 && p.end == Pumped::End::Going && p.wait == Wait::Nothing; ++n)
        step(p, s, scratch, apart);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Bodies (reactor thread)

Wait Reactor::pump(const std::shared_ptr<Transfer>& held, bool apart) {
    auto& t = *held;
    auto& o = *t.wire;
    if (o.stage != Connection::Stage::Body) {
        auto opened = o.open(t.request, scratch(), t.state);
        tell(t, opened.h);
        if (opened.wait != Wait::Nothing || opened.end != Connection::Pumped::End::Going)
            return conclude(held, opened);
    }
    auto round = o.pump(*t.state.lock(), scratch(), apart);
    if (round.wait == Wait::Drainer) {
        o.to_drainer();
        ++at_drainer_;
        drainer_->hand(held, t.wire);
    }
    tell(t, round.h);
    return conclude(held, round);
}

Wait Reactor::conclude(const std::shared_ptr<Transfer>& held, const Connection::Pumped& p) {
    auto& t = *held;
    using End = Connection::Pumped::End;
    switch (p.end) {
        case End::Going:
            return p.wait;
        case End::Failed:
            fail_wire(t, p.code, p.text);
            break;
        case End::Again:
            again(held);
            break;
        case End::Whole:
        case End::Closed:
            end_wire(t, CURLE_OK, p.end == End::Whole && t.wire->keep);
            break;
    }
    return Wait::Ended;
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

void Drainer::hand(std::shared_ptr<Transfer> t, std::shared_ptr<Connection> o) {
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
    Handed h;
    {
        auto s = t.state.lock();
        for (int step = 0; step < 8 && !o.gone(); ++step) {
            if (!o.pipe_holds() || !s->to_sink() || o.splice == Connection::Splice::Refused) break;
            o.offer_pipe(*s, h);
        }
    }
    if (h.wake == Wake::Now) {
        t.wake();
        h.wake = Wake::No;
    }
    o.from_drainer();
    reactor_.handed_back(item.t, h);
}

}  // namespace jorv::core::http::detail
