#include "quorvane/google/state_records.hpp"

#include <quorvane/json/codec.hpp>

namespace quorvane::google {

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
