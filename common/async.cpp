/*
 * Races two coroutines on the caller's executor and turns the parallel group's completion order
 * and two exception pointers into the index of the winner.
 */
#include "common/async.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/multiple_exceptions.hpp>

namespace jorv::common {

Task<std::size_t> first_of(Task<void> a, Task<void> b) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, a_error, b_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
            asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
    const std::size_t first = order[0];
    const std::exception_ptr first_error = first == 0 ? a_error : b_error;
    const std::exception_ptr other_error = first == 0 ? b_error : a_error;
    if (!first_error) co_return first;
    // The group waited for a success, so when the first to finish threw, the other either
    // succeeded, giving 1 - first, or threw as well.
    if (!other_error) co_return 1 - first;
    throw asio::multiple_exceptions(first_error);
}

}  // namespace jorv::common
