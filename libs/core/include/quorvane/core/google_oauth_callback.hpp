#pragma once
// The receiver of the browser's redirect at the end of a Google sign-in: the loopback receiver
// (loopback_callback.hpp) on the redirect "http://127.0.0.1:{port}/oauth/google/callback", with
// Google's page and code rule.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quorvane/core/core_error.hpp"
#include "quorvane/core/loopback_callback.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core::google_oauth::callback {

using CallbackResponse = loopback::CallbackResponse;

inline constexpr std::string_view redirect_path = "/oauth/google/callback";
inline constexpr std::string_view received_page = "Google sign-in response received. Return to Quorvane.";

// "http://127.0.0.1:{port}/oauth/google/callback".
[[nodiscard]] std::string redirect_text(std::uint16_t port);

// 1 to loopback::max_code_size bytes, each visible ASCII (0x21 to 0x7E): what goes into the token
// request's form body unchanged.
[[nodiscard]] bool is_code(std::string_view code);

// loopback::parse_response with is_code.
[[nodiscard]] CallbackResponse parse_response(const url::Url& url, std::string_view expected_state);

// loopback::receive on Google's terms: a Code or a Denied verdict, answered; invalid() when accepting
// fails.
[[nodiscard]] asio::awaitable<std::expected<CallbackResponse, CoreError>> receive(
    asio::ip::tcp::acceptor listener, url::Url redirect, std::string expected_state,
    std::shared_ptr<rt::Clock> clock);

}  // namespace quorvane::core::google_oauth::callback
