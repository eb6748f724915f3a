// Local address books: the address books of the Local Folders account and their contacts. A contact is
// kept as the vCard writer's text of the card that was saved, not as it was submitted.

#include "quorvane/local/delta.hpp"
#include "quorvane/local/provider.hpp"

#include "items.hpp"

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/store/address_books.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/vcard/card.hpp>

#include <utility>

namespace quorvane::local {

namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
template <class T>
using Async = contracts::Async<T>;

std::optional<std::string> unless_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::vector<store::records::Labelled> labelled(std::vector<vcard::Labelled> values) {
    std::vector<store::records::Labelled> out;
    out.reserve(values.size());
    for (auto& value : values)
        out.push_back(
            store::records::Labelled{.label = std::move(value.label), .value = std::move(value.value)});
    return out;
}

store::collections::ContactInput contact_input(vcard::VCard card) {
    return store::collections::ContactInput{.uid = std::move(card.uid),
                                            .display_name = unless_empty(std::move(card.display_name)),
                                            .given = unless_empty(std::move(card.given)),
                                            .family = unless_empty(std::move(card.family)),
                                            .org = unless_empty(std::move(card.org)),
                                            .title = unless_empty(std::move(card.title)),
                                            .emails = labelled(std::move(card.emails)),
                                            .phones = labelled(std::move(card.phones)),
                                            .addresses = labelled(std::move(card.addresses)),
                                            .notes = unless_empty(std::move(card.note))};
}

std::expected<contracts::ContactChanges, ProviderError> addressbook_changes(
    const store::Store& store, RemoteRef reference, std::optional<std::string> token) {
    auto book = addressbook(store, reference);
    if (!book) return std::unexpected(std::move(book.error()));
    auto items = detail::items_with_text<contracts::RemoteContact>(
        store,
        [&](std::uint32_t offset) {
            return store::collections::contacts(store, book->id, offset, store::collections::max_page_rows);
        },
        &store::collections::Contact::vcard_blob_ref);
    if (!items) return std::unexpected(std::move(items.error()));
    return detail::changes_since(store, addressbook_prefix(book->id), std::move(*items), token);
}

}  // namespace

std::expected<store::records::AddressBookRecord, ProviderError> addressbook(const store::Store& store,
                                                                            const RemoteRef& reference) {
    auto books = detail::mapped(store::records::addressbooks(store, reference.account_id));
    if (!books) return std::unexpected(std::move(books.error()));
    for (auto& candidate : *books) {
        if (candidate.remote_id == reference.remote_id) return std::move(candidate);
    }
    return std::unexpected(ProviderError::not_found());
}

Async<std::vector<contracts::RemoteAddressBook>> LocalProvider::list_addressbooks() {
    auto work = [store = store_,
                 account =
                     account_]() -> std::expected<std::vector<contracts::RemoteAddressBook>, ProviderError> {
        auto books = detail::mapped(store::records::addressbooks(store, account));
        if (!books) return std::unexpected(std::move(books.error()));
        std::vector<contracts::RemoteAddressBook> out;
        for (auto& book : *books)
            out.push_back(contracts::RemoteAddressBook{
                .remote = {book.account_id, std::move(book.remote_id), std::move(book.remote_rev)},
                .name = std::move(book.name),
                .is_default = book.is_default,
                .can_write = book.can_write,
                .is_directory = book.kind == store::records::AddressBookKind::directory});
        return out;
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<contracts::ContactChanges> LocalProvider::sync_addressbook(RemoteRef book,
                                                                 std::optional<std::string> checkpoint) {
    if (auto own = contracts::check_account(account_, book); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, book = std::move(book), checkpoint = std::move(checkpoint)]() mutable {
        return addressbook_changes(store, std::move(book), std::move(checkpoint));
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<std::string> LocalProvider::export_vcard(RemoteRef contact) {
    if (auto own = contracts::check_account(account_, contact); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, contact = std::move(contact),
                 account = account_]() -> std::expected<std::string, ProviderError> {
        auto stored = detail::own_item(store, contact, account, store::collections::contact);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return detail::stored_text(store, stored->vcard_blob_ref);
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<std::string> LocalProvider::fetch_vcard(RemoteRef contact) {
    co_return co_await export_vcard(std::move(contact));
}

Async<contracts::ImportOutcome> LocalProvider::save_contact(RemoteRef book, std::string vcard,
                                                            std::optional<RemoteRef> existing,
                                                            std::optional<std::string> expected_uid) {
    if (auto own = contracts::check_account(account_, book, existing); !own)
        co_return std::unexpected(own.error());
    auto work =
        [store = store_, book = std::move(book), vcard = std::move(vcard), existing = std::move(existing),
         expected_uid = std::move(expected_uid)]() -> std::expected<contracts::ImportOutcome, ProviderError> {
        auto target = local::addressbook(store, book);
        if (!target) return std::unexpected(std::move(target.error()));
        auto card = vcard::parse(vcard);
        if (!card) return std::unexpected(std::move(card.error()));
        if (expected_uid && *expected_uid != card->uid)
            return std::unexpected(ProviderError::invalid(std::string(contact_uid_mismatch)));
        std::optional<contracts::LocalId> expected_id;
        if (existing) {
            auto edited = detail::stored_item(store, *existing, store::collections::contact);
            if (!edited) return std::unexpected(std::move(edited.error()));
            if (edited->addressbook_id != target->id)
                return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
            expected_id = edited->id;
        }
        const auto text = card->serialise();
        auto saved = detail::mapped(store::collections::save_contact(
            store, *target, contact_input(std::move(*card)), text, expected_id, expected_uid.has_value()));
        if (!saved) return std::unexpected(std::move(saved.error()));
        return detail::import_outcome(std::move(*saved));
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<RemoteRef> LocalProvider::upsert_contact(RemoteRef book, std::string vcard,
                                               std::optional<RemoteRef> existing) {
    auto saved = co_await save_contact(std::move(book), std::move(vcard), std::move(existing), std::nullopt);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::move(saved->target);
}

Async<contracts::ImportOutcome> LocalProvider::import_vcard(RemoteRef book, std::string vcard,
                                                            std::string expected_uid) {
    co_return co_await save_contact(std::move(book), std::move(vcard), std::nullopt, std::move(expected_uid));
}

Async<void> LocalProvider::delete_contact(RemoteRef contact) {
    if (auto own = contracts::check_account(account_, contact); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, contact = std::move(contact),
                 account = account_]() -> std::expected<void, ProviderError> {
        auto stored = detail::own_item(store, contact, account, store::collections::contact);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return detail::mapped(store::collections::delete_contact(store, stored->id));
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<std::vector<contracts::DirectoryEntry>> LocalProvider::directory_search(std::string, std::uint32_t) {
    co_return std::unexpected(ProviderError::unsupported(std::string(directory_label)));
}

}  // namespace quorvane::local
