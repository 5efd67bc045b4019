#pragma once
// The one place that names asio's experimental parts, so that a later asio moves them in one edit.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace jorv::common {

template <class T = void>
using Task = asio::awaitable<T>;

// Completion token that hands back (error_code, values...) instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

template <class Signature>
using ConcurrentChannel = asio::experimental::concurrent_channel<Signature>;

namespace awaitable_operators = asio::experimental::awaitable_operators;

// The operation's answer, or none when the limit passed first (the operation is then cancelled).
template <class T>
Task<std::optional<T>> within(Task<T> op, std::chrono::nanoseconds limit) {
    using namespace awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto outcome = co_await (std::move(op) || timer.async_wait(use_tuple));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace jorv::common
