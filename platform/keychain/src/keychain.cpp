/*
 * Holds the checks on ids and secrets that backends share, and the coroutine forms of the three
 * calls. Each coroutine moves its arguments into a lambda, hands that to rt::blocking_or with a
 * ready-made error for a lost task, and returns the outcome.
 */
#include <quorvane/keychain/keychain.hpp>

#include <quorvane/runtime/blocking.hpp>
#include <quorvane/text/utf8.hpp>

#include "item_checks.hpp"

#include <utility>

namespace quorvane::keychain {

namespace detail {

namespace {

bool is_attribute_text(std::string_view text) {
    // NUL is valid UTF-8, so it needs its own search. The parameter does not hide the namespace
    // text, because lookup before :: ignores variables.
    return text.find('\0') == std::string_view::npos && text::is_valid_utf8(text);
}

}  // namespace

std::optional<KeychainError> check_id(Operation operation, const ItemId& id) {
    if (is_attribute_text(id.service) && is_attribute_text(id.key)) return std::nullopt;
    return KeychainError{operation, "Keychain attributes must be UTF-8 text without NUL characters"};
}

// Unlike an id, a secret may contain NUL characters.
std::optional<KeychainError> check_secret(Operation operation, std::string_view secret) {
    if (text::is_valid_utf8(secret)) return std::nullopt;
    return KeychainError{operation, "Keychain secrets must be UTF-8 text"};
}

std::string_view operation_name(Operation operation) {
    switch (operation) {
        case Operation::get:
            return "get";
        case Operation::put:
            return "put";
        case Operation::remove:
            return "remove";
    }
    // Reached just for a value outside the enumerators.
    return "unknown";
}

}  // namespace detail

namespace {

KeychainError lost(Operation operation) {
    return KeychainError{operation, std::string(worker_stopped)};
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, KeychainError>> async_get(
    std::shared_ptr<Keychain> keychain, ItemId id) {
    // The lambda owns the keychain pointer and the id, so both stay alive while the call runs,
    // even if the waiting coroutine has gone.
    auto call = [keychain = std::move(keychain), id = std::move(id)] { return keychain->get(id); };
    co_return co_await rt::blocking_or(std::move(call), lost(Operation::get));
}

asio::awaitable<std::expected<void, KeychainError>> async_put(std::shared_ptr<Keychain> keychain, ItemId id,
                                                              std::string secret) {
    // The secret is an owned string for the same reason: a view could dangle before the pool
    // thread reads it.
    auto call = [keychain = std::move(keychain), id = std::move(id), secret = std::move(secret)] {
        return keychain->put(id, secret);
    };
    co_return co_await rt::blocking_or(std::move(call), lost(Operation::put));
}

asio::awaitable<std::expected<void, KeychainError>> async_remove(std::shared_ptr<Keychain> keychain,
                                                                 ItemId id) {
    auto call = [keychain = std::move(keychain), id = std::move(id)] { return keychain->remove(id); };
    co_return co_await rt::blocking_or(std::move(call), lost(Operation::remove));
}

}  // namespace quorvane::keychain
