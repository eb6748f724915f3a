/*
 * Declares plain record types for what the server sends and, below them, the field tables that
 * tell the JSON codec which member fills which field. A caller hands an already parsed value to a
 * decode function and gets either a whole record or an error. The session and autoconfiguration
 * documents fail with a bare json::Error, whereas mail, mailbox and identity records fail with a
 * WireError, whose path malformed_records_text turns into message text. A type and its field table
 * have to be changed together, since the table alone decides what is read.
 */
#pragma once
// The JMAP records as the server sends them (RFC 8620 session resource, RFC 8621 Email, Mailbox,
// Identity and body part) and the workspace autoconfiguration document. They are only read, from a
// value the transport has already parsed: unknown members are skipped, a wrongly typed value is
// refused (never defaulted), null and absence are alike for optional members. The mail records report
// a failure together with the path down to the failing value, which the list readers show.
//
// Turning them into shared values (envelope, flags, folders) is mapping.hpp's work.

#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/json/record.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/text/instant.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::jmap {

// One step of a reading path: a member name or an array position.
using PathStep = std::variant<std::string, std::size_t>;

// A reading failure of a mail record: the reader's message and where it happened.
struct WireError {
    json::Error error;
    // Outermost step first: {3, "from", 0, "email"} is what path_text() writes as
    // "[3].from[0].email". The variant's type decides the form, a number becoming a bracketed
    // position and a string a dotted name.
    std::vector<PathStep> path;

    // "[3].from[0].email"; "." for the empty path.
    [[nodiscard]] std::string path_text() const;
    friend bool operator==(const WireError&, const WireError&) = default;
};

struct WireSession;
struct WireAccount {
    // Kept as raw JSON because each capability has an object of its own shape; whoever needs one
    // capability reads it from here.
    json::Value::Object accountCapabilities;
    // The initialiser only serves records built in code. The field table does not mark the member
    // default_if_missing, so it is not a promise that an answer without it reads as writable.
    bool isReadOnly = false;
    friend bool operator==(const WireAccount&, const WireAccount&) = default;
};

struct WireSession {
    json::Value::Object capabilities;
    // Keyed by account id, the same ids that primaryAccounts has as its values.
    std::map<std::string, WireAccount> accounts;
    // From a capability's name to an account id. Nothing in this type ties the two maps together,
    // so code that follows an id into accounts has to handle a miss.
    std::map<std::string, std::string> primaryAccounts;
    std::string apiUrl;
    // In JMAP this and downloadUrl are URI templates with variables in braces, to be filled in
    // before use; apiUrl is a URL as it stands.
    std::string uploadUrl;
    std::string downloadUrl;
    std::string eventSourceUrl;
    std::string state;

    // Fails with the codec's error and no path, unlike the mail records. The result is checked for
    // shape only: that the URLs are usable or that an account exists is not part of what the type
    // expresses.
    [[nodiscard]] static std::expected<WireSession, json::Error> decode(const json::Value& value);
};

// Here the C++ names have underscores because the document's own member names do. The first three
// members are required, while each optional URL may be missing without failing the document.
struct Autoconfig {
    std::string provider;
    std::string jmap_session_url;
    std::vector<std::string> auth;
    // Leaving out an optional member is fine, but a value of the wrong type still fails the whole
    // document, even when the JMAP part of it could be read.
    std::optional<std::string> meet_api;
    std::optional<std::string> portal_url;
    std::optional<std::string> caldav_url;
    std::optional<std::string> carddav_url;

    [[nodiscard]] static std::expected<Autoconfig, json::Error> decode(const json::Value& value);
};

namespace mapping {

struct WirePart {
    // Empty for a multipart node, which has no content of its own to fetch; the same goes for
    // blobId. Code that downloads a part has to test blobId first.
    std::optional<std::string> partId;
    std::optional<std::string> blobId;
    std::uint64_t size = 0;
    std::optional<std::string> name;
    std::string type;
    std::optional<std::string> cid;

