#include "quorvane/store/records/collaboration.hpp"

namespace quorvane::store::records {

std::optional<LocalOpKind> collaboration_kind(const CollaborationOperation& operation) {
    if (operation.tasks && operation.events) return std::nullopt;
    if (operation.events) return operation.delete_item ? LocalOpKind::DeleteEvent : LocalOpKind::UpsertEvent;
    if (operation.tasks) return operation.delete_item ? LocalOpKind::DeleteTask : LocalOpKind::UpsertTask;
    return operation.delete_item ? LocalOpKind::DeleteContact : LocalOpKind::UpsertContact;
}

std::string_view job_item_state(const contracts::EventTransferItem& item) {
    if (item.error) return "failed";
    return bare_name(item.step);
}

}  // namespace quorvane::store::records
