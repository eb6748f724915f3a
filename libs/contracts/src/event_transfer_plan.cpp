#include "quorvane/contracts/event_transfer_plan.hpp"

namespace quorvane::contracts {

std::expected<void, std::string_view> check_usable(const EventTransferPlan& plan) {
    if (plan.version != event_transfer_plan_version || plan.sources.empty() ||
        plan.sources.size() > max_event_transfer_sources) {
        return std::unexpected(unsupported_calendar_transfer);
    }
    return {};
}

}  // namespace quorvane::contracts
