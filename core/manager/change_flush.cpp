/*
 * Each flush takes the marked changes from the mediator and emits up to three events: downloads,
 * queues and activity. The tick loop and ended runs share `flush`, which remembers the last
 * activity sent.
 */
#include "core/manager/change_flush.hpp"

#include "core/manager/waits.hpp"

namespace jorv::core {

ChangeFlush::ChangeFlush(std::unique_ptr<Mediator> mediator) : m_(std::move(mediator)) {}

void ChangeFlush::start() {
    m_->spawn(ticks());
}

void ChangeFlush::tick() {
    flush();
    early_flush_free_ = true;
}

Task<void> ChangeFlush::ticks() {
    auto token = m_->closing();
    // The first tick comes at once, before any sleep.
    do {
        tick();
    } while (co_await sleep_for(m_->time(), std::chrono::milliseconds(250), token));
}

void ChangeFlush::flush() {
    std::lock_guard flushing(flush_mutex_);
    auto changes = m_->take();
    if (!changes.items.empty() || !changes.removed.empty()) {
        m_->emit(
            CoreEvent{CoreEvent::DownloadsChanged{std::move(changes.items), std::move(changes.removed)}});
    }
    if (changes.queues) m_->emit(CoreEvent{CoreEvent::QueuesChanged{std::move(*changes.queues)}});
    bool send = false;
    {
        std::lock_guard lock(activity_mutex_);
        if (changes.active != active_) {
            active_ = changes.active;
            send = true;
        }
    }
    if (send) m_->emit(CoreEvent{CoreEvent::ActiveChanged{changes.active}});
}

void ChangeFlush::flush_ended_run() {
    // The exchange lets just one of several runs ending together flush; the others' changes wait
    // for the next tick.
    if (early_flush_free_.exchange(false)) flush();
}

}  // namespace jorv::core
