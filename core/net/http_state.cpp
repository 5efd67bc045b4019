// The state a transfer's reactor and its consumer share (core/net/http_reactor.hpp): where the answer
// stands, where the body's next bytes go, the pause and the wakes they ask for. Every step is taken with the
// transfer locked; the signal and libcurl's pause wait until the lock is released.
#include <algorithm>
#include <span>
#include <tuple>

#include "core/net/http_reactor.hpp"

namespace jorv::core::http::detail {

void TransferState::end(CURLcode code, long connect, const char* said) {
    if (stage_ == Stage::Head) stage_ = Stage::Unanswered;
    if (stage_ == Stage::Body) stage_ = Stage::Ended;
    result = code;
    connect_code = connect;
    detail = said;
    if (refused_head && code == CURLE_WRITE_ERROR) std::tie(result, detail) = fault_failure(*refused_head);
}

// ---------------------------------------------------------------------------------------------
// The reactor's side

// The consumer is told once. A transfer with bytes still to come reads no further; one whose body ended
// with the sink's bytes still ends as it would have, and its connection may serve the next request.
void TransferState::drop_rest(bool more, Handed& h) {
    sinking_ = Sinking::Unwanted;
    sink_news_ = true;
    if (more) pause(h);
    if (take_waiter()) h.ask(Wake::Now);
}

void TransferState::took_spliced(Handed& h) {
    sink_news_ = true;
    if (waiting_ && !sink->keeps_account()) h.ask(Wake::Told);
}

void TransferState::sink_stopped(Handed& h) {
    sinking_ = Sinking::Stopped;
    if (take_waiter()) h.ask(Wake::Now);
}

// A small body is held in a buffer of its own size: it would fill little of a pooled one, and many small
// transfers at once each take a pooled one fresh from the heap. Bytes past it move into a pooled buffer.
void TransferState::make_room(std::size_t n) {
    if (buffer.capacity() - buffer.size() >= n) return;
    if (small > 0 && buffer.empty()) {
        buffer.reserve(std::max(n, small));
        return;
    }
    Chunk pooled;
    pooled.reserve(std::max(BufferPool::buffer_size, buffer.size() + n));
    append(pooled, buffer.data(), buffer.size());
    buffer.swap(pooled);
}

// What the sink left goes to the buffer, which pauses the transfer once it is full, when the sink stopped
// or while nobody has asked for the body.
void TransferState::buffer_rest(const char* data, std::size_t n, Handed& h) {
    make_room(n);
    append(buffer, data, n);
    bool full = buffer.size() >= high_water || sinking_ == Sinking::Stopped || sinking_ == Sinking::Unasked;
    if (full && !paused_) {
        paused_ = h.pause = true;
        if (sinking_ == Sinking::Stopped) sinking_ = Sinking::Held;
        if (take_waiter()) h.ask(Wake::Now);
    } else if (waiting_) {
        // Woken after libcurl's round, not per piece: one hand-off takes all a round brought.
        h.ask(Wake::Later);
    }
}

void TransferState::hand_on(const char* data, std::size_t n, Handed& h) {
    if (sinking_ == Sinking::Unwanted) {
        pause(h);
        return;
    }
    std::size_t taken = 0;
    // The sink only follows bytes already written: never while the buffer still holds some.
    if (to_sink()) {
        auto r = sink->take(std::as_bytes(std::span(data, n)));
        taken = std::min(r.bytes, n);
        if (taken > 0) sink_news_ = true;
        if (r.stop && r.rest_unwanted) {
            drop_rest(taken < n, h);
            return;
        }
        if (r.stop || taken < n) sink_stopped(h);
    }
    if (taken < n)
        buffer_rest(data + taken, n - taken, h);
    else if (waiting_ && !(sink && sink->keeps_account()))
        h.ask(Wake::Told);
}

// ---------------------------------------------------------------------------------------------
// The consumer's side

bool TransferState::read_ahead() {
    ask();
    // Nobody has taken the body yet: a pause below the high-water mark is the held first read.
    return paused_ && buffer.size() < high_water && sinking_ != Sinking::Unwanted && resume();
}

bool TransferState::send_to(std::shared_ptr<BodySink> to, Chunk& drained) {
    sink = std::move(to);
    if (sinking_ != Sinking::Unwanted) sinking_ = sink ? Sinking::Offered : Sinking::Held;
    // What gathered meanwhile goes first, here: left in the buffer, it would keep every later byte out
    // of the sink too.
    return sinking_ == Sinking::Offered && !buffer.empty() && send_gathered(drained);
}

bool TransferState::send_gathered(Chunk& drained) {
    auto r = sink->take(std::span<const std::byte>(buffer));
    auto taken = std::min(r.bytes, buffer.size());
    if (taken > 0) sink_news_ = true;
    if (r.stop && r.rest_unwanted) {
        // The reactor pauses the transfer at its next bytes and drops them.
        drained.swap(buffer);
        sinking_ = Sinking::Unwanted;
        sink_news_ = true;
        return false;
    }
    bool resumed = false;
    if (taken == buffer.size()) {
        // An empty buffer goes back to the pool: while the sink takes the bytes this transfer needs
        // none, and the next one to gather bytes reuses it warm.
        drained.swap(buffer);
        resumed = resume();
    } else {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (r.stop || !buffer.empty()) hold();
    return resumed;
}

Chunk TransferState::detach() {
    sink.reset();
    hold();
    Chunk unread;
    unread.swap(buffer);
    return unread;
}

TransferState::Found TransferState::pull(Chunk& out, bool& resumed) {
    ask();
    if (!buffer.empty()) {
        out.swap(buffer);
        resumed = resume();
        sink_news_ = false;
        hold();  // the caller holds these bytes until it sends the body on again
        return Found::Bytes;
    }
    if (sink_news_) {
        sink_news_ = false;
        return Found::News;
    }
    if (done()) return Found::End;
    waiting_ = true;
    return Found::Nothing;
}

}  // namespace jorv::core::http::detail
