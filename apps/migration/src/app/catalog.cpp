// The service's catalog read: checks the pair, reaches both providers, has the migration component
// collect the catalog, and keeps it for the pair so that a later start plans only from what the
// servers offered.
#include "quorvane/app/service.hpp"

#include <string>
#include <utility>

#include "quorvane/migration/catalog.hpp"

namespace quorvane::app {

asio::awaitable<CoreResult<migration::model::Catalog>> MigrationService::read_catalog(
    contracts::LocalId source, contracts::LocalId target) {
    auto self = shared_from_this();
    auto source_account = co_await find_account(source);
    if (!source_account) co_return std::unexpected(source_account.error());
    auto target_account = co_await find_account(target);
    if (!target_account) co_return std::unexpected(target_account.error());
    if (source == target || target_account->kind != contracts::AccountKind::Vantrel) {
        co_return std::unexpected(CoreError::invalid(std::string(texts::wrong_pair)));
    }
    auto source_provider = co_await cached_provider(source);
    if (!source_provider) co_return std::unexpected(source_provider.error());
    auto target_provider = co_await cached_provider(target);
    if (!target_provider) co_return std::unexpected(target_provider.error());

    auto catalog =
        co_await migration::catalog::build(std::move(*source_provider), std::move(*target_provider));
    if (!catalog) co_return std::unexpected(core_error_of(catalog.error()));
    {
        auto guard = co_await catalogs_mutex_.lock();
        if (guard) catalogs_[CatalogKey{source, target}] = *catalog;
    }
    co_return std::move(*catalog);
}

}  // namespace quorvane::app
