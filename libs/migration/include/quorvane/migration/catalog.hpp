#pragma once
// Collecting the catalog of an account pair: which collections of the source can be copied, and
// which collections of the destination accept calendars, contacts and tasks. The order of the
// answer is part of the contract: the front end proposes, for every collection that is not mail,
// the first destination of its kind. This step knows nothing of accounts or of where the catalog
// is kept; the caller stores it and later plans runs from it (plan.hpp).

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/provider.hpp"
#include "quorvane/migration/error.hpp"
#include "quorvane/migration/model.hpp"

namespace quorvane::migration::catalog {

// The catalog of two connected providers. Runs the mailbox check first, then lists mail folders,
// calendars, address books and task lists, one listing after the other, each kind only when both
// sides serve it. Mail folders are offered whole, named by their full path. A calendar, address
// book or task list is kept only when the destination lists a writable collection of its kind;
// only writable destination collections become destinations. Any listing failure ends it with that
// provider failure as Content, and nothing gathered so far is answered.
[[nodiscard]] asio::awaitable<std::expected<model::Catalog, Error>> build(
    std::shared_ptr<contracts::Provider> source, std::shared_ptr<contracts::Provider> destination);

}  // namespace quorvane::migration::catalog
