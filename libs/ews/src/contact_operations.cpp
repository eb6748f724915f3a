// The contacts service of the provider: address books, their Contact items as vCard text, idempotent
// writes found again by the "Uid" property, and the directory search.

#include <quorvane/ews/contacts.hpp>
#include <quorvane/ews/items.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::ews::provider {

using contracts::ImportKind;
using contracts::ImportOutcome;

namespace {

// The UpdateItem changes of one dictionary of a contact (e-mail addresses or phone numbers): entries
// whose key the new card no longer produces are deleted, every new entry is set.
std::string dictionary_updates(const std::vector<xml::Node>& wanted, const xml::Node* present,
                               std::string_view indexed_uri, std::string_view element) {
    std::string out;
    const auto key_of = [](const xml::Node& entry) {
        const std::string* key = entry.attribute("Key");
        return key != nullptr ? *key : std::string();
    };
    if (present != nullptr)
        for (const auto& entry : present->children) {
            const std::string key = key_of(entry);
            if (std::none_of(wanted.begin(), wanted.end(),
                             [&](const xml::Node& e) { return key_of(e) == key; }))
                out += "<t:DeleteItemField><t:IndexedFieldURI FieldURI=\"" + std::string(indexed_uri) +
                       "\" FieldIndex=\"" + soap::escape_xml(key) + "\"/></t:DeleteItemField>";
        }
    for (const auto& entry : wanted) {
        const std::string key = soap::escape_xml(key_of(entry));
        out += "<t:SetItemField><t:IndexedFieldURI FieldURI=\"" + std::string(indexed_uri) +
               "\" FieldIndex=\"" + key + "\"/><t:Contact><t:" + std::string(element) + "><t:Entry Key=\"" +
               key + "\">" + soap::escape_xml(entry.text) + "</t:Entry></t:" + std::string(element) +
               "></t:Contact></t:SetItemField>";
    }
    return out;
}

// Every text a contact write sends is taken from the card's own lines, and those go whole into its
// "Canonical" property: when the serialised card is storable, so is every request of the write.
std::expected<void, ProviderError> storable_card(const vcard::VCard& card) {
    return soap::storable(card.serialise());
}

std::string address_updates(const std::vector<xml::Node>& wanted, const xml::Node* present) {
    const auto entry_of = [](const std::vector<xml::Node>& entries,
                             std::string_view key) -> const xml::Node* {
        for (const auto& e : entries) {
            const std::string* k = e.attribute("Key");
            if (k != nullptr && *k == key) return &e;
        }
        return nullptr;
    };
    const auto part_text = [](const xml::Node* entry, std::string_view part) {
        const xml::Node* p = entry != nullptr ? entry->child(part) : nullptr;
        return p != nullptr ? p->text : std::string();
    };
    std::string out;
    for (const std::string_view key : {"Home", "Business", "Other"}) {
        const xml::Node* next = entry_of(wanted, key);
        const xml::Node* now = present != nullptr ? entry_of(present->children, key) : nullptr;
        for (const std::string_view part : {"Street", "City", "State", "CountryOrRegion", "PostalCode"}) {
            const std::string index =
                "<t:IndexedFieldURI FieldURI=\"contacts:PhysicalAddress:" + std::string(part) +
                "\" FieldIndex=\"" + std::string(key) + "\"/>";
            const std::string value = part_text(next, part);
            if (!value.empty()) {
                out += "<t:SetItemField>" + index + "<t:Contact><t:PhysicalAddresses><t:Entry Key=\"" +
                       std::string(key) + "\"><t:" + std::string(part) + ">" + soap::escape_xml(value) +
                       "</t:" + std::string(part) +
                       "></t:Entry></t:PhysicalAddresses></t:Contact></t:SetItemField>";
            } else if (!part_text(now, part).empty()) {
                out += "<t:DeleteItemField>" + index + "</t:DeleteItemField>";
            }
        }
    }
    return out;
}

}  // namespace

Async<std::vector<contracts::RemoteAddressBook>> EwsProvider::list_addressbooks() {
    auto self = shared_from_this();
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto folders = co_await folders_of_class("IPF.Contact");
    if (!folders) co_return std::unexpected(folders.error());
    const auto contacts_id = (*current)->folders.find("contacts");
    std::vector<contracts::RemoteAddressBook> books;
    for (auto& folder : *folders) {
        const bool is_default =
            contacts_id != (*current)->folders.end() && contacts_id->second == folder.remote.remote_id;
        books.push_back(contracts::RemoteAddressBook{.remote = std::move(folder.remote),
                                                     .name = std::move(folder.name),
                                                     .is_default = is_default,
                                                     .can_write = folder.writable,
                                                     .is_directory = false});
    }
    co_return books;
}

