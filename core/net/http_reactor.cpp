#include "core/net/http_reactor.hpp"

#include <fcntl.h>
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

namespace jorv::core::http {
namespace {
std::atomic<std::uint64_t> g_spliced{0};
}  // namespace

std::uint64_t spliced_bytes() {
    return g_spliced.load(std::memory_order_relaxed);
}
}  // namespace jorv::core::http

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
    thread_ = std::thread([this] { run(); });
}

Reactor::~Reactor() {
    jobs_.lock()->stop = true;
    curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
    drainer_.reset();
    for (auto& t : owned_) t->own.reset();
    owned_.clear();
    marked_.clear();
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
        // A job may have changed what an owned body waits for.
        if (!jobs.empty())
            for (auto& t : owned_) t->own->quiet = false;
        wake_readers();  // a resumed transfer may have delivered its held piece at once
        if (stop) break;

        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        for (auto& t : std::exchange(marked_, {})) take_over(t);
        std::vector<curl_waitfd> sockets;
        std::vector<std::shared_ptr<Transfer>> polled;
        bool busy = pump_owned(sockets, polled);
        auto next_wake = wake_readers();
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            auto it = live_.find(easy);
            if (it == live_.end()) continue;
            auto t = it->second;
            disown(*t);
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
        if (busy) timeout_ms = 0;
        auto poll_start = std::chrono::steady_clock::now();
        curl_multi_poll(multi_.get(), sockets.data(), static_cast<unsigned>(sockets.size()), timeout_ms,
                        nullptr);
        note_load(poll_start);
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (sockets[i].revents != 0 && polled[i]->own) polled[i]->own->quiet = false;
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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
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

// The consumer is told once. A transfer with bytes still to come reads no further; one whose body ended
// with the sink's bytes still ends as it would have, and its connection may serve the next request.
static void drop_rest(TransferState& s, bool more, Reactor::Handed& h) {
    s.to_sink = false;
    s.unwanted = true;
    s.sink_news = true;
    if (more && !s.paused) s.paused = h.pause = true;
    h.wake_now = s.take_waiter() || h.wake_now;
}

// Offers what waits in an owned body's pipe to its sink (transfer locked).
static void offer_pipe(OwnedBody& o, TransferState& s, Reactor::Handed& h) {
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

void hand_on(TransferState& s, const char* data, std::size_t n, Reactor::Handed& h) {
    if (s.unwanted) {
        if (!s.paused) s.paused = h.pause = true;
        return;
    }
    std::size_t taken = 0;
    // The sink only follows bytes already written: never while the buffer still holds some.
    if (s.to_sink && s.sink && s.buffer.empty()) {
        auto r = s.sink->take(std::as_bytes(std::span(data, n)));
        taken = std::min(r.bytes, n);
        if (taken > 0) s.sink_news = true;
        if (r.stop && r.rest_unwanted) {
            drop_rest(s, taken < n, h);
            return;
        }
        if (r.stop || taken < n) {
            s.to_sink = false;
            s.sink_stopped = true;
            h.wake_now = s.take_waiter() || h.wake_now;
        }
    }
    if (taken < n) {
        if (s.buffer.capacity() == 0) s.buffer.reserve(BufferPool::buffer_size);
        append(s.buffer, data + taken, n - taken);
        if ((s.buffer.size() >= high_water || s.sink_stopped || !s.looked) && !s.paused) {
            s.paused = h.pause = true;
            s.sink_stopped = false;
            h.wake_now = s.take_waiter() || h.wake_now;
        } else {
            // Woken after libcurl's round, not per piece: one hand-off takes all a round brought.
            h.wake_later = s.waiting || h.wake_later;
        }
    } else {
        h.told_later = s.waiting || h.told_later;
    }
}

namespace {

// Whether the answer's body lies raw on the socket to its end, as far as its head tells.
bool takes_over(const Transfer& t, const TransferState& s, std::uint64_t& length) {
    if (!t.plain || (s.status != 200 && s.status != 206)) return false;
    std::optional<std::uint64_t> announced;
    for (const auto& [name, value] : s.headers) {
        if (iequals(name, "Transfer-Encoding")) return false;
        if (iequals(name, "Content-Encoding") && !iequals(value, "identity")) return false;
        if (iequals(name, "Content-Length")) {
            std::uint64_t v = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), v);
            if (announced || r.ec != std::errc{} || r.ptr != value.data() + value.size()) return false;
            announced = v;
        }
    }
    long version = 0;
    curl_off_t size = -1;
    curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return false;
    // libcurl must count the body as the head announced it.
    if (!announced || size < 0 || static_cast<std::uint64_t>(size) != *announced) return false;
    length = *announced;
    return true;
}

}  // namespace

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    Reactor::Handed h;
    bool take = false;
    {
        auto s = t.state.lock();
        hand_on(*s, data, n, h);
        t.delivered += n;
        using T = Transfer::Takeover;
        if (t.takeover == T::Unknown) t.takeover = takes_over(t, *s, t.length) ? T::Eligible : T::No;
        // Once the sink takes the bytes, as they come from libcurl's own buffer.
        take = t.takeover == T::Eligible && !h.pause && s->to_sink && s->buffer.empty() &&
               t.delivered + takeover_least <= t.length;
        if (take) t.takeover = T::Marked;
    }
    // Paused here rather than by refusing the piece: libcurl copies a refused piece into a fresh
    // allocation, faulting in new pages every time. The rest of the current read still arrives and
    // fits, since a buffer holds one read past the high-water mark. Both directions are paused: a
    // receive-only pause makes libcurl read the socket again at once and copy that read aside too.
    // A resume can only run on this thread, after this callback. A body taken over stays paused for
    // good: libcurl reads its socket no more.
    if (h.pause || take) curl_easy_pause(t.easy.get(), CURLPAUSE_ALL);
    if (take) t.reactor->mark(&t);
    t.reactor->tell(t, h);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Bodies taken over from libcurl (reactor thread)

