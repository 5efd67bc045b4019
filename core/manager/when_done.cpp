// The action when a queue or a download is done: a 35-second countdown the user can cancel, then
// quitting, or stopping every download and running the power action.
#include "core/manager/records.hpp"

namespace jorv::core {

void Inner::begin_when_done(WhenDoneAction action, bool force, std::string label) {
    if (action == WhenDoneAction::None) return;
    rt::CancelToken token;
    {
        std::lock_guard lock(when_done_mutex_);
        if (when_done_token_) when_done_token_->cancel();
        when_done_token_ = std::make_unique<rt::CancelToken>(token);
    }
    spawn_task(when_done_countdown(action, force, std::move(label), token));
}

void Inner::cancel_when_done() {
    std::unique_ptr<rt::CancelToken> token;
    {
        std::lock_guard lock(when_done_mutex_);
        token = std::move(when_done_token_);
    }
    if (token) token->cancel();
}

Task<void> Inner::when_done_countdown(WhenDoneAction action, bool force, std::string label,
                                      rt::CancelToken token) {
    auto self = shared_from_this();
    for (std::uint32_t s = 35;; --s) {
        emit(CoreEvent{CoreEvent::WhenDoneCountdown{label, s, action}});
        if (s == 0) break;
        if (!co_await sleep_for(*time_, std::chrono::seconds(1), token)) {
            emit(CoreEvent{CoreEvent::WhenDoneCountdown{label, 0, std::nullopt}});
            co_return;
        }
    }
    emit(CoreEvent{CoreEvent::WhenDoneCountdown{label, 0, std::nullopt}});
    if (action == WhenDoneAction::Exit) {
        emit(CoreEvent{CoreEvent::Quit{}});
        co_return;
    }
    shutdown();
    for (int i = 0; i < 100 && active_count() > 0; ++i) {
        if (!co_await sleep_for(*time_, std::chrono::milliseconds(50), *closing_)) break;
    }
    auto run = [power = power_, action, force] { return power(action, force); };
    std::expected<void, std::string> done;
    try {
        done = co_await rt::blocking(std::move(run));
    } catch (const std::exception& e) {
        done = std::unexpected(std::string(e.what()));
    }
    if (!done) {
        clear_shutting_down();
        emit(CoreEvent{CoreEvent::Toast{"error", "Could not perform the action: " + done.error()}});
    } else if (action != WhenDoneAction::Shutdown) {
        // The computer slept and woke again: the engine goes on working.
        clear_shutting_down();
    }
}

}  // namespace jorv::core