Async<contracts::ContactChanges> EwsProvider::sync_addressbook(RemoteRef book,
                                                               std::optional<std::string> checkpoint) {
    auto self = shared_from_this();
    auto changes = co_await sync_items(book, std::move(checkpoint), std::nullopt);
    if (!changes) co_return std::unexpected(changes.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    contracts::ContactChanges result{
        .created = {}, .updated = {}, .removed = std::move(changes->deleted), .checkpoint = {}};
    for (auto& [id, change_key] : changes->upserts) {
        auto item = co_await get_item_with_properties(*current, id, false);
        if (!item && std::holds_alternative<ProviderError::NotFound>(item.error().value())) {
            result.removed.push_back(id);
            continue;
        }
        if (!item) co_return std::unexpected(item.error());
        if (item->name != "Contact") continue;  // a distribution list, for one
        auto text = contacts::vcard_from_item(*item);
        if (!text) co_return std::unexpected(text.error());
        auto card = vcard::parse(*text);
        if (!card) co_return std::unexpected(card.error());
        result.created.push_back(contracts::RemoteContact{
            .remote = RemoteRef{.account_id = account_id_, .remote_id = id, .remote_rev = change_key},
            .uid = std::move(card->uid),
            .vcard = std::move(*text)});
    }
    result.checkpoint = std::move(changes->checkpoint);
    co_return result;
}

Async<std::string> EwsProvider::fetch_vcard(RemoteRef contact) {
    auto self = shared_from_this();
    if (auto own = check(contact); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto item = co_await get_item_with_properties(*current, contact.remote_id, false);
    if (!item) co_return std::unexpected(item.error());
    if (item->name != "Contact") co_return std::unexpected(xml::invalid("Expected an Exchange contact"));
    co_return contacts::vcard_from_item(*item);
}

Async<std::string> EwsProvider::export_vcard(RemoteRef contact) {
    return fetch_vcard(std::move(contact));
}

Async<contracts::ImportOutcome> EwsProvider::import_vcard(RemoteRef book, std::string vcard,
                                                          std::string expected_uid) {
    auto self = shared_from_this();
    if (auto own = check(book); !own) co_return std::unexpected(own.error());
    auto card = vcard::parse(vcard);
    if (!card) co_return std::unexpected(card.error());
    if (card->uid != expected_uid) co_return std::unexpected(xml::invalid("Contact UID mismatch"));
    if (auto ok = storable_card(*card); !ok) co_return std::unexpected(ok.error());
    auto guard = co_await lock_writes();
    if (!guard) co_return std::unexpected(guard.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto found = co_await find_by_extended(*current, book.remote_id, extended("Uid"), expected_uid);
    if (!found) co_return std::unexpected(found.error());
    if (!found->empty()) {
        auto present = reference(found->front());
        if (!present) co_return std::unexpected(present.error());
        co_return ImportOutcome{.kind = ImportKind::AlreadyPresent, .target = std::move(*present)};
    }
    auto made = co_await write_contact(*current, std::move(book), std::move(vcard), std::nullopt);
    if (!made) co_return std::unexpected(made.error());
    co_return ImportOutcome{.kind = ImportKind::Imported, .target = std::move(*made)};
}

Async<RemoteRef> EwsProvider::upsert_contact(RemoteRef book, std::string vcard,
                                             std::optional<RemoteRef> existing) {
    auto self = shared_from_this();
    if (auto own = check(book); !own) co_return std::unexpected(own.error());
    auto card = vcard::parse(vcard);
    if (!card) co_return std::unexpected(card.error());
    if (auto ok = storable_card(*card); !ok) co_return std::unexpected(ok.error());
    auto guard = co_await lock_writes();
    if (!guard) co_return std::unexpected(guard.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    if (existing)
        co_return co_await write_contact(*current, std::move(book), std::move(vcard), std::move(existing));
    auto found = co_await find_by_extended(*current, book.remote_id, extended("Uid"), card->uid);
    if (!found) co_return std::unexpected(found.error());
    if (found->empty())
        co_return co_await write_contact(*current, std::move(book), std::move(vcard), std::nullopt);
    // The UID is there already: the answer when it holds this card, else updated to it.
    auto present = reference(found->front());
    if (!present) co_return std::unexpected(present.error());
    auto item = co_await get_item_with_properties(*current, present->remote_id, false);
    if (!item) co_return std::unexpected(item.error());
    if (holds_text(*item, card->serialise())) co_return reference(*item);
    auto latest = reference(*item);
    if (!latest) co_return std::unexpected(latest.error());
    co_return co_await write_contact(*current, std::move(book), std::move(vcard), std::move(*latest));
}

Async<RemoteRef> EwsProvider::write_contact(std::shared_ptr<const Session> session, RemoteRef book,
                                            std::string vcard, std::optional<RemoteRef> existing) {
    auto self = shared_from_this();
    if (auto own = check(book); !own) co_return std::unexpected(own.error());
    auto card = vcard::parse(vcard);
    if (!card) co_return std::unexpected(card.error());
    auto list = contacts::fields(*card);
    if (!list) co_return std::unexpected(list.error());
    if (!existing) {
        auto content = contacts::create_content(*card);
        if (!content) co_return std::unexpected(content.error());
        auto created = co_await create_item(session, book.remote_id, "Contact", std::move(*content), false);
        if (!created) co_return std::unexpected(created.error());
        co_return reference(*created);
    }
    auto current_ref = co_await current_reference(std::move(*existing));
    if (!current_ref) co_return std::unexpected(current_ref.error());
    auto stored_text = co_await fetch_vcard(*current_ref);
    if (!stored_text) co_return std::unexpected(stored_text.error());
    auto stored = vcard::parse(*stored_text);
    if (!stored) co_return std::unexpected(stored.error());
    if (stored->uid != card->uid) co_return std::unexpected(xml::invalid("Contact UID cannot change"));

    std::string updates;
    for (const auto& [uri, fragment] : *list)
        if (uri != "contacts:EmailAddresses" && uri != "contacts:PhoneNumbers" &&
            uri != "contacts:PhysicalAddresses")
            updates += set_field("Contact", uri, fragment);
    auto item = co_await get_item_with_properties(session, current_ref->remote_id, false);
    if (!item) co_return std::unexpected(item.error());
    struct Dictionary {
        std::string_view list_uri, element, indexed_uri;
    };
    for (const Dictionary& d :
         {Dictionary{"contacts:EmailAddresses", "EmailAddresses", "contacts:EmailAddress"},
          Dictionary{"contacts:PhoneNumbers", "PhoneNumbers", "contacts:PhoneNumber"}}) {
        auto fragment = contacts::fields_for_collection(*card, d.list_uri);
        if (!fragment) co_return std::unexpected(fragment.error());
        auto wanted = contacts::parse_entries(*fragment);
        if (!wanted) co_return std::unexpected(wanted.error());
        updates += dictionary_updates(*wanted, item->child(d.element), d.indexed_uri, d.element);
    }
    auto address_fragment = contacts::fields_for_collection(*card, "contacts:PhysicalAddresses");
    if (!address_fragment) co_return std::unexpected(address_fragment.error());
    auto addresses = contacts::parse_entries(*address_fragment);
    if (!addresses) co_return std::unexpected(addresses.error());
    updates += address_updates(*addresses, item->child("PhysicalAddresses"));
    updates +=
        set_extended("Contact", "Uid", card->uid) + set_extended("Contact", "Canonical", card->serialise());
    auto answer = co_await update_item(session, std::move(*current_ref), std::move(updates), false);
    if (!answer) co_return std::unexpected(answer.error());
    co_return reference(*answer);
}

Async<void> EwsProvider::delete_contact(RemoteRef contact) {
    return delete_item_to_trash("Contact", std::move(contact), false);
}

Async<std::vector<contracts::DirectoryEntry>> EwsProvider::directory_search(std::string query,
                                                                            std::uint32_t limit) {
    auto self = shared_from_this();
    if (text::trim_white_space(query).empty()) co_return std::vector<contracts::DirectoryEntry>();
    if (auto ok = soap::storable(query); !ok) co_return std::unexpected(ok.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    std::string body =
        "<m:ResolveNames ReturnFullContactData=\"true\" "
        "SearchScope=\"ActiveDirectoryContacts\"><m:UnresolvedEntry>" +
        soap::escape_xml(query) + "</m:UnresolvedEntry></m:ResolveNames>";
    // Not through call(): an ambiguous name is answered with the code
    // ErrorNameResolutionMultipleResults (class Warning) and every candidate, which is a result.
    std::string request = soap::envelope(body);
    auto answer = co_await (*current)->transport.request(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    auto message = xml::response(*answer, "ResolveNames");
    if (!message) {
        const auto* invalid = std::get_if<ProviderError::Invalid>(&message.error().value());
        if (invalid != nullptr && invalid->detail.find("ErrorNameResolutionNoResults") != std::string::npos)
            co_return std::vector<contracts::DirectoryEntry>();
        if (invalid == nullptr ||
            invalid->detail.find("ErrorNameResolutionMultipleResults") == std::string::npos)
            co_return std::unexpected(message.error());
        auto document = xml::parse(*answer);
        if (!document) co_return std::unexpected(document.error());
        std::vector<const xml::Node*> found;
        document->descendants("ResolveNamesResponseMessage", found);
        if (found.size() != 1) co_return std::unexpected(message.error());
        message = *found.front();
    }
    std::vector<const xml::Node*> resolutions;
    message->descendants("Resolution", resolutions);
    std::vector<contracts::DirectoryEntry> entries;
    for (std::size_t i = 0; i < resolutions.size() && i < limit; ++i) {
        const xml::Node* mailbox = resolutions[i]->child("Mailbox");
        if (mailbox == nullptr) continue;
        const xml::Node* name = mailbox->child("Name");
        const xml::Node* email = mailbox->child("EmailAddress");
        contracts::DirectoryEntry entry{.name = name != nullptr ? name->text : std::string(),
                                        .emails = {email != nullptr ? email->text : std::string()},
                                        .phones = {},
                                        .company = std::nullopt};
        if (const xml::Node* contact = resolutions[i]->child("Contact")) {
            if (const xml::Node* phones = contact->child("PhoneNumbers"))
                for (const auto& phone : phones->children)
                    entry.phones.push_back(phone.text);
            const xml::Node* company = contact->child("CompanyName");
            entry.company = company != nullptr ? company->text : std::string();
        }
        entries.push_back(std::move(entry));
    }
    co_return entries;
}

}  // namespace quorvane::ews::provider
