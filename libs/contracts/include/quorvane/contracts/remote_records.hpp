#pragma once
// What providers hand their callers about server objects, and the small records callers hand back:
// envelopes, flag changes, reconciled messages, calendar, contact and task items as text, calendars,
// availability, flag patches, the submission envelope and receipt, import outcomes and the change
// lists of collection synchronisation.
//
// These records live in memory while they pass between a provider and its caller; the store and
// the migration journal keep their own forms. Four have a JSON form all the same, fixed by where
// they are stored: RemoteEnvelope (the Local Folders account fingerprints that text byte for byte),
// and SmtpEnvelope, SendReceipt and FlagsPatch (the payloads of queued sends and flag changes).
// The records that only one service interface passes live with that interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::contracts {

// True when both references name the same server object: account and server id match. The
// revision is ignored because it changes with every edit of the object.
[[nodiscard]] inline bool same_remote_object(const RemoteRef& a, const RemoteRef& b) {
    return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

// One message as seen in one folder. The member order is also the key order of the JSON form.
struct RemoteEnvelope {
    RemoteRef remote;  // the message
    RemoteRef folder;  // the folder it was seen in
    std::optional<std::string> message_id;
    std::optional<std::string> thread_id;  // only where the server threads messages
    std::uint64_t size = 0;                // of the raw message, in bytes
    text::Instant received_at;
    std::optional<text::Instant> sent_at;  // the Date header
    std::vector<Address> from;
    std::vector<Address> to;
    std::vector<Address> cc;
    std::vector<Address> bcc;
    std::vector<Address> reply_to;
    std::string subject;  // empty when the message has none; never absent
    std::string snippet;  // start of the plain-text body, or the server's own preview
    Flags flags;
    std::vector<std::string> keywords;  // keywords other than the seven flags
    Importance importance = Importance::Normal;
    bool has_attachments = false;  // attachments is non-empty, or the server says so
    std::vector<AttachmentMeta> attachments;
    friend bool operator==(const RemoteEnvelope&, const RemoteEnvelope&) = default;
};

// Envelopes are the same message in the same folder when their `remote` and `folder` name the same
// objects; revisions and every other field play no part.
[[nodiscard]] inline bool same_envelope(const RemoteEnvelope& a, const RemoteEnvelope& b) {
    return same_remote_object(a.remote, b.remote) && same_remote_object(a.folder, b.folder);
}

// The current flags of a message the caller already holds; the message is not fetched again.
struct RemoteFlagsUpdate {
    RemoteRef remote;
    std::vector<std::string> keywords;
    Flags flags;
    friend bool operator==(const RemoteFlagsUpdate&, const RemoteFlagsUpdate&) = default;
};

// Where one message asked about now is: an envelope for each listed folder that holds it. An empty
// list is a valid answer and means the message is gone from all of them.
struct ReconciledMessage {
    std::string remote_id;
    std::vector<RemoteEnvelope> envelopes;
    friend bool operator==(const ReconciledMessage&, const ReconciledMessage&) = default;
};

// One calendar item. `remote.remote_rev` is the server's version tag (ETag, change key) if it has
// one. Callers parse `ical` and refuse an item whose parsed UID differs from `uid`.
struct RemoteEvent {
    RemoteRef remote;
    std::string uid;
    std::string ical;  // the complete iCalendar text
    friend bool operator==(const RemoteEvent&, const RemoteEvent&) = default;
};

// One address-book entry, shaped like RemoteEvent.
struct RemoteContact {
    RemoteRef remote;
    std::string uid;
    std::string vcard;  // the complete vCard text
    friend bool operator==(const RemoteContact&, const RemoteContact&) = default;
};

// One task. Tasks travel without a separate UID: callers read it from the VTODO text if needed.
struct RemoteTask {
    RemoteRef remote;
    std::string vtodo;  // the complete iCalendar text holding the VTODO
    friend bool operator==(const RemoteTask&, const RemoteTask&) = default;
};

// One calendar of the account.
struct RemoteCalendar {
    RemoteRef remote;  // remote_rev: the server's version tag, if it has one
    std::string name;
    std::string colour;
    std::optional<std::string> owner;  // as the server names it; some servers name none
    bool is_default = false;           // the account's primary calendar
    bool writable = false;             // the account may write events into it
    bool shared = false;               // the account does not own it
    friend bool operator==(const RemoteCalendar&, const RemoteCalendar&) = default;
};

// A time window in UTC. A `start` that is not before `end` is an empty window, not an error.
struct DateRange {
    text::Instant start;
    text::Instant end;
    friend bool operator==(const DateRange&, const DateRange&) = default;
};

// The availability of one attendee.
struct FreeBusy {
    std::string email;
    std::vector<DateRange> busy;
    friend bool operator==(const FreeBusy&, const FreeBusy&) = default;
};

// A change of message flags: a present member sets or clears that flag, an absent one leaves it.
struct FlagsPatch {
    std::optional<bool> seen;
    std::optional<bool> flagged;
    std::optional<bool> answered;
    std::optional<bool> forwarded;
    std::optional<bool> draft;
    std::optional<bool> deleted;
    std::optional<bool> junk;

    // `flags` with the present members of this patch written over it.
    [[nodiscard]] Flags applied_to(Flags flags) const;

    friend bool operator==(const FlagsPatch&, const FlagsPatch&) = default;
};

// The submission envelope of a message to send (RFC 5321 MAIL FROM and RCPT TO).
struct SmtpEnvelope {
    bool request_delivery_receipt = false;  // ask for delivery status notifications
    std::string from;
    std::vector<std::string> to;  // every recipient, visible and blind, in order
    friend bool operator==(const SmtpEnvelope&, const SmtpEnvelope&) = default;
};

// What a server reported for a submitted message; both parts are absent where it reports nothing.
struct SendReceipt {
    std::optional<std::string> message_id;
    std::optional<RemoteRef> remote;  // the stored copy, where the server keeps one
    friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
};

// Whether an import wrote anything. Copy steps are repeated after interruptions, so a destination
// that already holds the item says so instead of storing a duplicate; the migration counts the two
// cases apart.
enum class ImportKind : std::uint8_t {
    Imported,        // this call stored the item (or completed a partial earlier copy)
    AlreadyPresent,  // the item was there already; nothing was written
};

// The answer of every import operation (mail, calendar, contacts, tasks).
struct ImportOutcome {
    ImportKind kind = ImportKind::Imported;
    RemoteRef target;  // the stored item, in either case
    // Set when the destination itself answered that it keeps one message per content (a JMAP
    // server's "alreadyExists"): `target` is the one message it holds for these bytes, which may
    // already be the copy of other source messages. Never set for what a search of the caller's own
    // found.
    bool one_per_content = false;
    [[nodiscard]] bool already_present() const { return kind == ImportKind::AlreadyPresent; }
    friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

// An item a synchronisation listed but could not hand out as text: the provider's reader or
// converter refused what the server holds for it (a date it cannot read, a zone the time-zone
// database lacks, a person it cannot name). Reading the item on its own answers the same refusal
// until the item changes at the source.
struct RefusedItem {
    RemoteRef remote;
    ProviderError error;  // the reader's refusal
    friend bool operator==(const RefusedItem&, const RefusedItem&) = default;
};

// The result of synchronising a calendar, an address book or a task list from a checkpoint.
// Without a checkpoint the listing is complete and everything is in `created`; some servers cannot
// tell new items from changed ones and put every item there too. An item the provider cannot read
// is in `refused` instead, so that one bad item neither fails the whole listing nor goes missing;
// a listing that cannot name an item (no id) still fails as a whole.
template <class Item>
struct CollectionChanges {
    std::vector<Item> created;              // new since the checkpoint
    std::vector<Item> updated;              // known at the checkpoint and changed since
    std::vector<std::string> removed;       // server ids of items that left the collection
    std::string checkpoint;                 // opaque; handed back unchanged on the next call
    std::vector<RefusedItem> refused = {};  // listed, but refused by the provider's reader
    friend bool operator==(const CollectionChanges&, const CollectionChanges&) = default;
};

using CalendarChanges = CollectionChanges<RemoteEvent>;
using ContactChanges = CollectionChanges<RemoteContact>;
using TaskChanges = CollectionChanges<RemoteTask>;

}  // namespace quorvane::contracts

template <>
struct quorvane::json::Codec<quorvane::contracts::RemoteEnvelope>
    : RecordCodec<quorvane::contracts::RemoteEnvelope> {
    using T = quorvane::contracts::RemoteEnvelope;
    static constexpr std::string_view name = "RemoteEnvelope";
    static constexpr auto fields = std::tuple{field("remote", &T::remote),
                                              field("folder", &T::folder),
                                              field("message_id", &T::message_id),
                                              field("thread_id", &T::thread_id),
                                              field("size", &T::size),
                                              field("received_at", &T::received_at),
                                              field("sent_at", &T::sent_at),
                                              field("from", &T::from),
                                              field("to", &T::to),
                                              field("cc", &T::cc),
                                              field("bcc", &T::bcc),
                                              field("reply_to", &T::reply_to),
                                              field("subject", &T::subject),
                                              field("snippet", &T::snippet),
                                              field("flags", &T::flags),
                                              field("keywords", &T::keywords),
                                              field("importance", &T::importance),
                                              field("has_attachments", &T::has_attachments),
                                              field("attachments", &T::attachments)};
};

// All seven members are always written, null for "unchanged"; a missing member reads as unchanged.
template <>
struct quorvane::json::Codec<quorvane::contracts::FlagsPatch> : RecordCodec<quorvane::contracts::FlagsPatch> {
    using T = quorvane::contracts::FlagsPatch;
    static constexpr std::string_view name = "FlagsPatch";
    static constexpr auto fields =
        std::tuple{field("seen", &T::seen),         field("flagged", &T::flagged),
                   field("answered", &T::answered), field("forwarded", &T::forwarded),
                   field("draft", &T::draft),       field("deleted", &T::deleted),
                   field("junk", &T::junk)};
};

// A missing request_delivery_receipt reads as false: no receipt unless one was asked for.
template <>
struct quorvane::json::Codec<quorvane::contracts::SmtpEnvelope>
    : RecordCodec<quorvane::contracts::SmtpEnvelope> {
    using T = quorvane::contracts::SmtpEnvelope;
    static constexpr std::string_view name = "SmtpEnvelope";
    static constexpr auto fields = std::tuple{
        field("request_delivery_receipt", &T::request_delivery_receipt, {.default_if_missing = true}),
        field("from", &T::from), field("to", &T::to)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::SendReceipt>
    : RecordCodec<quorvane::contracts::SendReceipt> {
    using T = quorvane::contracts::SendReceipt;
    static constexpr std::string_view name = "SendReceipt";
    static constexpr auto fields =
        std::tuple{field("message_id", &T::message_id), field("remote", &T::remote)};
};
