#include "quorvane/google/state_records.hpp"

#include <quorvane/json/codec.hpp>

namespace quorvane::google {

json::Value reservation(text::Instant now) {
    return json::Value(json::Value::Object{{"pending", json::Value(true)},
                                           {"reserved_at", json::Value(text::format_rfc3339(now))}});
}

bool expired_reservation(const json::Value& value, text::Instant now) {
    const json::Value* pending = value.find("pending");
    if (pending == nullptr || pending->as_bool() != true) return false;
    const std::string at = text(value, "reserved_at");
    if (at.empty()) return false;
    const auto reserved = text::parse_rfc3339(at);
    if (!reserved) return false;
    return now.minus(*reserved) >= reservation_lifetime;
}

contracts::Async<void> claim(std::shared_ptr<contracts::StateStore> state, std::string key,
                             text::Instant now) {
    auto pending = reservation(now);
    auto reserved = co_await state->reserve(key, std::move(pending));
    if (!reserved) co_return std::unexpected(std::move(reserved.error()));
    if (*reserved) co_return std::expected<void, ProviderError>{};
    auto current = co_await state->get(key);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (!*current || !expired_reservation(**current, now))
        co_return std::unexpected(ProviderError::conflict());
    auto renewal = reservation(now);
    co_return co_await state->put(std::move(key), std::move(renewal));
}

std::expected<json::Value, ProviderError> receipt(const contracts::RemoteRef& reference) {
    // Every text of a reference has a JSON text; the check guards a future change of the record.
    auto value = json::from_text<json::Value>(json::to_text(reference));
    if (!value) return std::unexpected(invalid("Invalid import receipt"));
    return std::move(*value);
}

std::optional<contracts::RemoteRef> read_receipt(const json::Value& value) {
    auto reference = json::from_value<contracts::RemoteRef>(value);
    if (!reference) return std::nullopt;
    return std::move(*reference);
}

}  // namespace quorvane::google
