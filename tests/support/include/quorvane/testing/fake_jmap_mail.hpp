#pragma once
// The mail store of the scripted JMAP server, written from RFC 8620 and RFC 8621: Email records over
// raw message blobs, keywords and mailbox memberships, one Email state that every change moves, a
// change log for "Email/changes" and "Email/queryChanges" (with paging, and "cannotCalculateChanges"
// for states older than the log keeps), "ifInState" guards, "Email/import", "Email/set",
// "Email/query", "Mailbox/set" and "EmailSubmission/set". Mailboxes, identities and blobs are the
// script's own lists (fake_jmap_server.hpp); this store adds the messages.
//
// States are texts "e<n>" for Emails and "q<n>" for query results; a query state is the Email state
// it was computed at, so any change of an Email moves every query state.

#include <quorvane/json/value.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane::testing {

struct JmapScript;

struct JmapMailStore {
    struct Email {
        std::string id;
        std::string blob_id;  // the stored bytes, in the script's blobs
        std::string thread_id;
        json::Value::Object mailbox_ids;  // mailbox id -> true
        json::Value::Object keywords;     // keyword -> true
        std::string received_at;          // RFC 3339 UTC text
        std::uint64_t size = 0;
        std::uint64_t created_state = 0;
        // The properties taken from the message's header ("messageId", "from", "subject", ...), read
        // once when the message is stored: a stored message's bytes never change.
        json::Value::Object header_properties;
    };
    enum class ChangeKind { created, updated, destroyed };
    struct Change {
        std::uint64_t state = 0;  // the state the change produced
        std::string id;
        ChangeKind kind = ChangeKind::updated;
        std::uint64_t created_state = 0;  // of the Email it names
    };

    std::vector<Email> emails;  // in creation order (the order ties of a sort keep)
    std::uint64_t state = 0;
    // Changes that produced states up to this one are forgotten: asking from an older state gives
    // "cannotCalculateChanges".
    std::uint64_t horizon = 0;
    std::vector<Change> changes;
    std::uint64_t next_id = 1;

    // The most ids one "Email/query" answer gives, whatever "limit" asks for (RFC 8620 5.5 lets a
    // server cap it).
    std::uint64_t query_limit = 256;
    // "Email/import" answers "alreadyExists" with the "existingId" of a stored message whose bytes
    // equal the blob's (RFC 8621 4.8 allows it).
    bool report_already_exists = false;
    // Bytes stored in place of the uploaded ones by the next imports (a server that changes what it
    // stores), one per import.
    std::deque<std::string> altered_imports;
    // "Email/import" answers the method error "invalidArguments" when "ifInState" is given (a server
    // that does not support the guard there).
    bool refuse_import_if_in_state = false;
    // The "create" entries of every "EmailSubmission/set", as received.
    std::vector<json::Value> submissions;

    [[nodiscard]] std::string state_text() const;
    [[nodiscard]] const Email* find(std::string_view id) const;
    [[nodiscard]] Email* find(std::string_view id);
    // The positions in `emails` of the messages whose size lies in [min, max), in creation order:
    // what a duplicate probe's size range asks for, without looking at every message.
    [[nodiscard]] std::vector<std::size_t> sized_between(std::uint64_t min, std::uint64_t max) const;

  private:
    // Keyed views of `emails`, so that a run of thousands of messages costs the same per message
    // at its end as at its start. They follow `emails` by themselves: messages appended since the
    // last lookup are added, and anything else (an erase) rebuilds them.
    mutable std::unordered_map<std::string, std::size_t> positions_;
    mutable std::multimap<std::uint64_t, std::size_t> by_size_;
    mutable std::size_t indexed_ = 0;
    void follow_emails() const;
};

// Stores `bytes` as a blob and an Email over it in the given mailboxes, as a delivery would; moves
// the state. The Email's id.
std::string add_email(JmapScript& script, std::string bytes, std::vector<std::string> mailbox_ids,
                      std::vector<std::string> keywords = {},
                      std::string received_at = "2024-01-01T00:00:00Z");
// Destroys a mailbox as "Mailbox/set" does (RFC 8621 section 2.5), also for a test or a control that
// deletes it as another client would: the SetError type when it is refused ("notFound",
// "mailboxHasChild", or "mailboxHasEmail" when it holds messages and `remove_emails` is false).
// With `remove_emails`, its messages leave it, and those in no other mailbox are destroyed.
std::optional<std::string> destroy_mailbox(JmapScript& script, std::string_view mailbox, bool remove_emails);
// A mailbox record with every RFC 8621 property, counts included.
json::Value mailbox_record(std::string id, std::string name, std::optional<std::string> role = std::nullopt,
                           std::optional<std::string> parent = std::nullopt);

// The mail methods of the server: the whole invocation answered (result or error), or nothing when
// `method` is not one of them.
std::optional<json::Value> answer_mail(JmapScript& script, const std::string& method,
                                       const json::Value& arguments, const json::Value& call_id);
// An invocation or its answer: name, arguments and call id (RFC 8620 section 3.2). The arguments are
// moved in: a braced list would copy them, and an answer's list of records is its largest part.
json::Value jmap_invocation(std::string name, json::Value arguments, const json::Value& call_id);
// The answer of a /get over `records`: those the arguments' "ids" name (all when none are named),
// and the ids that name none of them.
json::Value jmap_get_answer(const JmapScript& script, std::vector<json::Value> records,
                            const json::Value& arguments);
// "Mailbox/get" with the counts of each record replaced by what the store holds (records without
// the count members stay as the test wrote them).
json::Value mailbox_get_with_counts(const JmapScript& script, const json::Value& arguments);

}  // namespace quorvane::testing
