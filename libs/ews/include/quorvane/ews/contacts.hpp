#pragma once
// Exchange Contact items and vCard text. Outbound, a parsed card becomes the ordered list of Contact
// field fragments that a CreateItem or UpdateItem carries, within Exchange's contact model (three
// e-mail addresses, a fixed set of phone keys, one home, one business and one other address); what
// does not fit is refused, never dropped. Inbound, a Contact item becomes vCard 4.0 text, laid over
// the card the program stored with the item ("Canonical") so that what Exchange has no field for
// comes back. Pure functions, no requests.

#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/vcard/card.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::ews::contacts {

using contracts::ProviderError;

// The UID of an item that carries no "Uid" property: this prefix and the SHA-256 hex digest of its id.
inline constexpr std::string_view generated_uid_prefix = "urn:quorvane:ews:";

// A FieldURI and the element of that field in the types namespace.
using FieldList = std::vector<std::pair<std::string_view, std::string>>;

// Text escaped for a vCard or iCalendar value: "\" doubled, CR removed, LF as "\n", ";" and ",".
[[nodiscard]] std::string escape_text(std::string_view text);

// The nine fields of a card, always in the order Body, DisplayName, GivenName, CompanyName,
// EmailAddresses, PhysicalAddresses, PhoneNumbers, JobTitle, Surname; empty values still give
// their element. Unsupported:
//   "Exchange contacts support at most three email addresses"
//   "Too many phone numbers for this Exchange contact type"
//   "Exchange allows one home, work and other address"
[[nodiscard]] std::expected<FieldList, ProviderError> fields(const vcard::VCard& card);
// The fragment of one FieldURI of fields(card); Invalid "Missing contact field" for another.
[[nodiscard]] std::expected<std::string, ProviderError> fields_for_collection(const vcard::VCard& card,
                                                                              std::string_view uri);
// The sort key of a FieldURI in the field list: Body 0 .. PhoneNumbers 6, anything else 7.
[[nodiscard]] std::uint8_t field_order(std::string_view uri);

// The content of a new Contact item: the Body field, the "Uid" and "Canonical" properties (the card as
// written), then the other eight fields in the list's order.
[[nodiscard]] std::expected<std::string, ProviderError> create_content(const vcard::VCard& card);

// Every Entry element of a fragment of the types namespace, at any depth, in document order.
[[nodiscard]] std::expected<std::vector<xml::Node>, ProviderError> parse_entries(std::string_view fragment);

// The UID of an item: its "Uid" property, else the generated one from its ItemId.
[[nodiscard]] std::string item_uid(const xml::Node& item);

// The vCard text of a Contact item read with the program's properties. Fails with the
// missing-ItemId error, or with the vCard reader's or the merge's refusal.
[[nodiscard]] std::expected<std::string, ProviderError> vcard_from_item(const xml::Node& item);

}  // namespace quorvane::ews::contacts