void Reactor::take_over(const std::shared_ptr<Transfer>& t) {
    if (!t->in_multi || t->takeover != Transfer::Takeover::Marked) return;
    // All libcurl read was handed on: it holds none of the body back.
    curl_off_t counted = -1;
    curl_easy_getinfo(t->easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &counted);
    bool whole =
        counted >= 0 && static_cast<std::uint64_t>(counted) == t->delivered && t->delivered < t->length;
    int socket = whole ? find_socket(t->easy.get()) : -1;
    auto own = std::make_shared<OwnedBody>();
    if (socket >= 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            own->pipe_out.reset(fds[0]);
            own->pipe_in.reset(fds[1]);
            (void)::fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
            // A user over the kernel's pipe allowance gets pipes of a page or two: not worth a splice.
            int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
            own->capacity = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
        }
    }
    if (socket < 0 || own->capacity < 65536) {
        // Not sure of the socket, or no pipe: libcurl reads on.
        t->takeover = Transfer::Takeover::No;
        if (!t->state.lock()->paused) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
        return;
    }
    // libcurl never saw this body end: its connection must not serve another request.
    curl_easy_setopt(t->easy.get(), CURLOPT_FORBID_REUSE, 1L);
    own->socket = socket;
    own->remaining = t->length - t->delivered;
    t->own = std::move(own);
    t->takeover = Transfer::Takeover::Owned;
    owned_.push_back(t);
}

void Reactor::disown(Transfer& t) {
    if (!t.own) return;
    {
        // The drainer looks under the same lock before it touches the pipe.
        auto held = t.state.lock();
        t.own->gone = true;
    }
    t.own.reset();
    std::erase_if(owned_, [&](const auto& o) { return o.get() == &t; });
}

void Reactor::end_owned(Transfer& t, CURLcode code) {
    auto keep = live_.find(t.easy.get());
    disown(t);
    finish(t, code);
    // Removed before its end as far as libcurl knows: it closes the connection.
    curl_multi_remove_handle(multi_.get(), t.easy.get());
    t.in_multi = false;
    if (keep != live_.end()) live_.erase(keep);
}

void Reactor::note_load(std::chrono::steady_clock::time_point polled) {
    auto now = std::chrono::steady_clock::now();
    worked_ += std::chrono::duration<double>(polled - woke_).count();
    (at_drainer_ > 0 ? worked_ : waited_) += std::chrono::duration<double>(now - polled).count();
    woke_ = now;
    // Over about the last fifth of a second.
    if (worked_ + waited_ > 0.2) worked_ /= 2, waited_ /= 2;
}

