#pragma once
// The keychain: short secrets kept by the desktop's secret store under two text attributes,
// `service` and `key`. This header holds the interface every backend implements and the
// asynchronous forms that run a call on the runtime's blocking pool. The backends are in
// secret_service.hpp (the real one), memory_keychain.hpp and faulty_keychain.hpp (for tests).
// What the items mean, and the texts users see, belong to the callers.

#include <asio/awaitable.hpp>

#include <compare>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::keychain {

// The three calls of a keychain; errors and the fault injector name them.
enum class Operation { get, put, remove };

// The address of one item. Both parts must be UTF-8 text without NUL characters: the Secret Service
// carries attributes as D-Bus strings, and a backend refuses what it could not store.
struct ItemId {
    std::string service;
    std::string key;

    friend bool operator==(const ItemId&, const ItemId&) = default;
    friend std::strong_ordering operator<=>(const ItemId&, const ItemId&) = default;
};

// A failed call. The message describes the failure for diagnostics; it never contains the secret
// that was read or written, whatever the backend reported.
struct KeychainError {
    Operation operation = Operation::get;
    std::string message;

    friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

// Every call blocks until the secret store answers, which may take as long as the desktop waits for
// the user to unlock it; call it from the blocking pool (the async_ forms below) only. A backend
// must accept calls from several threads at once.
class Keychain {
  public:
    virtual ~Keychain() = default;

    // The item's secret, or nullopt when there is no such item (not an error).
    [[nodiscard]] virtual std::expected<std::optional<std::string>, KeychainError> get(const ItemId& id) = 0;

    // Creates the item or replaces the secret of the existing one; there is never a second item
    // with the same id.
    [[nodiscard]] virtual std::expected<void, KeychainError> put(const ItemId& id,
                                                                 std::string_view secret) = 0;

    // Deletes the item; an item that does not exist counts as deleted.
    [[nodiscard]] virtual std::expected<void, KeychainError> remove(const ItemId& id) = 0;
};

// The message of a call whose blocking task was lost (the pool stopped, or the waiting coroutine
// was cancelled).
inline constexpr std::string_view worker_stopped = "Keychain worker stopped";

// The same calls on the runtime's blocking pool. A lost task answers KeychainError{operation,
// worker_stopped}. The caller's coroutine must run on a quorvane::rt::Runtime.
asio::awaitable<std::expected<std::optional<std::string>, KeychainError>> async_get(
    std::shared_ptr<Keychain> keychain, ItemId id);
asio::awaitable<std::expected<void, KeychainError>> async_put(std::shared_ptr<Keychain> keychain, ItemId id,
                                                              std::string secret);
asio::awaitable<std::expected<void, KeychainError>> async_remove(std::shared_ptr<Keychain> keychain,
                                                                 ItemId id);

}  // namespace quorvane::keychain
