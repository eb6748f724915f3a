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

contracts::Async<void> reserve_create(std::shared_ptr<contracts::StateStore> state, std::string key,
                                      text::Instant now) {
    json::Value pending = pending_marker(now);
    auto reserved = co_await state->reserve(key, std::move(pending));
    if (!reserved) co_return std::unexpected(std::move(reserved.error()));
    if (*reserved) co_return std::expected<void, contracts::ProviderError>{};
    // An earlier create never arrived, or is still on its way.
    auto held = co_await state->get(key);
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (!pending_expired(*held, now)) co_return std::unexpected(contracts::ProviderError::conflict());
    json::Value takeover = pending_marker(now);
    co_return co_await state->put(std::move(key), std::move(takeover));
}

}  // namespace quorvane::google
