#pragma once
// Collected recipients: every address a send went to (the sender's own excepted) is remembered for
// address completion, and an address that no contact knows yet becomes a card in the "Collected
// contacts" book of the Local Folders account.
//
// The card is written here rather than by the vCard component, which sits beside the store: it is the
// smallest card (UID, FN, EMAIL), and its FN and EMAIL come from a message the user may have received,
// so they are escaped as RFC 6350 section 3.4 requires and other control characters are refused. A
// display name holding a line break, ";" or "," therefore stays one FN value and cannot add a property.
//
// Collecting follows a delivered send and never fails its settlement: a name the card cannot hold is
// left out (the card names the address instead), and an address it cannot hold is not collected.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::collected_contacts {

inline constexpr std::string_view invalid_recipient_card = "Invalid recipient card";

struct Recipient {
    std::string email;         // trimmed, ASCII lower case
    std::string display_name;  // the draft's name for the address, or the address itself
    std::string card_uid;
    contracts::Fingerprint card_blob;  // one reference, the contact's once stored
    bool stored = false;
};

struct Collected {
    std::optional<contracts::LocalId> local_account;  // absent without a Local Folders account
    std::vector<contracts::LocalId> contacts;         // created, in recipient order
};

// "recipient-" and the SHA-256 of the address in hexadecimal, at a domain that never resolves: the same
// address always gives the same uid.
[[nodiscard]] std::string card_uid(std::string_view email);

// BEGIN, VERSION 4.0, UID, FN, EMAIL and END, CRLF line ends; a TAB stays as it is. Invalid "Invalid
// recipient card" when a value holds a control character other than TAB or a line break, the uid or
// address holds a TAB or a line break, or either is empty.
[[nodiscard]] std::expected<std::string, StoreError> recipient_card(std::string_view uid,
                                                                    std::string_view display_name,
                                                                    std::string_view email);

// Inside the caller's write transaction: counts each recipient in recent_recipients and, with a Local
// Folders account, stores a contact for each address no contact has yet. Marks what it stored; publishes
// nothing.
[[nodiscard]] std::expected<Collected, StoreError> collect_recipients(sqlite::Connection& connection,
                                                                      std::vector<Recipient>& recipients);

}  // namespace quorvane::store::collected_contacts
