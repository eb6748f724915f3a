#include "quorvane/google/pending.hpp"

namespace quorvane::google {

json::Value pending_marker(text::Instant now) {
    return json::Value(json::Value::Object{{"pending", json::Value(true)},
                                           {"reserved_at", json::Value(now.unix_seconds())}});
}

bool pending_expired(const std::optional<json::Value>& marker, text::Instant now) {
    if (!marker) return true;
    const json::Value* at = marker->find("reserved_at");
    const auto seconds = at != nullptr ? at->as_i64() : std::nullopt;
    return seconds && now.unix_seconds() - *seconds >= pending_marker_seconds;
}

}  // namespace quorvane::google
