/*
 * Keeps a short list of the places a player reads from, so that the engine can ask which bytes to
 * fetch first. A read moves a nearby reader or adds a new one, and adding one calls the waker. One
 * mutex guards readers, table and waker; the waker is copied out and called unlocked, so it may
 * call back in here.
 */
#include "core/engine/playback.hpp"

#include <algorithm>

namespace jorv::core {

Playback::Playback(Clock clock) : clock_(std::move(clock)) {}

// Seconds are truncated, so a reader untouched for 9.9 s is still live and one at 10 s is dropped.
bool Playback::stale(const Reader& r, Instant now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - r.last).count() > 9;
}

void Playback::touch(std::uint64_t offset) {
    auto t = now();
    {
        std::lock_guard lock(mutex_);
        for (auto& r : readers_) {
            auto gap = r.pos > offset ? r.pos - offset : offset - r.pos;
            if (gap > kNear) continue;
            r.last = t;
            if (r.pos != offset) {
                r.pos = offset;
                r.since = t;
            }
            return;
        }
        // Stale readers go before the limit is checked, so a live one is evicted only when three
        // live ones remain.
        std::erase_if(readers_, [t](const Reader& r) { return stale(r, t); });
        if (readers_.size() >= kMaxReaders) {
            auto oldest = std::min_element(readers_.begin(), readers_.end(),
                                           [](const Reader& a, const Reader& b) { return a.last < b.last; });
            readers_.erase(oldest);
        }
        readers_.push_back(Reader{offset, t, t});
    }
    wake();
}

std::vector<std::uint64_t> Playback::readers() const {
    auto t = now();
    std::vector<Reader> live;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(readers_, [t](const Reader& r) { return stale(r, t); });
        live = readers_;
    }
    std::stable_sort(live.begin(), live.end(),
                     [](const Reader& a, const Reader& b) { return a.since > b.since; });
    std::vector<std::uint64_t> out;
    out.reserve(live.size());
    for (const auto& r : live) out.push_back(r.pos);
    return out;
}

void Playback::clear_readers() {
    std::lock_guard lock(mutex_);
    readers_.clear();
}

void Playback::set_table(std::shared_ptr<SharedSegTable> table) {
    std::lock_guard lock(mutex_);
    table_ = std::move(table);
}

std::shared_ptr<SharedSegTable> Playback::table() const {
    std::lock_guard lock(mutex_);
    return table_;
}

void Playback::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

void Playback::wake() {
    std::function<void()> w;
    {
        std::lock_guard lock(mutex_);
        w = waker_;
    }
    if (w) w();
}

namespace play {

// With 0-99 complete, 100-199 holding 30 bytes and offset 50, x goes to 100, then 130, and the
// result is 80. A full segment lets the walk go on into the next; a partly filled one ends it.
std::uint64_t available_in(const SegTable& table, std::uint64_t offset) {
    auto x = offset;
    for (const auto& s : table.segments()) {
        if (s.end) {
            if (*s.end < x) continue;
            if (s.start > x) break;
            auto reach = s.start + s.done;
            if (x >= reach) break;
            x = reach;
            if (reach < *s.end + 1) break;
        } else {
            if (s.start <= x) x = std::max(x, s.start + s.done);
            break;
        }
    }
    return x - offset;
}

}  // namespace play

}  // namespace jorv::core
