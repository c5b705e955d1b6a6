#pragma once
// Runs one task on a fresh single-threaded runtime of the calling thread until it ends, and hands
// back its value; an exception of the task is thrown again here.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace qel_common {

template <typename T>
T run_to_completion(boost::asio::awaitable<T> task) {
    using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    boost::asio::io_context context(1);
    Slot value{};
    std::exception_ptr failure;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>)
                    co_await std::move(task);
                else
                    value.emplace(co_await std::move(task));
            } catch (...) {
                failure = std::current_exception();
            }
        },
        boost::asio::detached);
    context.run();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

}  // namespace qel_common
