#include "quorvane/store/records/calendar.hpp"

namespace quorvane::store::records {

std::string task_status_column_text(TaskStatus status) {
    return to_json(status);
}

}  // namespace quorvane::store::records
