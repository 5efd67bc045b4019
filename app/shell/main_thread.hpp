#pragma once
// Asking the main thread from another thread and waiting for the answer, never for ever: a query that
// does not come back in time is a failed query. On the main thread the work runs inline.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "app/shell/platform.hpp"

namespace jorv::app::shell {

inline constexpr std::chrono::milliseconds kMainQueryTimeout{2000};

template <class F, class T = std::invoke_result_t<F>>
std::optional<T> ask_main(Platform& platform, F fn, std::chrono::milliseconds timeout = kMainQueryTimeout) {
    if (platform.on_main_thread()) return fn();
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
    };
    auto state = std::make_shared<State>();
    platform.post([state, fn = std::move(fn)]() mutable {
        T v = fn();
        std::lock_guard lock(state->mutex);
        state->value.emplace(std::move(v));
        state->done.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->done.wait_for(lock, timeout, [&] { return state->value.has_value(); });
    return std::move(state->value);
}

// The clipboard's text read on the main thread (never on it: the read answers through the loop); none when
// the main thread did not answer in time.
inline std::optional<std::string> read_clipboard_waiting(
    Platform& platform, std::chrono::milliseconds timeout = kMainQueryTimeout) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::string> text;
    };
    auto state = std::make_shared<State>();
    platform.post([&platform, state] {
        platform.read_clipboard([state](std::string text) {
            std::lock_guard lock(state->mutex);
            state->text = std::move(text);
            state->done.notify_all();
        });
    });
    std::unique_lock lock(state->mutex);
    state->done.wait_for(lock, timeout, [&] { return state->text.has_value(); });
    return std::move(state->text);
}

}  // namespace jorv::app::shell
