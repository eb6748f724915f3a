#pragma once
// The payloads of queued local changes, as the `payload_json` column of `local_ops` holds them:
// SendPayload (with SmtpEnvelope, SendProgress and SendReceipt), DraftPayload,
// DraftDiscardPayload, FlagPayload (with FlagsPatch), TrashOperation, and the list of server
// messages of a deletion. The collaboration payload lives in collaboration.hpp.
//
// The payload records refuse members they do not define: a payload is replayed against a server,
// and a member this build does not know may change what the change means. Their nested records
// skip unknown members. The readers accept every `version` from 0 to 255 and check no shape; the
// replay that claims an operation decides which shapes it runs.

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/store/records/enumerations.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace quorvane::store::records {

using contracts::Fingerprint;
using contracts::LocalId;
using contracts::RemoteRef;

struct SmtpEnvelope {
    bool request_delivery_receipt = false;
    std::string from;
    std::vector<std::string> to;  // in order
    friend bool operator==(const SmtpEnvelope&, const SmtpEnvelope&) = default;
};

// What the provider reported for a confirmed submission.
struct SendReceipt {
    std::optional<std::string> message_id;
    std::optional<RemoteRef> remote;  // the stored sent message on the server
    friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
};

struct SendPreparing {
    friend bool operator==(const SendPreparing&, const SendPreparing&) = default;
};
struct SendSubmitting {
    friend bool operator==(const SendSubmitting&, const SendSubmitting&) = default;
};
struct SendConfirmed {
    SendReceipt receipt;
    friend bool operator==(const SendConfirmed&, const SendConfirmed&) = default;
};

// How far a queued send has come; preparing is the default. A crash while submitting must not
// send twice, which is why the state is stored before the provider is asked.
using SendProgress = std::variant<SendPreparing, SendSubmitting, SendConfirmed>;

struct SendPayload {
    std::uint8_t version = 0;
    LocalId draft_id;
    std::uint32_t revision = 0;  // the draft revision that was queued
    Fingerprint blob_ref;        // the message bytes to submit
    SmtpEnvelope envelope;
    // Unix seconds. SQL compares json_extract(payload_json,'$.not_before') with unixepoch(), so
    // it is always a JSON integer, never null.
    std::int64_t not_before = 0;
    bool save_to_sent = false;
    SendProgress progress;
    friend bool operator==(const SendPayload&, const SendPayload&) = default;
};

struct DraftPayload {
    std::uint8_t version = 0;
    LocalId draft_id;
    std::uint32_t revision = 0;
    Fingerprint blob_ref;
    RemoteRef folder;  // receives the draft
    std::optional<contracts::Flags> flags;
    friend bool operator==(const DraftPayload&, const DraftPayload&) = default;
};

struct DraftDiscardPayload {
    std::uint8_t version = 0;
    LocalId draft_id;
    friend bool operator==(const DraftDiscardPayload&, const DraftDiscardPayload&) = default;
};

// A partial change of the seven message flags: a value sets the flag, none leaves it alone.
// Null and a missing member are the same.
struct FlagsPatch {
    std::optional<bool> seen;
    std::optional<bool> flagged;
    std::optional<bool> answered;
    std::optional<bool> forwarded;
    std::optional<bool> draft;
    std::optional<bool> deleted;
    std::optional<bool> junk;
    friend bool operator==(const FlagsPatch&, const FlagsPatch&) = default;
};

struct FlagPayload {
    std::uint8_t version = 0;  // 1: server messages only; 2: also local drafts
    std::vector<RemoteRef> messages;
    std::vector<LocalId> drafts;  // left out of the text when empty
    FlagsPatch patch;
    friend bool operator==(const FlagPayload&, const FlagPayload&) = default;
};

// A queued folder deletion, relocation or trash emptying.
struct TrashOperation {
    std::uint8_t version = 0;
    LocalId root;      // the trash folder for EmptyTrash, else the folder itself
    RemoteRef folder;  // the server identity of `root`
    bool delete_root = false;
    bool move_to_trash = false;
    std::optional<std::string> rename_to;
    friend bool operator==(const TrashOperation&, const TrashOperation&) = default;
};

// The payload of a Delete operation: server messages to delete, or a queued discard of a local
// draft. The two are told apart by the first character after white space.
using DeletePayload = std::variant<std::vector<RemoteRef>, DraftDiscardPayload>;
[[nodiscard]] std::expected<DeletePayload, json::Error> read_delete_payload(std::string_view text);

}  // namespace quorvane::store::records

