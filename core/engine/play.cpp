#include "core/engine/play.hpp"

#include <algorithm>

#include "core/engine/segments.hpp"

namespace jorv::core {

std::vector<std::uint64_t> Playback::readers() const {
    std::vector<std::uint64_t> out;
    {
        std::lock_guard lock(mutex_);
        out.reserve(readers_.size());
        for (const auto& [reader, offset] : readers_) out.push_back(offset);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Playback::set_reader(std::uint64_t reader, std::uint64_t offset) {
    {
        std::lock_guard lock(mutex_);
        readers_[reader] = offset;
    }
    wake();
}

void Playback::remove_reader(std::uint64_t reader) {
    {
        std::lock_guard lock(mutex_);
        readers_.erase(reader);
    }
    wake();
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

}  // namespace jorv::core
