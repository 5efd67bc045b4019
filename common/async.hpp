#pragma once
// With async.cpp and awaitable_operators.hpp, the one place that names asio's experimental parts, so that a
// later asio moves them in one edit.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace jorv::common {

template <class T = void>
using Task = asio::awaitable<T>;

// Completion token that hands back (error_code, values...) instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

template <class Signature>
using ConcurrentChannel = asio::experimental::concurrent_channel<Signature>;

// Runs both at once; the index of the first to end without an exception. If the first to end threw, the
// other decides; if both threw, asio::multiple_exceptions holds the first one's. A success cancels the
// other, and both have ended by the time this returns. Compiled once: asio's `||` builds a parallel group
// for every pair of types it meets.
Task<std::size_t> first_of(Task<void> a, Task<void> b);

namespace race_detail {

template <class T>
using Won = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A function, not a lambda: a lambda temporary's captures die with the full expression, its frame lives on.
template <class T>
Task<void> settle(Task<T> op, std::optional<Won<T>>& into) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        into.emplace();
    } else {
        into.emplace(co_await std::move(op));
    }
}

// A left side that is itself a variant is flattened, as `a || b || c` gives one variant of three.
template <class A, class B>
struct Outcome {
    using type = std::variant<Won<A>, Won<B>>;
    static constexpr bool flat = false;
};
template <class... T, class B>
struct Outcome<std::variant<T...>, B> {
    using type = std::variant<T..., Won<B>>;
    static constexpr bool flat = true;
};

template <class Out, std::size_t I = 0, class In>
Out widen(In& in) {
    if (in.index() == I) return Out(std::in_place_index<I>, std::move(std::get<I>(in)));
    if constexpr (I + 1 < std::variant_size_v<In>) {
        return widen<Out, I + 1>(in);
    } else {
        throw std::logic_error("empty variant");
    }
}

}  // namespace race_detail

// The first of the two to succeed, as a variant by position (void answers as std::monostate).
template <class A, class B>
Task<typename race_detail::Outcome<A, B>::type> race(Task<A> a, Task<B> b) {
    using Shape = race_detail::Outcome<A, B>;
    using Out = typename Shape::type;
    std::optional<race_detail::Won<A>> left;
    std::optional<race_detail::Won<B>> right;
    const std::size_t winner =
        co_await first_of(race_detail::settle(std::move(a), left), race_detail::settle(std::move(b), right));
    if (winner == 1) co_return Out(std::in_place_index<std::variant_size_v<Out> - 1>, std::move(*right));
    if constexpr (Shape::flat) {
        co_return race_detail::widen<Out>(*left);
    } else {
        co_return Out(std::in_place_index<0>, std::move(*left));
    }
}

// race(a, b, c) is race(race(a, b), c): one flat variant, as `a || b || c`.
template <class A, class B, class C, class... More>
auto race(Task<A> a, Task<B> b, Task<C> c, Task<More>... more) {
    return race(race(std::move(a), std::move(b)), std::move(c), std::move(more)...);
}

// The operation's answer, or none when the limit passed first (the operation is then cancelled).
// The timer's type is a parameter so that its wait is compiled where `within` is used: as a plain type, the
// wait's machinery was compiled into every unit that includes this header.
template <class T, class Timer = asio::steady_timer>
Task<std::optional<T>> within(Task<T> op, std::chrono::nanoseconds limit) {
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto outcome = co_await race(std::move(op), timer.async_wait(use_tuple));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace jorv::common
