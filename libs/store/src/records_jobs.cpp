#include "quorvane/store/records/jobs.hpp"

namespace quorvane::store::records {

bool is_message_transfer(JobKind kind) {
    return kind == JobKind::CopyMessages || kind == JobKind::MoveMessages;
}

bool is_calendar_transfer(JobKind kind) {
    return kind == JobKind::CopyEvents || kind == JobKind::MoveEvents;
}

}  // namespace quorvane::store::records