bool Reactor::pump_owned(std::vector<curl_waitfd>& fds, std::vector<std::shared_ptr<Transfer>>& polled) {
    bool busy = false;
    // The drainer pays for its hand-offs only while this thread has no time to spare; bodies a slow
    // network brings leave it mostly waiting.
    bool apart = owned_.size() >= 2 && (worked_ > 9 * waited_ || drain_apart_always.load());
    if (apart && !drainer_) drainer_ = std::make_unique<Drainer>(*this);
    for (auto& t : std::vector(owned_)) {
        switch (t->own->quiet ? Wait::Socket : pump(t, apart)) {
            case Wait::Nothing:
                busy = true;
                break;
            case Wait::Socket:
                // Pumped again once the socket has news, or a job ran.
                t->own->quiet = true;
                fds.push_back(curl_waitfd{t->own->socket, CURL_WAIT_POLLIN, 0});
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

// One pump of an owned body, with its transfer locked; what it comes to is acted on after the lock.
struct Reactor::Round {
    Transfer& t;
    OwnedBody& o;
    bool apart;
    Handed h{};
    Wait wait = Wait::Nothing;
    bool hand = false;
    bool dry = false;  // the socket had no more for now, but the pipe still holds what it had
    CURLcode end = CURLE_OK;
    bool ended = false;

    // Every failure is told like libcurl's own, into the same error buffer.
    void fail(CURLcode code, const std::string& text) {
        std::snprintf(t.errbuf, sizeof t.errbuf, "%s", text.c_str());
        end = code;
        ended = true;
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
            fail(CURLE_PARTIAL_FILE,
                 "transfer closed with " + std::to_string(o.remaining) + " bytes remaining to read");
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
    // Splices the socket into the pipe, as far as the pipe and the body have room.
    void fill(std::size_t in_pipe) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(o.capacity - in_pipe, o.remaining));
        ssize_t n = 0;
        int err = 0;
        if (!failure(n, err)) {
            n = ::splice(o.socket, nullptr, o.pipe_in.get(), nullptr, want,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            err = errno;
        }
        if (n > 0) {
            o.in_pipe += static_cast<std::size_t>(n);
            o.remaining -= static_cast<std::uint64_t>(n);
        } else if (n < 0 && err == EINTR) {
            return;
        } else if (n < 0 && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) {
            o.pipe_ok.store(false);  // a socket that cannot be spliced is read the ordinary way
        } else {
            socket_failed(n, err);
        }
    }
    // The ordinary way: what waits in the pipe first, then the socket, one read at a time.
    void plain(TransferState& s, char* scratch, std::size_t in_pipe) {
        ssize_t n = 0;
        if (in_pipe > 0) {
            n = common::fs::retry([&] {
                return ::read(o.pipe_out.get(), scratch, std::min(in_pipe, std::size_t(curl_buffer_size)));
            });
            if (n <= 0) {
                fail(CURLE_RECV_ERROR, "Recv failure: the pipe lost bytes");
                return;
            }
            o.in_pipe -= static_cast<std::size_t>(n);
        } else {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(curl_buffer_size, o.remaining));
            int err = 0;
            if (!failure(n, err)) {
                n = common::fs::retry([&] { return ::recv(o.socket, scratch, want, MSG_DONTWAIT); });
                err = errno;
            }
            if (n <= 0) {
                socket_failed(n, err);
                return;
            }
            o.remaining -= static_cast<std::uint64_t>(n);
        }
        hand_on(s, scratch, static_cast<std::size_t>(n), h);
    }
    // Steps until the body waits for something; bounded, so that one fast body does not hold up the others.
    void run(TransferState& s, std::unique_ptr<char[]>& scratch) {
        for (int step = 0; step < 8 && !ended && wait == Wait::Nothing; ++step) {
            bool piped = s.to_sink && s.sink && s.buffer.empty() && o.pipe_ok.load();
            std::size_t in_pipe = o.in_pipe.load();
            // Apart, the pipe fills until it holds a good piece or its socket has no more for now.
            bool more = in_pipe == 0 || (apart && !dry && in_pipe < o.capacity / 2 && o.remaining > 0);
            if (in_pipe > 0 && piped && !more) {
                // A good piece goes to the drainer; the little a slow socket brings is written here,
                // which costs less than the two thread hand-offs.
                if (apart && in_pipe >= o.capacity / 2) {
                    hand = true;
                    wait = Wait::Drainer;
                } else {
                    offer_pipe(o, s, h);
                }
            } else if (in_pipe == 0 && o.remaining == 0) {
                ended = true;
            } else if (in_pipe == 0 && dry && o.failed == 0) {
                wait = Wait::Socket;
            } else if (more && piped) {
                fill(in_pipe);
            } else if (s.paused) {
                wait = Wait::Consumer;
            } else {
                if (!scratch) scratch = std::make_unique<char[]>(curl_buffer_size);
                plain(s, scratch.get(), in_pipe);
            }
        }
    }
};

Reactor::Wait Reactor::pump(const std::shared_ptr<Transfer>& held, bool apart) {
    auto& t = *held;
    auto& o = *t.own;
    if (o.handed.load()) return Wait::Drainer;
    Round round{t, o, apart};
    round.run(*t.state.lock(), scratch_);
    if (round.hand) {
        o.handed.store(true);
        ++at_drainer_;
        drainer_->hand(held, t.own);
    }
    tell(t, round.h);
    if (round.ended) {
        end_owned(t, round.end);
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

void Drainer::hand(std::shared_ptr<Transfer> t, std::shared_ptr<OwnedBody> o) {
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
