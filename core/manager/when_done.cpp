/*
 * Counts down to a power action or to quitting, reporting each second as an event, and can be
 * called off until it reaches zero. A new countdown cancels the one before through the shared
 * token. For a power action the work is stopped first, and resumed if the action fails or the
 * computer wakes again.
 */
#include "core/manager/when_done.hpp"

#include "core/manager/clock.hpp"
#include "core/manager/waits.hpp"

namespace jorv::core {

WhenDoneCountdown::WhenDoneCountdown(std::unique_ptr<Mediator> mediator) : m_(std::move(mediator)) {}

WhenDoneCountdown::~WhenDoneCountdown() = default;

void WhenDoneCountdown::begin(WhenDoneAction action, bool force, std::string label) {
    if (action == WhenDoneAction::None) return;
    rt::CancelToken token;
    {
        std::lock_guard lock(mutex_);
        if (token_) token_->cancel();
        token_ = std::make_unique<rt::CancelToken>(token);
    }
    m_->spawn(count_down(action, force, std::move(label), token));
}

void WhenDoneCountdown::cancel() {
    std::unique_ptr<rt::CancelToken> token;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but cancelled outside it, so that whatever the cancel sets off
        // cannot meet a held mutex. A second call finds nothing.
        token = std::move(token_);
    }
    if (token) token->cancel();
}

Task<void> WhenDoneCountdown::count_down(WhenDoneAction action, bool force, std::string label,
                                         rt::CancelToken token) {
    // Zero is announced too, and the break comes before the decrement, so the unsigned count never
    // wraps: from 3 it emits 3, 2, 1, 0 with three waits.
    for (std::uint32_t s = kSeconds;; --s) {
        m_->emit(CoreEvent{CoreEvent::WhenDoneCountdown{label, s, action}});
        if (s == 0) break;
        if (!co_await sleep_for(m_->time(), std::chrono::seconds(1), token)) {
            m_->emit(CoreEvent{CoreEvent::WhenDoneCountdown{label, 0, std::nullopt}});
            co_return;
        }
    }
    m_->emit(CoreEvent{CoreEvent::WhenDoneCountdown{label, 0, std::nullopt}});
    if (action == WhenDoneAction::Exit) {
        m_->emit(CoreEvent{CoreEvent::Quit{}});
        co_return;
    }
    m_->stop_work();
    // Gives the runs up to 5 seconds (100 times 50 ms) to end, then goes on regardless.
    for (int i = 0; i < 100 && m_->running() > 0; ++i) {
        if (!co_await sleep_for(m_->time(), std::chrono::milliseconds(50), m_->closing())) break;
    }
    auto run = [m = m_.get(), action, force] { return m->power(action, force); };
    std::expected<void, std::string> done;
    try {
        done = co_await rt::blocking(std::move(run));
    } catch (const std::exception& e) {
        done = std::unexpected(std::string(e.what()));
    }
    if (!done) {
        m_->resume_work();
        m_->emit(CoreEvent{CoreEvent::Toast{"error", "Could not perform the action: " + done.error()}});
    } else if (action != WhenDoneAction::Shutdown) {
        // The computer slept and woke again: the engine goes on working.
        m_->resume_work();
    }
}

}  // namespace jorv::core
