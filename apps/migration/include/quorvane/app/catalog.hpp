#pragma once
// Catalog building: which collections of the source can be copied, and which collections of the
// destination accept calendars, contacts and tasks. The order of the answer is part of the
// contract: the front end proposes, for every collection that is not mail, the first destination
// of its kind.

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/provider.hpp"
#include "quorvane/migration/error.hpp"
#include "quorvane/migration/model.hpp"

namespace quorvane::app {

// Collects the catalog of two connected providers: the mailbox check first, then mail folders,
// calendars, address books and task lists, one listing after the other. A collection that is not
// mail is kept only when the destination offers a writable collection of its kind. Any listing
// failure ends it with that provider failure; nothing is kept.
[[nodiscard]] asio::awaitable<std::expected<migration::model::Catalog, migration::Error>> build_catalog(
    std::shared_ptr<contracts::Provider> source, std::shared_ptr<contracts::Provider> destination);

}  // namespace quorvane::app
