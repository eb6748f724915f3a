// Google Contacts: the one address book of an account, synchronised by whole listing, and retry-safe
// writes. A create looks for a person holding the UID first and takes a reservation before its
// request; changes and deletions are conditional on the person's etag.

#include "quorvane/google/contact_convert.hpp"
#include "quorvane/google/listing_checkpoint.hpp"
#include "quorvane/google/pending.hpp"
#include "quorvane/google/readers.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/sha256.hpp>
#include <quorvane/vcard/card.hpp>

#include <algorithm>
#include <set>

namespace quorvane::google {

using transport::ApiService;

namespace {

constexpr std::string_view gcontact_book = "contacts";
constexpr std::string_view gcontact_read_fields =
    "names,emailAddresses,phoneNumbers,addresses,organizations,biographies,clientData,metadata";
constexpr std::string_view gcontact_update_fields =
    "names,emailAddresses,phoneNumbers,addresses,organizations,biographies,clientData";

// The contact id of a People resource name ("people/" and an id without "/").
std::expected<std::string, ProviderError> gcontact_resource(std::string_view name) {
    if (!name.starts_with("people/") || name.size() == 7 ||
        name.substr(7).find('/') != std::string_view::npos)
        return std::unexpected(invalid("Invalid Google contact identifier"));
    return std::string(name.substr(7));
}

std::expected<contracts::RemoteRef, ProviderError> gcontact_ref(contracts::LocalId account,
                                                                const json::Value& person) {
    if (!person.is_object()) return std::unexpected(invalid(incomplete_response));
    auto name = string(person, "resourceName");
    if (!name) return std::unexpected(std::move(name.error()));
    return contracts::RemoteRef{
        .account_id = account, .remote_id = std::string(*name), .remote_rev = text(person, "etag")};
}

}  // namespace

namespace contacts {

contracts::Async<std::vector<json::Value>> list_people(std::shared_ptr<GoogleProvider> provider) {
    std::vector<std::string> path{"people", "me", "connections"};
    transport::Query query{{"personFields", std::string(gcontact_read_fields)},
                           {"pageSize", "1000"},
                           {"sources", "READ_SOURCE_TYPE_CONTACT"}};
    std::string items = "connections";
    co_return co_await provider->api()->list_all(ApiService::People, std::move(path), std::move(query),
                                                 std::move(items));
}

contracts::Async<json::Value> get_person(std::shared_ptr<GoogleProvider> provider,
                                         contracts::RemoteRef person) {
    if (auto checked = provider->check(person); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto id = gcontact_resource(person.remote_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    std::vector<std::string> path{"people", *id};
    transport::Query query{{"personFields", std::string(gcontact_read_fields)},
                           {"sources", "READ_SOURCE_TYPE_CONTACT"}};
    co_return co_await provider->api()->request_json(ApiService::People, std::move(path), std::move(query));
}

}  // namespace contacts

contracts::Async<std::vector<contracts::RemoteAddressBook>> GoogleProvider::list_addressbooks() {
    co_return std::vector<contracts::RemoteAddressBook>{contracts::RemoteAddressBook{
        .remote =
            contracts::RemoteRef{
                .account_id = account_, .remote_id = std::string(gcontact_book), .remote_rev = {}},
        .name = "Google Contacts",
        .is_default = true,
        .can_write = true,
        .is_directory = false}};
}

contracts::Async<contracts::ContactChanges> GoogleProvider::sync_addressbook(
    contracts::RemoteRef book, std::optional<std::string> checkpoint) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(book); !checked) co_return std::unexpected(std::move(checked.error()));
    if (book.remote_id != gcontact_book) co_return std::unexpected(ProviderError::not_found());
    const std::string kind = "contacts:" + book.remote_id;
    auto before = co_await listed_before(self, kind, checkpoint);
    if (!before) co_return std::unexpected(std::move(before.error()));
    auto people = co_await contacts::list_people(self);
    if (!people) co_return std::unexpected(std::move(people.error()));
    contracts::ContactChanges changes;
    std::set<std::string> current;
    for (const auto& person : *people) {
        auto reference = gcontact_ref(account_, person);
        if (!reference) co_return std::unexpected(std::move(reference.error()));
        // A person is still there when the converter refuses it (it cannot name one that holds only
        // an address): it is neither removed nor dropped, but named with its refusal.
        current.insert(reference->remote_id);
        const auto refuse = [&](ProviderError error) {
            changes.refused.push_back(
                contracts::RefusedItem{.remote = std::move(*reference), .error = std::move(error)});
        };
        auto text = contacts::contact_vcard(person);
        if (!text) {
            refuse(std::move(text.error()));
            continue;
        }
        auto card = vcard::parse(*text);
        if (!card) {
            refuse(std::move(card.error()));
            continue;
        }
        changes.created.push_back(contracts::RemoteContact{
            .remote = std::move(*reference), .uid = card->uid, .vcard = std::move(*text)});
    }
    auto saved = co_await save_listing(self, kind, std::move(*before), std::move(current), checkpoint);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    changes.removed = std::move(saved->removed);
    changes.checkpoint = std::move(saved->cursor);
    co_return changes;
}

contracts::Async<std::string> GoogleProvider::fetch_vcard(contracts::RemoteRef contact) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    auto person = co_await contacts::get_person(self, std::move(contact));
    if (!person) co_return std::unexpected(std::move(person.error()));
    co_return contacts::contact_vcard(*person);
}

contracts::Async<std::string> GoogleProvider::export_vcard(contracts::RemoteRef contact) {
    auto self = shared_from_this();
    co_return co_await fetch_vcard(std::move(contact));
}

