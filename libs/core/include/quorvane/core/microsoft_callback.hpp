#pragma once
// The loopback listener of a Microsoft sign-in: the loopback receiver (loopback_callback.hpp) on the
// redirect "http://localhost:{port}/microsoft-callback", with Microsoft's page and code rule. The
// identity platform sends the browser back there with the result in the query.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quorvane/core/core_error.hpp"
#include "quorvane/core/loopback_callback.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core::microsoft::callback {

using CallbackResponse = loopback::CallbackResponse;

inline constexpr std::string_view redirect_path = "/microsoft-callback";
inline constexpr std::string_view received_page = "Microsoft sign-in response received. Return to the app.";
inline constexpr std::string_view not_authorized =
    "Microsoft sign-in was not authorized. No account was changed.";

using Listener = loopback::Listener;

// "http://localhost:{port}/microsoft-callback".
[[nodiscard]] std::string redirect_text(std::uint16_t port);

// A listener on 127.0.0.1 on a port the system chooses, and its redirect URL; microsoft::invalid()
// when either cannot be made.
[[nodiscard]] std::expected<Listener, CoreError> bind_listener(const asio::any_io_executor& executor);

// 1 to loopback::max_code_size bytes without a control character (C0, DEL, C1) or Unicode White_Space.
[[nodiscard]] bool is_code(std::string_view code);

// loopback::parse_response with is_code.
[[nodiscard]] CallbackResponse parse_response(const url::Url& url, std::string_view expected_state);

// loopback::receive on Microsoft's terms: the code; {"Cancelled", not_authorized} for a refusal;
// microsoft::invalid() when accepting fails.
[[nodiscard]] asio::awaitable<std::expected<std::string, CoreError>> receive(
    asio::ip::tcp::acceptor listener, url::Url redirect, std::string expected_state,
    std::shared_ptr<rt::Clock> clock);

}  // namespace quorvane::core::microsoft::callback
