#include "quorvane/core/microsoft_callback.hpp"

#include <utility>

#include "quorvane/core/microsoft.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::core::microsoft::callback {

std::string redirect_text(std::uint16_t port) {
    return "http://localhost:" + std::to_string(port) + std::string(redirect_path);
}

std::expected<Listener, CoreError> bind_listener(const asio::any_io_executor& executor) {
    auto listener = loopback::listen(executor, redirect_text);
    if (!listener) return std::unexpected(invalid());
    return std::move(*listener);
}

bool is_code(std::string_view code) {
    if (code.empty() || code.size() > loopback::max_code_size) return false;
    for (std::string_view rest = code; !rest.empty();) {
        const auto c = text::decode_next(rest);
        if (!c || *c <= 0x20 || (*c >= 0x7f && *c <= 0x9f) || text::is_unicode_white_space(*c)) return false;
    }
    return true;
}

CallbackResponse parse_response(const url::Url& url, std::string_view expected_state) {
    return loopback::parse_response(url, expected_state, is_code);
}

asio::awaitable<std::expected<std::string, CoreError>> receive(asio::ip::tcp::acceptor listener,
                                                               url::Url redirect, std::string expected_state,
                                                               std::shared_ptr<rt::Clock> clock) {
    auto received =
        co_await loopback::receive(std::move(listener), std::move(redirect), std::move(expected_state),
                                   received_page, is_code, std::move(clock));
    if (!received) co_return std::unexpected(invalid());
    if (received->kind == CallbackResponse::Kind::Denied)
        co_return std::unexpected(error("Cancelled", not_authorized, false));
    co_return std::move(received->code);
}

}  // namespace quorvane::core::microsoft::callback