template <>
struct quorvane::json::Codec<quorvane::store::records::SmtpEnvelope>
    : RecordCodec<quorvane::store::records::SmtpEnvelope> {
    using T = quorvane::store::records::SmtpEnvelope;
    static constexpr std::string_view name = "SmtpEnvelope";
    static constexpr auto fields = std::tuple{
        field("request_delivery_receipt", &T::request_delivery_receipt, {.default_if_missing = true}),
        field("from", &T::from), field("to", &T::to)};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::SendReceipt>
    : RecordCodec<quorvane::store::records::SendReceipt> {
    using T = quorvane::store::records::SendReceipt;
    static constexpr std::string_view name = "SendReceipt";
    static constexpr auto fields =
        std::tuple{field("message_id", &T::message_id), field("remote", &T::remote)};
};

// An adjacently tagged value: {"state":"preparing"}, {"state":"submitting"} or
// {"state":"confirmed","receipt":{...}}; or the two-element array [state, content]. In the
// object form "receipt" may come before "state"; it is then kept as a parsed value and read once
// the state is known.
template <>
struct quorvane::json::Codec<quorvane::store::records::SendProgress> {
    using P = quorvane::store::records::SendProgress;
    using Receipt = quorvane::store::records::SendReceipt;
    static constexpr std::string_view expectation = "adjacently tagged enum SendProgress";
    static constexpr std::array<std::string_view, 3> names = {"preparing", "submitting", "confirmed"};

    static void write(Writer& w, const P& value) {
        w.begin_object();
        w.key("state");
        w.string(names[value.index()]);
        if (const auto* confirmed = std::get_if<quorvane::store::records::SendConfirmed>(&value)) {
            w.key("receipt");
            json::write(w, confirmed->receipt);
        }
        w.end_object();
    }

    template <Source Src>
    static std::expected<P, Error> read(Src& src) {
        auto kind = src.peek_kind();
        if (!kind) return std::unexpected(kind.error());
        if (*kind == Kind::object) return read_object(src);
        if (*kind == Kind::array) return read_array(src);
        return std::unexpected(src.invalid_type(expectation));
    }

  private:
    static std::optional<std::size_t> index_of(std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return std::nullopt;
    }

    static std::string unit_expectation(std::size_t state) {
        return state == 0 ? "unit variant SendProgress::Preparing" : "unit variant SendProgress::Submitting";
    }

    // The state as a name or as {"name":null}.
    template <Source Src>
    static std::expected<std::size_t, Error> read_state(Src& src) {
        auto head = src.begin_variant();
        if (!head) return std::unexpected(head.error());
        auto index = index_of(head->name);
        if (!index) return std::unexpected(src.fail(unknown_variant(head->name, names)));
        if (head->has_payload) {
            if (auto r = src.read_unit_variant(); !r) return std::unexpected(r.error());
            if (auto r = src.end_variant(); !r) return std::unexpected(r.error());
        }
        return *index;
    }

    // The content of `state` read where the source stands.
    template <Source Src>
    static std::expected<P, Error> read_content(Src& src, std::size_t state) {
        if (state == 2) {
            auto receipt = json::read<Receipt>(src);
            if (!receipt) return std::unexpected(receipt.error());
            return P(quorvane::store::records::SendConfirmed{std::move(*receipt)});
        }
        auto content = src.peek_kind();
        if (!content) return std::unexpected(content.error());
        if (*content != Kind::null) return std::unexpected(src.invalid_type(unit_expectation(state)));
        if (auto r = src.read_null(); !r) return std::unexpected(r.error());
        return unit(state);
    }

    // The content of `state` read from a value kept before the state was known. Its errors take
    // the position of the source, which has moved past the state by then.
    template <Source Src>
    static std::expected<P, Error> read_kept(Src& src, const Value& kept, std::size_t state) {
        if (state == 2) {
            ValueReader reader(kept, ValueReader::Surplus::kept_content);
            auto receipt = json::read<Receipt>(reader);
            if (!receipt) return std::unexpected(src.fail(std::move(receipt.error())));
            return P(quorvane::store::records::SendConfirmed{std::move(*receipt)});
        }
        if (!kept.is_null()) {
            return std::unexpected(src.fail(json::invalid_type(kept.unexpected(), unit_expectation(state))));
        }
        return unit(state);
    }

    static P unit(std::size_t state) {
        if (state == 0) return P(quorvane::store::records::SendPreparing{});
        return P(quorvane::store::records::SendSubmitting{});
    }

    template <Source Src>
    static std::expected<P, Error> read_object(Src& src) {
        if (auto r = src.begin_object(expectation); !r) return std::unexpected(r.error());
        std::optional<std::size_t> state;
        std::optional<Value> kept;  // "receipt" met before "state"
        std::optional<P> result;    // "receipt" read once the state was known
        bool receipt_seen = false;
        for (;;) {
            auto key = src.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            if (**key == "state") {
                if (state) return std::unexpected(src.fail(duplicate_field("state")));
                auto index = read_state(src);
                if (!index) return std::unexpected(index.error());
                state = *index;
                if (kept) {
                    auto value = read_kept(src, *kept, *state);
                    if (!value) return std::unexpected(value.error());
                    result = std::move(*value);
                }
            } else if (**key == "receipt") {
                if (receipt_seen) return std::unexpected(src.fail(duplicate_field("receipt")));
                receipt_seen = true;
                if (state) {
                    auto value = read_content(src, *state);
                    if (!value) return std::unexpected(value.error());
                    result = std::move(*value);
                } else {
                    auto value = json::read<Value>(src);
                    if (!value) return std::unexpected(value.error());
                    kept = std::move(*value);
                }
            } else {
                if (auto r = src.skip_value(); !r) return std::unexpected(r.error());
            }
        }
        if (!state) return std::unexpected(src.fail(missing_field("state")));
        if (result) return std::move(*result);
        if (*state == 2) return std::unexpected(src.fail(missing_field("receipt")));
        return unit(*state);
    }

    template <Source Src>
    static std::expected<P, Error> read_array(Src& src) {
        if (auto r = src.begin_array(expectation); !r) return std::unexpected(r.error());
        auto more = src.has_next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(src.fail(invalid_length(0, expectation)));
        // The array form names the state by its string only.
        auto kind = src.peek_kind();
        if (!kind) return std::unexpected(kind.error());
        if (*kind != Kind::string) return std::unexpected(src.invalid_type("variant identifier"));
        auto name = src.read_string("variant identifier");
        if (!name) return std::unexpected(name.error());
        auto state = index_of(*name);
        if (!state) return std::unexpected(src.fail(unknown_variant(*name, names)));
        more = src.has_next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(src.fail(invalid_length(1, expectation)));
        auto value = read_content(src, *state);
        if (!value) return std::unexpected(value.error());
        if (auto r = src.finish_array(); !r) return std::unexpected(r.error());
        return value;
    }
};

template <>
struct quorvane::json::Codec<quorvane::store::records::SendPayload>
    : RecordCodec<quorvane::store::records::SendPayload> {
    using T = quorvane::store::records::SendPayload;
    static constexpr std::string_view name = "SendPayload";
    static constexpr auto fields = std::tuple{field("version", &T::version),
                                              field("draft_id", &T::draft_id),
                                              field("revision", &T::revision),
                                              field("blob_ref", &T::blob_ref),
                                              field("envelope", &T::envelope),
                                              field("not_before", &T::not_before),
                                              field("save_to_sent", &T::save_to_sent),
                                              field("progress", &T::progress, {.default_if_missing = true})};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};

template <>
struct quorvane::json::Codec<quorvane::store::records::DraftPayload>
    : RecordCodec<quorvane::store::records::DraftPayload> {
    using T = quorvane::store::records::DraftPayload;
    static constexpr std::string_view name = "DraftPayload";
    static constexpr auto fields = std::tuple{
        field("version", &T::version),   field("draft_id", &T::draft_id), field("revision", &T::revision),
        field("blob_ref", &T::blob_ref), field("folder", &T::folder),     field("flags", &T::flags)};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};

template <>
struct quorvane::json::Codec<quorvane::store::records::DraftDiscardPayload>
    : RecordCodec<quorvane::store::records::DraftDiscardPayload> {
    using T = quorvane::store::records::DraftDiscardPayload;
    static constexpr std::string_view name = "DraftDiscardPayload";
    static constexpr auto fields = std::tuple{field("version", &T::version), field("draft_id", &T::draft_id)};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};

template <>
struct quorvane::json::Codec<quorvane::store::records::FlagsPatch>
    : RecordCodec<quorvane::store::records::FlagsPatch> {
    using T = quorvane::store::records::FlagsPatch;
    static constexpr std::string_view name = "FlagsPatch";
    static constexpr auto fields =
        std::tuple{field("seen", &T::seen),         field("flagged", &T::flagged),
                   field("answered", &T::answered), field("forwarded", &T::forwarded),
                   field("draft", &T::draft),       field("deleted", &T::deleted),
                   field("junk", &T::junk)};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::FlagPayload>
    : RecordCodec<quorvane::store::records::FlagPayload> {
    using T = quorvane::store::records::FlagPayload;
    static constexpr std::string_view name = "FlagPayload";
    static constexpr auto fields =
        std::tuple{field("version", &T::version), field("messages", &T::messages),
                   field("drafts", &T::drafts, {.default_if_missing = true, .skip_if_absent = true}),
                   field("patch", &T::patch)};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};

template <>
struct quorvane::json::Codec<quorvane::store::records::TrashOperation>
    : RecordCodec<quorvane::store::records::TrashOperation> {
    using T = quorvane::store::records::TrashOperation;
    static constexpr std::string_view name = "TrashOperation";
    static constexpr auto fields =
        std::tuple{field("version", &T::version),
                   field("root", &T::root),
                   field("folder", &T::folder),
                   field("delete_root", &T::delete_root, {.default_if_missing = true}),
                   field("move_to_trash", &T::move_to_trash, {.default_if_missing = true}),
                   field("rename_to", &T::rename_to, {.default_if_missing = true})};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};
