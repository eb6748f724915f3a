#include "quorvane/core/google_oauth_callback.hpp"

#include <utility>

#include "quorvane/core/google_oauth_rules.hpp"

namespace quorvane::core::google_oauth::callback {

std::string redirect_text(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(redirect_path);
}

bool is_code(std::string_view code) {
    // The code's alphabet is the token's; only the length bound is tighter.
    return code.size() <= loopback::max_code_size && is_token_text(code);
}

CallbackResponse parse_response(const url::Url& url, std::string_view expected_state) {
    return loopback::parse_response(url, expected_state, is_code);
}

asio::awaitable<std::expected<CallbackResponse, CoreError>> receive(asio::ip::tcp::acceptor listener,
                                                                    url::Url redirect,
                                                                    std::string expected_state,
                                                                    std::shared_ptr<rt::Clock> clock) {
    auto received =
        co_await loopback::receive(std::move(listener), std::move(redirect), std::move(expected_state),
                                   received_page, is_code, std::move(clock));
    if (!received) co_return std::unexpected(invalid());
    co_return std::move(*received);
}

}  // namespace quorvane::core::google_oauth::callback
