#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <type_traits>
#include <variant>

namespace runtime {

using Executor = boost::asio::any_io_executor;
using Strand = boost::asio::strand<Executor>;
template <typename T = void>
using awaitable = boost::asio::awaitable<T>;

// What a task or select branch of type T yields: T, or std::monostate for void.
template <typename T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace runtime
