/*
 * Turns the chosen selections into a checked plan and, as a separate step, asks both providers
 * whether they reach the same server mailbox. Planning works on its arguments alone: it checks the
 * two accounts, then each selection against the catalog, and the first refusal ends it without a
 * partial plan. The mailbox check awaits the providers, because two accounts with different ids
 * can still connect to one mailbox.
 */
#include "quorvane/migration/plan.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "quorvane/contracts/mail_provider.hpp"

namespace quorvane::migration::catalog {
namespace {

using contracts::RemoteRef;

// Destinations are compared by the server's id and revision; the account is checked apart, so
// that a target of another account gets its own refusal.
bool same_remote(const RemoteRef& a, const RemoteRef& b) {
    return a.remote_id == b.remote_id && a.remote_rev == b.remote_rev;
}

// The catalog entry's account is tested as well as the chosen one's, since same_remote ignores
// accounts. The kind must match too: a destination listed for one kind cannot take a collection of
// another.
bool is_writable_destination(const model::Catalog& catalog, const contracts::Account& target,
                             model::DataKind kind, const RemoteRef& chosen) {
    if (chosen.account_id != target.id) return false;
    return std::ranges::any_of(catalog.destinations, [&](const model::Destination& d) {
        return d.kind == kind && d.remote.account_id == target.id && same_remote(d.remote, chosen);
    });
}

}  // namespace

std::expected<Plan, Error> plan(const contracts::Account& source, const contracts::Account& target,
                                const model::Catalog& catalog, std::vector<model::Selection> selections) {
    if (source.id == target.id)
        return std::unexpected(invalid("Choose different source and destination accounts"));
    if (target.kind != contracts::AccountKind::Vantrel || !target.capabilities.mail_import) {
        return std::unexpected(invalid("The destination must be a writable Vantrel Daderized account"));
    }
    // Too many selections get the same refusal as none; exactly max_selections still passes.
    if (selections.empty() || selections.size() > max_selections) {
        return std::unexpected(invalid("Choose at least one collection"));
    }

    std::vector<model::Collection> collections;
    collections.reserve(selections.size());
    std::set<std::string, std::less<>> seen;
    for (auto& selection : selections) {
        // Remembered before the catalog lookup: a repeated key that the catalog lacks is still
        // refused as missing at its first occurrence.
        if (!seen.insert(selection.key).second) return std::unexpected(invalid("Collection selected twice"));

        const auto found = std::ranges::find(catalog.collections, selection.key, &model::Collection::key);
        if (found == catalog.collections.end())
            return std::unexpected(invalid("Refresh the available collections"));
        if (found->remote.account_id != source.id) {
            return std::unexpected(invalid("Source collection belongs to another account"));
        }

        // Mail needs no destination: the catalog entry is copied unchanged, and a target given in
        // the selection is ignored.
        if (found->kind == model::DataKind::Mail) {
            collections.push_back(*found);
            continue;
        }
        if (!selection.target) return std::unexpected(invalid("Choose a destination for every collection"));
        if (!is_writable_destination(catalog, target, found->kind, *selection.target)) {
            return std::unexpected(invalid("Choose a writable destination from this account"));
        }
        // The catalog is const, so the target is set on a copy. It is moved out of the selection
        // only after the check above has read it.
        model::Collection planned = *found;
        planned.target = std::move(selection.target);
        collections.push_back(std::move(planned));
    }

    return Plan{.source = source.id,
                .target = target.id,
                .source_email = source.email,
                .target_email = target.email,
                .collections = std::move(collections)};
}

// The providers are taken by value so that the coroutine frame keeps them alive across both
// awaits.
asio::awaitable<std::expected<void, Error>> check_distinct_mailboxes(
    std::shared_ptr<contracts::Provider> source, std::shared_ptr<contracts::Provider> destination) {
    auto* source_mail = source->mail();
    auto* destination_mail = destination->mail();
    // A calendar-only provider reaches no mailbox, so there is nothing to copy onto itself.
    if (source_mail == nullptr || destination_mail == nullptr) co_return std::expected<void, Error>{};

    auto source_identity = co_await source_mail->migration_identity();
    if (!source_identity) co_return std::unexpected(content(std::move(source_identity.error())));
    auto destination_identity = co_await destination_mail->migration_identity();
    if (!destination_identity) co_return std::unexpected(content(std::move(destination_identity.error())));

    // An identity may be absent even when the call succeeds, and only two known, equal ones
    // refuse. With "a" and "a" the run is refused; with "a" and none, or none and none, it passes.
    if (*source_identity && *destination_identity && **source_identity == **destination_identity) {
        co_return std::unexpected(invalid("Source and destination connect to the same server mailbox"));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace quorvane::migration::catalog
