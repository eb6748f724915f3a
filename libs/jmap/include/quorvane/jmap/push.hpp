#pragma once
// Mail push over the JMAP event source (RFC 8620 section 7.3, a text/event-stream answer that stays
// open): the reader that turns received bytes into change notices, and the stream that reads them
// from an open answer. A notice carries nothing; what to synchronise is the caller's decision.

#include "quorvane/jmap/push_reader.hpp"
#include "quorvane/jmap/transport.hpp"

#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/contracts/provider_error.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::jmap::push {

// Opens the event source of `connection`; completes once the answer's head has passed its checks.
[[nodiscard]] asio::awaitable<std::expected<std::unique_ptr<contracts::PushStream>, ProviderError>> open(
    std::shared_ptr<const transport::Connection> connection);

}  // namespace quorvane::jmap::push
