#pragma once
// The contacts service of a provider object, reached through Provider::contacts(), and the records
// only it passes. Contacts cross it as vCard text. Every operation must be implemented by a provider
// that offers the view; one it cannot perform answers Unsupported with a label of its own, without
// contacting the server. References handed in must belong to the provider's own account
// (account_guard.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/remote_records.hpp"

namespace quorvane::contracts {

struct RemoteAddressBook {
    RemoteRef remote;
    std::string name;
    bool is_default = false;
    bool can_write = false;
    bool is_directory = false;  // a directory of people rather than a personal address book
    friend bool operator==(const RemoteAddressBook&, const RemoteAddressBook&) = default;
};

// One person found by directory_search.
struct DirectoryEntry {
    std::string name;
    std::vector<std::string> emails;
    std::vector<std::string> phones;
    std::optional<std::string> company;
    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

class ContactsProvider {
  public:
    // 1.
    virtual Async<std::vector<RemoteAddressBook>> list_addressbooks() = 0;
    // 2.
    virtual Async<ContactChanges> sync_addressbook(RemoteRef book, std::optional<std::string> checkpoint) = 0;
    // 3.
    virtual Async<std::string> fetch_vcard(RemoteRef contact) = 0;
    // 4.
    virtual Async<RemoteRef> upsert_contact(RemoteRef book, std::string vcard,
                                            std::optional<RemoteRef> existing) = 0;
    // 5.
    virtual Async<void> delete_contact(RemoteRef contact) = 0;
    // 6.
    virtual Async<std::vector<DirectoryEntry>> directory_search(std::string query, std::uint32_t limit) = 0;
    // 7. The contact's text for copying out of this account.
    virtual Async<std::string> export_vcard(RemoteRef contact) = 0;
    // 8. Stores exported text in `book`. `expected_uid` is the UID the caller read from `vcard`; a
    // destination that finds it already stored answers AlreadyPresent.
    virtual Async<ImportOutcome> import_vcard(RemoteRef book, std::string vcard,
                                              std::string expected_uid) = 0;

  protected:
    ContactsProvider() = default;
    ContactsProvider(const ContactsProvider&) = default;
    ContactsProvider& operator=(const ContactsProvider&) = default;
    // The provider object is owned and destroyed through its Provider handle, never through a view.
    virtual ~ContactsProvider() = default;
};

}  // namespace quorvane::contracts
