#pragma once
// The JSON columns of a cached message row and of a contact row: the sidecar (`sidecar_json`)
// with its search texts and draft state, the `Received` view of the sidecar that message lists
// read, and Labelled, the labelled values of a contact. The address, keyword and attachment lists
// are the shared model's records (Address, AttachmentMeta) in JSON arrays; the keyword column
// reads into a set, so its strings come back in byte order, each once.

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/remote_records.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/text/instant.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorvane::store::records {

// The five texts of a message's entry in the contentless full-text table. An entry of such a
// table can be removed only by repeating the texts it was made of, so the sidecar keeps them.
struct SearchDocument {
    std::string subject;
    std::string from_text;
    std::string to_text;
    std::string body;
    std::string attachment_names;

    // The subject, From and To as messages::address_texts, the body the caller extracted (taken over),
    // and the attachments' file names (those without one skipped) joined by one space. Cc, Bcc and
    // Reply-To are not indexed. Defined with the message insertion.
    [[nodiscard]] static SearchDocument from_envelope(const contracts::RemoteEnvelope& envelope,
                                                      std::string body);
    friend bool operator==(const SearchDocument&, const SearchDocument&) = default;
};

// The server copy that a draft's last upload left, kept once the draft's own server reference was
// dropped because the copy left the folder it was recorded in (Drafts renamed, rebuilt or made anew on
// the server). The draft's next save or send replaces that copy, or says that it may remain; a header
// run that lists it does not bring it back as a message of its own.
struct EarlierCopy {
    std::string remote_id;
    std::optional<std::string> remote_rev;  // the provider's record of the bytes uploaded
    friend bool operator==(const EarlierCopy&, const EarlierCopy&) = default;
};

struct DraftState {
    std::uint8_t version = 0;
    std::uint32_t revision = 0;
    std::optional<EarlierCopy> earlier;  // absent in drafts of earlier builds
    friend bool operator==(const DraftState&, const DraftState&) = default;
};

// What the store knows of a message beyond the server's view. `draft`, `submission` and
// `sent_submission` are left out of the text when absent, never written as null: the store's SQL
// tests json_type(sidecar_json,'$.draft') IS NOT NULL, which a null member would satisfy. A
// member `discarded` that SQL sets and removes in place is not part of the record; reading skips
// it, and a sidecar written back through the record no longer holds it.
struct MessageSidecar {
    std::optional<text::Instant> received_at;  // full precision; the row keeps whole seconds
    std::optional<SearchDocument> index;
    std::optional<DraftState> draft;
    std::optional<contracts::LocalId> submission;       // the queued send
    std::optional<contracts::LocalId> sent_submission;  // the send that produced this message
    friend bool operator==(const MessageSidecar&, const MessageSidecar&) = default;
};

// The one member of a sidecar that message lists read, as the precise received time.
struct Received {
    std::optional<text::Instant> received_at;
    friend bool operator==(const Received&, const Received&) = default;
};

struct Labelled {
    std::string label;
    std::string value;
    friend bool operator==(const Labelled&, const Labelled&) = default;
};

}  // namespace quorvane::store::records

template <>
struct quorvane::json::Codec<quorvane::store::records::SearchDocument>
    : RecordCodec<quorvane::store::records::SearchDocument> {
    using T = quorvane::store::records::SearchDocument;
    static constexpr std::string_view name = "SearchDocument";
    static constexpr auto fields = std::tuple{
        field("subject", &T::subject), field("from_text", &T::from_text), field("to_text", &T::to_text),
        field("body", &T::body), field("attachment_names", &T::attachment_names)};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::EarlierCopy>
    : RecordCodec<quorvane::store::records::EarlierCopy> {
    using T = quorvane::store::records::EarlierCopy;
    static constexpr std::string_view name = "EarlierCopy";
    static constexpr auto fields =
        std::tuple{field("remote_id", &T::remote_id),
                   field("remote_rev", &T::remote_rev, {.default_if_missing = true, .skip_if_absent = true})};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::DraftState>
    : RecordCodec<quorvane::store::records::DraftState> {
    using T = quorvane::store::records::DraftState;
    static constexpr std::string_view name = "DraftState";
    static constexpr auto fields =
        std::tuple{field("version", &T::version), field("revision", &T::revision),
                   field("earlier", &T::earlier, {.default_if_missing = true, .skip_if_absent = true})};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};

// The array form needs only `received_at`; the members after it may be left off its end.
template <>
struct quorvane::json::Codec<quorvane::store::records::MessageSidecar>
    : RecordCodec<quorvane::store::records::MessageSidecar> {
    using T = quorvane::store::records::MessageSidecar;
    static constexpr std::string_view name = "MessageSidecar";
    static constexpr FieldOptions left_out_when_absent{.default_if_missing = true, .skip_if_absent = true};
    static constexpr auto fields = std::tuple{
        field("received_at", &T::received_at), field("index", &T::index, {.default_if_missing = true}),
        field("draft", &T::draft, left_out_when_absent),
        field("submission", &T::submission, left_out_when_absent),
        field("sent_submission", &T::sent_submission, left_out_when_absent)};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::Received>
    : RecordCodec<quorvane::store::records::Received> {
    using T = quorvane::store::records::Received;
    static constexpr std::string_view name = "Received";
    static constexpr auto fields = std::tuple{field("received_at", &T::received_at)};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::Labelled>
    : RecordCodec<quorvane::store::records::Labelled> {
    using T = quorvane::store::records::Labelled;
    static constexpr std::string_view name = "Labelled";
    static constexpr auto fields = std::tuple{field("label", &T::label), field("value", &T::value)};
};
