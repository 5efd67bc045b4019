// The progress account and the Retry-After pause that all piece fetches of one plan share, and the time
// scale of every limit.
#include <algorithm>
#include <atomic>

#include "media/engine/parts.hpp"

namespace jorv::media::engine {

using namespace std::chrono_literals;

namespace {

std::atomic<double> time_scale_factor{1.0};

constexpr auto kPauseCap = 120s;

}  // namespace

void set_time_scale(double factor) {
    time_scale_factor.store(factor > 0 ? factor : 1.0);
}

double time_scale() {
    return time_scale_factor.load();
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds limit) {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(limit.count()) * time_scale_factor.load()));
}

void Progress::emit(bool force) {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(last_mutex_);
        if (!force && last_ && (now < *last_ || now - *last_ < 250ms)) return;
        last_ = now;
    }
    MediaProgress p;
    p.done = done.load();
    p.total = total_;
    p.bytes = bytes.load();
    p.in_flight = in_flight.load();
    if (p.done > 1 && total_ > 0) {
        p.size = static_cast<std::uint64_t>(static_cast<double>(done_bytes.load()) /
                                            static_cast<double>(p.done) * static_cast<double>(total_));
    } else {
        p.size = known_;
    }
    if (p.size) p.size = std::max(*p.size, p.bytes);
    {
        std::lock_guard lock(stage_mutex_);
        p.stage = stage_;
        if (p.in_flight == 0 && !waiting_.empty()) p.retrying = waiting_.begin()->second;
    }
    observer_->progress(p);
}

void Progress::set_waiting(std::uint64_t piece, std::optional<core::Text> text) {
    {
        std::lock_guard lock(stage_mutex_);
        if (text)
            waiting_.insert_or_assign(piece, std::move(*text));
        else
            waiting_.erase(piece);
    }
    emit(true);
}

void Progress::set_stage(std::optional<std::string> stage) {
    {
        std::lock_guard lock(stage_mutex_);
        stage_ = std::move(stage);
    }
    emit(true);
}

void Pause::pause_for(std::chrono::nanoseconds wait) {
    auto until = std::chrono::steady_clock::now() + std::min(wait, scaled(kPauseCap));
    std::lock_guard lock(mutex_);
    if (!until_ || until > *until_) until_ = until;
}

std::optional<std::chrono::nanoseconds> Pause::paused() const {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (!until_ || *until_ <= now) return std::nullopt;
    return *until_ - now;
}

}  // namespace jorv::media::engine
