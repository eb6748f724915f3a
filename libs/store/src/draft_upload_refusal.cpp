// A draft upload, or a send not yet handed to the server, that no later pass could finish: the
// server's Drafts folder is gone and could not be made again. The row fails with the caller's text and
// the local draft stays as it is, so that nothing the user wrote is lost and the rows behind it go on.

#include <quorvane/store/outbound_lease.hpp>

#include "outbound_steps.hpp"
#include "send_replay_steps.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace quorvane::store::outbound {

std::expected<void, StoreError> OutboundLease::reject_draft_upload(std::string_view reason) {
    if (!active_) return std::unexpected(StoreError::conflict("No active replay operation"));
    const bool draft = std::holds_alternative<DraftOperation>(active_->operation);
    if (!draft && !std::holds_alternative<SendOperation>(active_->operation))
        return std::unexpected(StoreError::conflict("Active operation is not a draft upload"));
    auto written = store_.write([&, account = account_, active = *active_](sqlite::Connection& connection)
                                    -> std::expected<Written<bool>, StoreError> {
        std::optional<contracts::LocalId> message;
        if (draft) {
            message = std::get<DraftOperation>(active.operation).draft_id;
        } else {
            // Only a send that has not begun its submission: one that may have reached the server is
            // failed with the delivery notice instead, and a confirmed one is finished.
            auto submission = detail::load_active_submission(connection, account, active_);
            if (!submission) return std::unexpected(std::move(submission.error()));
            if (!std::holds_alternative<records::SendPreparing>(submission->payload.progress))
                return std::unexpected(StoreError::conflict("Submission attempt already began"));
            message = submission->operation.draft_id;
        }
        auto settled = detail::settle_row(connection, active.id, account, active.attempts, "failed", reason);
        if (!settled) return std::unexpected(std::move(settled.error()));
        if (*settled != 1) return std::unexpected(StoreError::conflict("Replay attempt changed"));
        return Written<bool>{.value = true,
                             .changes = {detail::change_of(ChangeArea::Messages, ChangeAction::Changed,
                                                           account, std::nullopt, {*message}),
                                         detail::change_of(ChangeArea::Outbound, ChangeAction::Changed,
                                                           account, std::nullopt, {active.id})}};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    active_.reset();
    return {};
}

}  // namespace quorvane::store::outbound
