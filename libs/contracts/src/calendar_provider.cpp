#include "quorvane/contracts/calendar_provider.hpp"

namespace quorvane::contracts {

Async<std::optional<RemoteRef>> CalendarProvider::repair_imported_ical(RemoteRef /*event*/,
                                                                       std::string /*source_ical*/,
                                                                       RemoteRef /*calendar*/) {
    co_return std::optional<RemoteRef>();
}

}  // namespace quorvane::contracts
