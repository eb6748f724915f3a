#pragma once
// The result type of every asynchronous provider operation: a coroutine that yields the value or
// the ProviderError. Operations take their parameters by value, since a caller's references would
// not outlive the first suspension.

#include <expected>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::contracts {

template <class T>
using Async = asio::awaitable<std::expected<T, ProviderError>>;

}  // namespace quorvane::contracts
