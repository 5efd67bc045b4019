#pragma once
// Apart from async.hpp: reading asio's operators costs each unit seconds, and common::race stands in
// for `||`.
#include "common/async.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace jorv::common {

namespace awaitable_operators = asio::experimental::awaitable_operators;

}  // namespace jorv::common
