#pragma once
// The first step of every send step after its claim: the lease's send reread and rechecked inside the
// step's own transaction.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/store/records/operations.hpp>

#include <expected>
#include <optional>
#include <string_view>

namespace quorvane::store::outbound::detail {

inline constexpr std::string_view submission_attempt_changed = "Submission attempt changed";

struct ActiveSubmission {
    records::SendPayload payload;
    SendOperation operation;
};

// Conflict "No active submission" unless the lease's active operation is a send; Conflict "Submission
// attempt changed" unless its row is still in flight with the claim's attempts; then the payload is
// read and the claim's checks run again.
[[nodiscard]] std::expected<ActiveSubmission, StoreError> load_active_submission(
    sqlite::Connection& connection, contracts::LocalId account, const std::optional<ActiveReplay>& active);

// The row failed with the delivery-not-confirmed text; Conflict "Submission attempt changed" unless it
// was in flight.
[[nodiscard]] std::expected<void, StoreError> fail_uncertain_submission(sqlite::Connection& connection,
                                                                        contracts::LocalId operation,
                                                                        contracts::LocalId account);

}  // namespace quorvane::store::outbound::detail
