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
