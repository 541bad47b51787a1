#pragma once

// The event loop's vocabulary, shared by every file that runs on the loop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace vexlin {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Completion token that turns failures into values: auto [ec, n] = co_await op(..., kAwait).
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Reports an exception that escaped a task: a bug, never an expected failure.
void logEscapedException(std::exception_ptr error);

// Starts a task on the loop. Expected failures are values inside the task; an exception that
// escapes is logged, never lost and never allowed to tear the loop down.
template <class Executor>
void spawn(Executor&& executor, Task<void> task) {
  asio::co_spawn(std::forward<Executor>(executor), std::move(task), [](std::exception_ptr e) {
    if (e) logEscapedException(e);
  });
}

}  // namespace vexlin
