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

// Offers what waits in a body's pipe to its sink (transfer locked).
void offer_pipe(Wire& o, TransferState& s, Reactor::Handed& h) {
    auto available = o.in_pipe.load();
    auto r = s.sink->take_spliced(o.pipe_out.get(), available);
    auto taken = std::min(r.bytes, available);
    o.in_pipe -= taken;
    g_spliced.fetch_add(taken, std::memory_order_relaxed);
    if (taken > 0) {
        s.sink_news = true;
        h.told_later = (s.waiting && !s.sink->keeps_account()) || h.told_later;
    }
    if (r.stop && r.rest_unwanted) {
        drop_rest(s, true, h);  // a body that ended here still ends
    } else if (r.no_pipe) {
        // Its bytes are offered the ordinary way, from the pipe first.
        o.splice = Wire::Splice::Refused;
    } else if (r.stop || taken == 0) {
        s.to_sink = false;
        s.sink_stopped = true;
        h.wake_now = s.take_waiter() || h.wake_now;
    }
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

}  // namespace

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

void Reactor::arm(Wire& o, std::uint32_t events) {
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
        o.quiet = false;
    }
}

void Reactor::wake_wires() {
    // One call with room for every connection: the set is level-triggered, so calls in turn would hand
    // out the same ready sockets again and again.
    ready_.resize(std::max<std::size_t>(wires_.size(), 1));
    int n = common::fs::retry(
        [&] { return ::epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()), 0); });
    for (int i = 0; i < n; ++i)
        static_cast<Wire*>(ready_[static_cast<std::size_t>(i)].data.ptr)->quiet = false;
}

bool Reactor::pump_wires() {
    bool busy = false;
    // The drainer pays for its hand-offs only while this thread has no time to spare; bodies a slow
    // network brings leave it mostly waiting.
    auto piped = std::count_if(wires_.begin(), wires_.end(), [](const auto& t) {
        return t->wire->splice != Wire::Splice::No && t->wire->splice != Wire::Splice::Possible;
    });
    bool apart = piped >= 2 && (worked_ > 9 * waited_ || drain_apart_always.load());
    if (apart && !drainer_) drainer_ = std::make_unique<Drainer>(*this);
    for (auto& t : std::vector(wires_)) {
        if (t->wire->quiet) continue;  // still in the epoll set
        switch (pump(t, apart)) {
            case Wait::Nothing:
                busy = true;
                break;
            case Wait::Socket:
            case Wait::Writable:
                // Pumped again once the socket has news, or a job ran.
                t->wire->quiet = true;
                arm(*t->wire, t->wire->stage == Wire::Stage::Send ? EPOLLOUT : EPOLLIN);
                break;
            case Wait::Consumer:
            case Wait::Drainer:  // pumped again when it hands the body back
                arm(*t->wire, 0);
                break;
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
            o.splice = Wire::Splice::Refused;  // a socket that cannot be spliced is read the ordinary way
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
    void run(TransferState& s, Reactor& reactor) {
        for (int step = 0; step < 8 && end == End::Going && wait == Wait::Nothing; ++step) {
            bool piped =
                s.to_sink && s.sink && s.buffer.empty() && o.splice != Wire::Splice::Refused && pipe_ready();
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
                plain(s, reactor.scratch(), in_pipe);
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
    round.run(*t.state.lock(), *this);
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
            if (o.in_pipe.load() == 0 || !to_sink || o.splice == Wire::Splice::Refused) break;
            offer_pipe(o, *s, h);
        }
    }
    if (std::exchange(h.wake_now, false)) t.wake();
    o.handed.store(false);
    reactor_.handed_back(item.t, h);
}

}  // namespace jorv::core::http::detail
