#pragma once
// The small records that describe one mail message wherever it travels: Address, Flags,
// AttachmentMeta, MessageMeta and Importance, with their JSON codecs. The store keeps them in JSON
// columns and the migration journal keeps MessageMeta per copied item, so the written form is
// fixed: compact, every field in declaration order, an absent optional as null. Readers take an
// object (keys in any order, unknown keys ignored) or an array of exactly the field values.
// The mail transfer plan lives in transfer_plan.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::contracts {

// A mail or calendar address.
struct Address {
    std::optional<std::string> name;  // display name; absent is not the same as empty
    std::string email;
    friend bool operator==(const Address&, const Address&) = default;
};

// The seven flags of a message; every one is required in JSON.
struct Flags {
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool forwarded = false;
    bool draft = false;
    bool deleted = false;
    bool junk = false;
    friend bool operator==(const Flags&, const Flags&) = default;
};

// One attachment of a message or of a calendar event.
struct AttachmentMeta {
    std::string part_id;  // assigned by the producer (MIME parser or provider); opaque elsewhere
    std::optional<std::string> filename;
    std::string mime_type;  // "type/subtype"
    std::uint64_t size = 0;
    std::optional<std::string> content_id;  // how the body refers to the part
    std::optional<Fingerprint> blob_ref;    // set only while the bytes are held in the blob store
    friend bool operator==(const AttachmentMeta&, const AttachmentMeta&) = default;
};

// The facts of a message besides its content.
struct MessageMeta {
    text::Instant received_at;
    Flags flags;
    std::vector<std::string> keywords;  // in the order the source gave them
    friend bool operator==(const MessageMeta&, const MessageMeta&) = default;
};

enum class Importance : std::uint8_t { Low, Normal, High };

}  // namespace quorvane::contracts

template <>
struct quorvane::json::Codec<quorvane::contracts::Address> : RecordCodec<quorvane::contracts::Address> {
    using T = quorvane::contracts::Address;
    static constexpr std::string_view name = "Address";
    static constexpr auto fields = std::tuple{field("name", &T::name), field("email", &T::email)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Flags> : RecordCodec<quorvane::contracts::Flags> {
    using T = quorvane::contracts::Flags;
    static constexpr std::string_view name = "Flags";
    static constexpr auto fields =
        std::tuple{field("seen", &T::seen),         field("flagged", &T::flagged),
                   field("answered", &T::answered), field("forwarded", &T::forwarded),
                   field("draft", &T::draft),       field("deleted", &T::deleted),
                   field("junk", &T::junk)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::AttachmentMeta>
    : RecordCodec<quorvane::contracts::AttachmentMeta> {
    using T = quorvane::contracts::AttachmentMeta;
    static constexpr std::string_view name = "AttachmentMeta";
    static constexpr auto fields = std::tuple{
        field("part_id", &T::part_id), field("filename", &T::filename),     field("mime_type", &T::mime_type),
        field("size", &T::size),       field("content_id", &T::content_id), field("blob_ref", &T::blob_ref)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::MessageMeta>
    : RecordCodec<quorvane::contracts::MessageMeta> {
    using T = quorvane::contracts::MessageMeta;
    static constexpr std::string_view name = "MessageMeta";
    static constexpr auto fields = std::tuple{field("received_at", &T::received_at),
                                              field("flags", &T::flags), field("keywords", &T::keywords)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Importance> : EnumCodec<quorvane::contracts::Importance> {
    using E = quorvane::contracts::Importance;
    static constexpr EnumCase<E> cases[] = {{E::Low, "Low"}, {E::Normal, "Normal"}, {E::High, "High"}};
};
