#include "quorvane/google/checkpoints.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/sha256.hpp>

namespace quorvane::google {

namespace {

std::string sha256_hex(std::string_view bytes) {
    return text::to_hex_lower(text::sha256(bytes));
}

std::string record_key(std::string_view scope) {
    return "checkpoints:" + sha256_hex(scope);
}

bool cursor_form(std::string_view cursor) {
    if (cursor.size() != 67 || !cursor.starts_with("g1:")) return false;
    for (const char c : cursor.substr(3)) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

contracts::Async<std::optional<json::Value>> load_checkpoint(std::shared_ptr<GoogleProvider> provider,
                                                             std::string scope,
                                                             std::optional<std::string> cursor) {
    if (!cursor) co_return std::nullopt;
    if (!cursor_form(*cursor)) co_return std::unexpected(invalid(invalid_checkpoint));
    std::string key = record_key(scope);
    auto stored = co_await provider->state_store()->get(std::move(key));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    const json::Value* value = *stored ? (*stored)->find(*cursor) : nullptr;
    if (value == nullptr) co_return std::unexpected(invalid(missing_checkpoint));
    co_return *value;
}

contracts::Async<std::string> save_checkpoint(std::shared_ptr<GoogleProvider> provider, std::string scope,
                                              json::Value checkpoint, std::optional<std::string> previous) {
    auto cursor = checkpoint_cursor(checkpoint);
    if (!cursor) co_return std::unexpected(std::move(cursor.error()));
    auto lock = provider->checkpoint_lock(scope);
    auto guard = co_await lock->lock();
    if (!guard) co_return std::unexpected(invalid(invalid_checkpoint));
    json::Value::Object record;
    if (previous) {
        auto earlier = co_await load_checkpoint(provider, scope, previous);
        if (!earlier) co_return std::unexpected(std::move(earlier.error()));
        record.insert_or_assign(*previous, std::move(**earlier));
    }
    record.insert_or_assign(*cursor, std::move(checkpoint));
    std::string key = record_key(scope);
    json::Value value(std::move(record));
    auto put = co_await provider->state_store()->put(std::move(key), std::move(value));
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return std::move(*cursor);
}

}  // namespace quorvane::google
