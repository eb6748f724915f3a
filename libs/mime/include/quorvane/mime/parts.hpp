#pragma once
// Single parts of a raw message by part id, for download.
//
// A part id is the decimal index of a part in the message's flat part list: index 0 is the message
// itself, then every part of its MIME tree in pre-order (a container before its children). An
// attached message is one entry; its own parts are not listed. Only parts that count as attachments
// can be fetched by id.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quorvane/contracts/bytes.hpp"
#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::mime {

// Reads a part id: decimal digits with at most one leading '+'. Anything else (empty, a lone sign,
// '-', other characters, a value beyond 64 bits) is no id at all.
[[nodiscard]] std::optional<std::uint64_t> read_part_id(std::string_view part_id);

// The content of one attachment part: decoded content for a leaf (transfer encoding removed, text
// converted to UTF-8), the raw text of an attached message, nothing for a container. Fails with
// Invalid "Invalid MIME" for bytes that hold no message and NotFound for an id that is unreadable,
// out of range or not an attachment.
[[nodiscard]] std::expected<contracts::Bytes, contracts::ProviderError> part(std::span<const std::byte> raw,
                                                                             std::string_view part_id);

}  // namespace quorvane::mime
