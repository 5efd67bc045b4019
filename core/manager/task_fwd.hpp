#pragma once
// The coroutine type of the engine's asynchronous operations, named without including asio, so that
// headers which only declare such operations stay light. Code that awaits includes common/async.hpp.
namespace asio {
class any_io_executor;  // NOLINT(readability-identifier-naming): asio's names
template <typename T, typename Executor>
class awaitable;  // NOLINT(readability-identifier-naming)
}  // namespace asio

namespace jorv::core {
template <class T = void>
using AsyncOp = asio::awaitable<T, asio::any_io_executor>;
}  // namespace jorv::core