    // The path is where this value sits in the larger document, and steps are added below it. A
    // part read as the second attachment of an email would be given {"attachments", 1}, so that a
    // bad size is reported under attachments[1].
    [[nodiscard]] static std::expected<WirePart, WireError> decode(const json::Value& value,
                                                                   std::vector<PathStep> path = {});
    friend bool operator==(const WirePart&, const WirePart&) = default;
};

struct WireEmail {
    std::string id;
    std::string blobId;
    std::string threadId;
    // A set written as an object: the keys are the mailbox ids and JMAP sends true for each. One
    // email can be in several mailboxes at once.
    std::map<std::string, bool> mailboxIds;
    std::map<std::string, bool> keywords;  // names as sent, ordered by bytes
    std::uint64_t size = 0;
    text::Instant receivedAt;
    // A list, since the header may hold more than one id. Here and in the address lists below, an
    // empty optional (null or absent) and an empty list stay distinct, so test the optional before
    // looking at the elements.
    std::optional<std::vector<std::string>> messageId;
    std::optional<std::vector<contracts::Address>> from;
    std::optional<std::vector<contracts::Address>> to;
    std::optional<std::vector<contracts::Address>> cc;
    std::optional<std::vector<contracts::Address>> bcc;
    std::optional<std::vector<contracts::Address>> replyTo;
    std::optional<std::string> subject;
    // Optional, unlike receivedAt: it comes from the message's own Date header, which can be
    // missing, while the server sets the time of receipt itself.
    std::optional<text::Instant> sentAt;
    // Read separately from attachments and not derived from it, so the flag can be true while the
    // list is empty or absent.
    bool hasAttachment = false;
    std::string preview;  // absent reads as empty; null is refused
    std::optional<std::vector<WirePart>> attachments;

    // Pass the element's position when reading from a list: with {3}, a failure in the first
    // sender's address is reported at [3].from[0].email instead of .from[0].email.
    [[nodiscard]] static std::expected<WireEmail, WireError> decode(const json::Value& value,
                                                                    std::vector<PathStep> path = {});

    // Shared values (mapping.cpp).
    [[nodiscard]] contracts::Flags flags() const;
    [[nodiscard]] std::vector<std::string> custom_keywords() const;
    // The folder has to be given because mailboxIds may name several mailboxes and the record
    // itself does not say through which one it was listed.
    [[nodiscard]] contracts::RemoteEnvelope envelope(contracts::RemoteRef folder) const;

    friend bool operator==(const WireEmail&, const WireEmail&) = default;
};

struct WireMailbox {
    std::string id;
    std::string name;
    // Empty for a mailbox at the top level. Otherwise it is the id of another mailbox, which may
    // come later in the list, so a tree can only be built once the whole list has been read.
    std::optional<std::string> parentId;
    std::optional<std::string> role;
    // The counts are 32 bits wide, unlike the 64-bit byte sizes of emails and parts; a count above
    // 4294967295 has no representation here.
    std::uint32_t totalEmails = 0;
    std::uint32_t unreadEmails = 0;
    bool isSubscribed = false;

    [[nodiscard]] static std::expected<WireMailbox, WireError> decode(const json::Value& value,
                                                                      std::vector<PathStep> path = {});
    friend bool operator==(const WireMailbox&, const WireMailbox&) = default;
};

}  // namespace mapping

// Stands outside the mapping namespace but reports failures with a path, as the mail records do.
// The two signatures are independent optionals, so either can be present without the other.
struct WireIdentity {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> textSignature;
    std::optional<std::string> htmlSignature;
    std::optional<std::vector<contracts::Address>> replyTo;

    [[nodiscard]] static std::expected<WireIdentity, WireError> decode(const json::Value& value,
                                                                       std::vector<PathStep> path = {});
    friend bool operator==(const WireIdentity&, const WireIdentity&) = default;
};

// A whole list of records (the "list" of a /get answer), path counted from the list itself; the
// first failing element ends the reading.
[[nodiscard]] std::expected<std::vector<mapping::WireEmail>, WireError> decode_emails(
    const json::Value& list);
[[nodiscard]] std::expected<std::vector<mapping::WireMailbox>, WireError> decode_mailboxes(
    const json::Value& list);
[[nodiscard]] std::expected<std::vector<WireIdentity>, WireError> decode_identities(const json::Value& list);

// "JMAP returned malformed records at {}": the path cut to 120 characters, then ".name" when the
// failure is a missing member whose name is plain (letters, digits, '_').
[[nodiscard]] std::string malformed_records_text(const WireError& error);

}  // namespace quorvane::jmap

// ---------------------------------------------------------------------------------------------
// Field tables. Member names are the JSON names; order is declaration order.

template <>
struct quorvane::json::Codec<quorvane::jmap::WireAccount> : RecordCodec<quorvane::jmap::WireAccount> {
    using T = quorvane::jmap::WireAccount;
    static constexpr std::string_view name = "WireAccount";
    static constexpr auto fields = std::tuple{field("accountCapabilities", &T::accountCapabilities),
                                              field("isReadOnly", &T::isReadOnly)};
};

