#include <quorvane/store/collected_contacts.hpp>

#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/statements.hpp>

#include <tuple>
#include <utility>

namespace quorvane::store::collected_contacts {

namespace {

// RFC 6350 section 3.4: backslash, comma and semicolon are escaped in text values, a line break is
// written as "\n". Line breaks arrive as CRLF, CR or LF; each is one break. TAB is an ordinary character
// of a value (section 3.3) and is written as it is; other controls are refused.
std::optional<std::string> escaped_text(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            return std::nullopt;
        } else if (c == '\\' || c == ',' || c == ';') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string card_uid(std::string_view email) {
    return "recipient-" + contracts::Fingerprint::sha256(email).hex() + "@collected.invalid";
}

std::expected<std::string, StoreError> recipient_card(std::string_view uid, std::string_view display_name,
                                                      std::string_view email) {
    // An address or uid is one token: no line break, no TAB. A name may hold both.
    constexpr std::string_view breaks = "\r\n\t";
    auto name = escaped_text(display_name);
    auto address = escaped_text(email);
    auto id = escaped_text(uid);
    if (!name || !address || !id || uid.empty() || email.empty() ||
        email.find_first_of(breaks) != email.npos || uid.find_first_of(breaks) != uid.npos)
        return std::unexpected(StoreError::invalid(invalid_recipient_card));
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + *id + "\r\nFN:" + *name + "\r\nEMAIL:" + *address +
           "\r\nEND:VCARD\r\n";
}

std::expected<Collected, StoreError> collect_recipients(sqlite::Connection& connection,
                                                        std::vector<Recipient>& recipients) {
    Collected collected;
    auto local = statements::query_row<std::int64_t>(
        connection, "SELECT id FROM accounts WHERE kind='local' ORDER BY id LIMIT 1");
    auto account = statements::absent_when_no_row(std::move(local));
    if (!account) return std::unexpected(std::move(account.error()));
    if (*account) collected.local_account = contracts::LocalId::from_row_id(std::get<0>(**account));
    for (auto& recipient : recipients) {
        auto counted = statements::execute(
            connection,
            "INSERT INTO recent_recipients(email,name,last_used,uses) VALUES(?1,?2,unixepoch(),1) ON "
            "CONFLICT(email) DO UPDATE SET last_used=excluded.last_used,uses=uses+1,name=CASE WHEN "
            "excluded.name<>excluded.email THEN excluded.name ELSE recent_recipients.name END",
            recipient.email, recipient.display_name);
        if (!counted) return std::unexpected(StoreError(std::move(counted.error())));
        if (!collected.local_account) continue;
        auto known = statements::query_row<bool>(
            connection,
            "SELECT EXISTS(SELECT 1 FROM contacts c,json_each(c.emails_json) e WHERE "
            "lower(json_extract(e.value,'$.value'))=?1)",
            recipient.email);
        if (!known) return std::unexpected(StoreError(std::move(known.error())));
        if (std::get<0>(*known)) continue;
        auto book_made =
            statements::execute(connection,
                                "INSERT OR IGNORE INTO addressbooks(account_id,remote_id,name,can_write) "
                                "VALUES(?1,'local-collected-contacts','Collected contacts',1)",
                                *collected.local_account);
        if (!book_made) return std::unexpected(StoreError(std::move(book_made.error())));
        auto book = statements::query_row<std::int64_t>(
            connection,
            "SELECT id FROM addressbooks WHERE account_id=?1 AND remote_id='local-collected-contacts'",
            *collected.local_account);
        if (!book) return std::unexpected(StoreError(std::move(book.error())));
        const auto book_id = std::get<0>(*book);
        auto same_uid = statements::query_row<bool>(
            connection, "SELECT EXISTS(SELECT 1 FROM contacts WHERE addressbook_id=?1 AND uid=?2)", book_id,
            recipient.card_uid);
        if (!same_uid) return std::unexpected(StoreError(std::move(same_uid.error())));
        if (std::get<0>(*same_uid)) continue;
        auto high = ids::reserve_local_ids(connection, ids::LocalIdSequence::Contact, 1);
        if (!high) return std::unexpected(std::move(high.error()));
        const auto contact = contracts::LocalId::from_row_id(*high);
        if (!contact) return std::unexpected(StoreError::invalid(id_not_positive));
        const std::vector<records::Labelled> emails{{.label = "email", .value = recipient.email}};
        auto inserted = statements::execute(
            connection,
            "INSERT INTO contacts(id,addressbook_id,remote_id,uid,vcard_blob_hash,display_name,emails_json) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7)",
            *contact, book_id, contact->to_string(), recipient.card_uid, recipient.card_blob,
            recipient.display_name, records::to_json(emails));
        if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
        recipient.stored = true;
        collected.contacts.push_back(*contact);
    }
    return collected;
}

}  // namespace quorvane::store::collected_contacts
