#pragma once
// Synchronisation states kept in the account's state store and handed to callers as short cursor
// texts: "g1:" and the SHA-256 of the state's compact JSON text, so equal states give equal cursors.
// A scope's record ("checkpoints:" and the SHA-256 of the scope) holds the newest state and the one
// it followed, so a caller that lost the newest cursor can still resume from the one before. Saves
// of one scope run one after another, so two saves at once cannot lose a cursor.

#include "quorvane/google/checkpoint_record.hpp"
#include "quorvane/google/provider.hpp"

#include <optional>
#include <string>

namespace quorvane::google {

inline constexpr std::string_view missing_checkpoint =
    "Google checkpoint is missing; resynchronize this account";

// The checkpoint value stored for `cursor` in `scope`; none without a cursor.
[[nodiscard]] contracts::Async<std::optional<json::Value>> load_checkpoint(
    std::shared_ptr<GoogleProvider> provider, std::string scope, std::optional<std::string> cursor);
// Stores `checkpoint` (keeping the state of `previous`, when given) and returns its cursor.
[[nodiscard]] contracts::Async<std::string> save_checkpoint(std::shared_ptr<GoogleProvider> provider,
                                                            std::string scope, json::Value checkpoint,
                                                            std::optional<std::string> previous);
}  // namespace quorvane::google
