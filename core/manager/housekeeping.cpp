/*
 * Does the manager's periodic chores through a mediator, from a single coroutine that runs until
 * the closing token ends its sleep.
 */
#include "core/manager/housekeeping.hpp"

#include "core/manager/waits.hpp"

namespace jorv::core {

Housekeeping::Housekeeping(std::unique_ptr<Mediator> mediator)
    : m_(std::move(mediator)), last_backup_(m_->time().steady_now()) {}

void Housekeeping::start() {
    m_->spawn(ticks());
}

void Housekeeping::tick() {
    m_->queue_tick();
    m_->pump_queues();
    m_->prune_pending();
    m_->ready_tick();
    m_->replace_lost_store();
    m_->retry_saves();
    auto now = m_->time().steady_now();
    if (now - last_backup_ > kBackupEvery) {
        last_backup_ = now;
        m_->back_up();
    }
}

Task<void> Housekeeping::ticks() {
    auto token = m_->closing();
    // Set again here so that the hour counts from the first tick, not from construction.
    last_backup_ = m_->time().steady_now();
    do {
        tick();
    } while (co_await sleep_for(m_->time(), std::chrono::seconds(1), token));
}

}  // namespace jorv::core
