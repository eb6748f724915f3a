#pragma once
// The two guards of a migration: building a run's plan from the user's selections against the
// catalog read for the account pair, and making sure source and destination do not reach the same
// server mailbox (a migration must never copy a mailbox onto itself).

#include <cstddef>
#include <expected>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/migration/error.hpp"
#include "quorvane/migration/model.hpp"

namespace quorvane::migration::catalog {

// More would make one run's journal and run view unreasonably large for one start.
inline constexpr std::size_t max_selections = 10000;

// The plan for `selections`, in selection order, or Invalid with the first check that fails:
// the account pair, the number of selections, then each selection against the catalog. A mail
// collection keeps the catalog's own target (its folders are mapped during the inventory); every
// other collection takes the selection's target, which must be one of the catalog's destinations
// of the same kind on the destination account. Reads nothing but its arguments.
[[nodiscard]] std::expected<Plan, Error> plan(const contracts::Account& source,
                                              const contracts::Account& target, const model::Catalog& catalog,
                                              std::vector<model::Selection> selections);

// Fails with Invalid "Source and destination connect to the same server mailbox" when both mail
// views report the same non-empty identity, or with Content when one cannot report it. Passes
// when either provider serves no mail or either identity is absent. Asks the source first, then
// the destination, never both at once.
[[nodiscard]] asio::awaitable<std::expected<void, Error>> check_distinct_mailboxes(
    std::shared_ptr<contracts::Provider> source, std::shared_ptr<contracts::Provider> destination);

}  // namespace quorvane::migration::catalog