template <>
struct quorvane::json::Codec<quorvane::jmap::WireSession> : RecordCodec<quorvane::jmap::WireSession> {
    using T = quorvane::jmap::WireSession;
    static constexpr std::string_view name = "WireSession";
    // A member added to the struct without an entry here is not read and keeps its initial value,
    // with no error to show for it.
    static constexpr auto fields = std::tuple{field("capabilities", &T::capabilities),
                                              field("accounts", &T::accounts),
                                              field("primaryAccounts", &T::primaryAccounts),
                                              field("apiUrl", &T::apiUrl),
                                              field("uploadUrl", &T::uploadUrl),
                                              field("downloadUrl", &T::downloadUrl),
                                              field("eventSourceUrl", &T::eventSourceUrl),
                                              field("state", &T::state)};
};

template <>
struct quorvane::json::Codec<quorvane::jmap::Autoconfig> : RecordCodec<quorvane::jmap::Autoconfig> {
    using T = quorvane::jmap::Autoconfig;
    static constexpr std::string_view name = "Autoconfig";
    static constexpr auto fields = std::tuple{field("provider", &T::provider),
                                              field("jmap_session_url", &T::jmap_session_url),
                                              field("auth", &T::auth),
                                              field("meet_api", &T::meet_api),
                                              field("portal_url", &T::portal_url),
                                              field("caldav_url", &T::caldav_url),
                                              field("carddav_url", &T::carddav_url)};
};

template <>
struct quorvane::json::Codec<quorvane::jmap::mapping::WirePart>
    : RecordCodec<quorvane::jmap::mapping::WirePart> {
    using T = quorvane::jmap::mapping::WirePart;
    static constexpr std::string_view name = "WirePart";
    static constexpr auto fields =
        std::tuple{field("partId", &T::partId), field("blobId", &T::blobId), field("size", &T::size),
                   field("name", &T::name),     field("type", &T::type),     field("cid", &T::cid)};
};

template <>
struct quorvane::json::Codec<quorvane::jmap::mapping::WireEmail>
    : RecordCodec<quorvane::jmap::mapping::WireEmail> {
    using T = quorvane::jmap::mapping::WireEmail;
    static constexpr std::string_view name = "WireEmail";
    // The email request in answers.cpp (email_properties) asks for these same 18 names. A required
    // field added here but not there would be missing from the answers and make each such email
    // fail to decode. Only preview is marked default_if_missing, which covers absence but not
    // null.
    static constexpr auto fields = std::tuple{field("id", &T::id),
                                              field("blobId", &T::blobId),
                                              field("threadId", &T::threadId),
                                              field("mailboxIds", &T::mailboxIds),
                                              field("keywords", &T::keywords),
                                              field("size", &T::size),
                                              field("receivedAt", &T::receivedAt),
                                              field("messageId", &T::messageId),
                                              field("from", &T::from),
                                              field("to", &T::to),
                                              field("cc", &T::cc),
                                              field("bcc", &T::bcc),
                                              field("replyTo", &T::replyTo),
                                              field("subject", &T::subject),
                                              field("sentAt", &T::sentAt),
                                              field("hasAttachment", &T::hasAttachment),
                                              field("preview", &T::preview, {.default_if_missing = true}),
                                              field("attachments", &T::attachments)};
};

template <>
struct quorvane::json::Codec<quorvane::jmap::mapping::WireMailbox>
    : RecordCodec<quorvane::jmap::mapping::WireMailbox> {
    using T = quorvane::jmap::mapping::WireMailbox;
    static constexpr std::string_view name = "WireMailbox";
    static constexpr auto fields = std::tuple{field("id", &T::id),
                                              field("name", &T::name),
                                              field("parentId", &T::parentId),
                                              field("role", &T::role),
                                              field("totalEmails", &T::totalEmails),
                                              field("unreadEmails", &T::unreadEmails),
                                              field("isSubscribed", &T::isSubscribed)};
};

template <>
struct quorvane::json::Codec<quorvane::jmap::WireIdentity> : RecordCodec<quorvane::jmap::WireIdentity> {
    using T = quorvane::jmap::WireIdentity;
    static constexpr std::string_view name = "WireIdentity";
    static constexpr auto fields = std::tuple{field("id", &T::id),
                                              field("name", &T::name),
                                              field("email", &T::email),
                                              field("textSignature", &T::textSignature),
                                              field("htmlSignature", &T::htmlSignature),
                                              field("replyTo", &T::replyTo)};
};
