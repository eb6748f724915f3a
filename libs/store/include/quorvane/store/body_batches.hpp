#pragma once
// The next messages of an account whose bodies are to be downloaded for offline reading: newest first,
// within the account's download window and what is left of the content-cache budget.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace quorvane::store::message_rows {

inline constexpr std::string_view invalid_body_batch_size = "Invalid body batch size";
inline constexpr std::uint32_t max_body_batch = 200;

// At most `limit` (1 to 200) messages of the account without a cached body, not awaiting permanent
// deletion and not being moved to a trash folder, received since the window's floor, whose size and any
// recorded deferral fit the remaining budget; newest first, ties larger id first. The budget, the usage
// and the rows are read in one snapshot. Each row's folder is its stored folder.
[[nodiscard]] std::expected<std::vector<MessageRow>, StoreError> uncached_messages(const Store& store,
                                                                                   contracts::LocalId account,
                                                                                   std::uint32_t limit);

}  // namespace quorvane::store::message_rows
