/*
 * Accepts a transfer plan only with the expected version and one to max_transfer_sources sources,
 * else returns one fixed error.
 */
#include "quorvane/contracts/transfer_plan.hpp"

namespace quorvane::contracts {

std::expected<void, std::string_view> check_usable(const TransferPlan& plan) {
    if (plan.version != transfer_plan_version || plan.sources.empty() ||
        plan.sources.size() > max_transfer_sources) {
        return std::unexpected(unsupported_transfer_plan);
    }
    return {};
}

}  // namespace quorvane::contracts
