#include <quorvane/keychain/secret_service.hpp>

#include "item_checks.hpp"

// The alias lookup below is part of libsecret's "subject to change" API, stable in practice since
// 0.18; it is needed because storing into an alias that names no collection makes libsecret wait
// forever instead of failing.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <utility>

namespace quorvane::keychain {

namespace {

// The schema's name goes into every item as the attribute xdg:schema, and lookups match on it, so
// items of other programs that happen to carry `service` and `key` stay out of reach.
const SecretSchema schema = {
    secret_schema_name.data(),
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The table points into `id`, which must outlive it; libsecret copies what it keeps.
std::unique_ptr<GHashTable, HashTableUnref> attributes_of(const ItemId& id) {
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(id.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("key"), const_cast<char*>(id.key.c_str()));
    return table;
}

// Replaces every occurrence of `secret` in `message`: the Secret Service's own texts have no reason
// to quote a secret, but an error text must not carry one even if a daemon did.
std::string without_secret(std::string message, std::string_view secret) {
    if (secret.empty()) return message;
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
        message.replace(at, secret.size(), "<secret>");
        at += 8;
    }
    return message;
}

std::string describe(std::string_view what, const ErrorPtr& error, std::string_view secret = {}) {
    std::string message(what);
    if (error && error->message != nullptr) {
        message += ": ";
        message += error->message;
    }
    return without_secret(std::move(message), secret);
}

class SecretServiceKeychain final : public Keychain {
  public:
    explicit SecretServiceKeychain(SecretServiceOptions options) : options_(std::move(options)) {}
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    ~SecretServiceKeychain() override {
        disconnect();
        g_main_context_unref(context_);
    }

    std::expected<std::optional<std::string>, KeychainError> get(const ItemId& id) override {
        if (auto refused = detail::check_id(Operation::get, id)) return std::unexpected(std::move(*refused));
        std::lock_guard lock(mutex_);
        if (auto failed = connect(Operation::get)) return std::unexpected(std::move(*failed));
        auto attributes = attributes_of(id);
        GError* raw = nullptr;
        ValuePtr value(secret_service_lookup_sync(service_, &schema, attributes.get(), nullptr, &raw));
        ErrorPtr error(raw);
        if (error) {
            drop_connection_after(error);
            return std::unexpected(
                KeychainError{Operation::get, describe("Secret Service lookup failed", error)});
        }
        if (!value) return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string secret(bytes == nullptr ? "" : std::string_view(bytes, length));
        // Another program may have written the item with our attributes; what cannot be text is
        // refused rather than handed on as a broken secret.
        if (detail::check_secret(Operation::get, secret)) {
            return std::unexpected(KeychainError{Operation::get, "The stored secret is not UTF-8 text"});
        }
        return secret;
    }

    std::expected<void, KeychainError> put(const ItemId& id, std::string_view secret) override {
        if (auto refused = detail::check_id(Operation::put, id)) return std::unexpected(std::move(*refused));
        if (auto refused = detail::check_secret(Operation::put, secret))
            return std::unexpected(std::move(*refused));
        std::lock_guard lock(mutex_);
        if (auto failed = connect(Operation::put)) return std::unexpected(std::move(*failed));
        auto attributes = attributes_of(id);
        ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        // The label is what a password manager shows; the key names the item without revealing it.
        const std::string label = id.service + ": " + id.key;
        auto collection = collection_path();
        if (!collection) {
            return std::unexpected(
                KeychainError{Operation::put, without_secret(std::move(collection.error()), secret)});
        }
        GError* raw = nullptr;
        // Storing with the same attributes replaces the existing item's secret (CreateItem with
        // replace set), so there is never a second item for one id.
        const bool stored =
            secret_service_store_sync(service_, &schema, attributes.get(), collection->c_str(), label.c_str(),
                                      value.get(), nullptr, &raw) != FALSE;
        ErrorPtr error(raw);
        if (!stored || error) {
            drop_connection_after(error);
            return std::unexpected(
                KeychainError{Operation::put, describe("Secret Service store failed", error, secret)});
        }
        return {};
    }

    std::expected<void, KeychainError> remove(const ItemId& id) override {
        if (auto refused = detail::check_id(Operation::remove, id))
            return std::unexpected(std::move(*refused));
        std::lock_guard lock(mutex_);
        if (auto failed = connect(Operation::remove)) return std::unexpected(std::move(*failed));
        auto attributes = attributes_of(id);
        GError* raw = nullptr;
        // FALSE without an error means there was nothing to delete, which counts as deleted.
        secret_service_clear_sync(service_, &schema, attributes.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) {
            drop_connection_after(error);
            return std::unexpected(
                KeychainError{Operation::remove, describe("Secret Service delete failed", error)});
        }
        return {};
    }

  private:
    // The object path of the collection new items go to.
    std::expected<std::string, std::string> collection_path() {
        const std::string& alias = options_.collection_alias;
        if (alias.starts_with('/')) return alias;
        GError* raw = nullptr;
        gchar* path = secret_service_read_alias_dbus_path_sync(service_, alias.c_str(), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) {
            drop_connection_after(error);
            return std::unexpected(describe("Secret Service store failed", error));
        }
        if (path == nullptr) {
            return std::unexpected("Secret Service store failed: no collection is known as \"" + alias +
                                   "\"");
        }
        std::string result(path);
        g_free(path);
        return result;
    }

    // Opens a Secret Service proxy with its own session unless one is open. The proxy's signal
    // deliveries go to a main context of ours, drained at every call: on the global default context
    // they would run on whichever thread iterates it (the desktop's main loop) while a call of ours
    // uses the proxy on a pool thread.
    std::optional<KeychainError> connect(Operation operation) {
        if (service_ != nullptr) {
            while (g_main_context_iteration(context_, FALSE) != FALSE) {
            }
            return std::nullopt;
        }
        GError* raw = nullptr;
        g_main_context_push_thread_default(context_);
        service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                            nullptr, &raw);
        g_main_context_pop_thread_default(context_);
        ErrorPtr error(raw);
        if (service_ == nullptr) {
            return KeychainError{operation, describe("Could not open a Secret Service session", error)};
        }
        return std::nullopt;
    }

    // A vanished service or a closed bus would fail every later call; the next call opens a new
    // session instead, so a restarted keyring daemon is found anew.
    void drop_connection_after(const ErrorPtr& error) {
        if (!error) return;
        const bool gone = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                          g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                          g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                          g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
                          g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        if (gone) disconnect();
    }

    void disconnect() {
        if (service_ != nullptr) {
            g_object_unref(service_);
            service_ = nullptr;
        }
    }

    const SecretServiceOptions options_;
    // One session at a time: the connection and session are opened lazily and may be dropped after a
    // failure, which must not happen under another thread's call.
    std::mutex mutex_;
    GMainContext* context_ = g_main_context_new();
    SecretService* service_ = nullptr;
};

}  // namespace

std::shared_ptr<Keychain> make_secret_service_keychain(SecretServiceOptions options) {
    return std::make_shared<SecretServiceKeychain>(std::move(options));
}

}  // namespace quorvane::keychain
