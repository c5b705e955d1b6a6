#pragma once
// Runs one coroutine to its end on a fresh single-threaded runtime, as the service's tasks run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace korvel::testing {

template <typename T>
T run_async(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    std::optional<T> result;
    std::exception_ptr failure;
    // The result type need not be default-constructible: it is kept in an optional.
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace korvel::testing