contracts::Async<contracts::ImportOutcome> GoogleProvider::import_vcard(contracts::RemoteRef book,
                                                                        std::string vcard,
                                                                        std::string expected_uid) {
    auto self = shared_from_this();
    auto card = vcard::parse(vcard);
    if (!card) co_return std::unexpected(std::move(card.error()));
    if (card->uid != expected_uid) co_return std::unexpected(invalid("Contact UID mismatch"));
    co_return co_await write_contact(std::move(book), std::move(vcard), std::nullopt);
}

contracts::Async<contracts::RemoteRef> GoogleProvider::upsert_contact(
    contracts::RemoteRef book, std::string vcard, std::optional<contracts::RemoteRef> existing) {
    auto self = shared_from_this();
    auto outcome = co_await write_contact(std::move(book), std::move(vcard), std::move(existing));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::move(outcome->target);
}

contracts::Async<contracts::ImportOutcome> GoogleProvider::write_contact(
    contracts::RemoteRef book, std::string vcard, std::optional<contracts::RemoteRef> existing) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(book); !checked) co_return std::unexpected(std::move(checked.error()));
    if (book.remote_id != gcontact_book) co_return std::unexpected(ProviderError::not_found());
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::network("Google write was cancelled"));
    auto card = vcard::parse(vcard);
    if (!card) co_return std::unexpected(std::move(card.error()));
    const std::string uid = card->uid;

    if (!existing) {
        auto people = co_await contacts::list_people(self);
        if (!people) co_return std::unexpected(std::move(people.error()));
        for (const auto& person : *people) {
            const bool holds =
                contacts::custom(person, contacts::uid_key) == std::optional<std::string>(uid) ||
                text(person, "resourceName") + "@google" == uid;
            if (!holds) continue;
            auto present = gcontact_ref(account_, person);
            if (!present) co_return std::unexpected(std::move(present.error()));
            co_return contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                               .target = std::move(*present)};
        }
        auto body = contacts::contact_body(vcard, std::nullopt);
        if (!body) co_return std::unexpected(std::move(body.error()));
        const std::string marker = "contact-import:" + text::to_hex_lower(text::sha256(uid));
        auto reserved = co_await reserve_create(state_, marker, api_->now());
        if (!reserved) co_return std::unexpected(std::move(reserved.error()));
        std::vector<std::string> path{"people:createContact"};
        std::string method = "POST";
        transport::Query query{{"personFields", std::string(gcontact_read_fields)}};
        auto created =
            co_await api_->request_with_body(std::move(method), ApiService::People, std::move(path),
                                             std::move(query), std::move(*body), std::nullopt);
        if (!created) co_return std::unexpected(std::move(created.error()));
        auto reference = gcontact_ref(account_, *created);
        if (!reference) co_return std::unexpected(std::move(reference.error()));
        json::Value receipt = json::to_value(*reference);
        auto stored = co_await state_->put(marker, std::move(receipt));
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        co_return contracts::ImportOutcome{.kind = contracts::ImportKind::Imported,
                                           .target = std::move(*reference)};
    }

    auto person = co_await contacts::get_person(self, *existing);
    if (!person) co_return std::unexpected(std::move(person.error()));
    if (!person->is_object()) co_return std::unexpected(invalid(incomplete_response));
    auto etag = string(*person, "etag");
    if (!etag) co_return std::unexpected(std::move(etag.error()));
    if (existing->remote_rev != std::optional<std::string>(std::string(*etag)))
        co_return std::unexpected(ProviderError::conflict());
    auto body = contacts::contact_body(vcard, *person);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto id = gcontact_resource(existing->remote_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    std::vector<std::string> path{"people", *id + ":updateContact"};
    std::string method = "PATCH";
    transport::Query query{{"updatePersonFields", std::string(gcontact_update_fields)},
                           {"personFields", std::string(gcontact_read_fields)}};
    auto updated = co_await api_->request_with_body(std::move(method), ApiService::People, std::move(path),
                                                    std::move(query), std::move(*body), std::nullopt);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    auto reference = gcontact_ref(account_, *updated);
    if (!reference) co_return std::unexpected(std::move(reference.error()));
    co_return contracts::ImportOutcome{.kind = contracts::ImportKind::Imported,
                                       .target = std::move(*reference)};
}

contracts::Async<void> GoogleProvider::delete_contact(contracts::RemoteRef contact) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(contact); !checked) co_return std::unexpected(std::move(checked.error()));
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::network("Google write was cancelled"));
    auto person = co_await contacts::get_person(self, contact);
    if (!person) {
        if (std::holds_alternative<ProviderError::NotFound>(person.error().value()))
            co_return std::expected<void, ProviderError>{};
        co_return std::unexpected(std::move(person.error()));
    }
    if (!person->is_object()) co_return std::unexpected(invalid(incomplete_response));
    auto etag = string(*person, "etag");
    if (!etag) co_return std::unexpected(std::move(etag.error()));
    if (contact.remote_rev != std::optional<std::string>(std::string(*etag)))
        co_return std::unexpected(ProviderError::conflict());
    auto id = gcontact_resource(contact.remote_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    std::vector<std::string> path{"people", *id + ":deleteContact"};
    std::string method = "DELETE";
    transport::Query none;
    auto removed = co_await api_->request_with_body(std::move(method), ApiService::People, std::move(path),
                                                    std::move(none), std::nullopt, std::nullopt);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<std::vector<contracts::DirectoryEntry>> GoogleProvider::directory_search(
    std::string query, std::uint32_t limit) {
    (void)query;
    (void)limit;
    co_return std::unexpected(ProviderError::unsupported("Google organisation directory access"));
}

}  // namespace quorvane::google
