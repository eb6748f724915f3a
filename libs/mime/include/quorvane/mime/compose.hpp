#pragma once
// Several attachment parts at once, with the names and types needed to attach them elsewhere.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quorvane/contracts/parsed_message.hpp"
#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::mime {

// At most this many ids per call; checked before the message is parsed.
inline constexpr std::size_t max_composed_parts = 256;
// The total content of one call never exceeds this, whatever limit the caller passes (100 MiB).
inline constexpr std::uint64_t max_composed_bytes = 104'857'600;

// The requested attachment parts in request order. Checks, in order: more than 256 ids (Invalid "Too
// many attachments"), unparsable bytes (Invalid "Invalid MIME"), then per id: unreadable id
// (NotFound), an id repeated (Invalid "Duplicate attachment reference"), not an attachment or out of
// range (NotFound), running total of content above min(limit, 100 MiB) (TooLarge with that
// limit). The first failure ends the call; no partial list is returned. A part's size is measured
// before its content is copied, so an oversized request copies nothing beyond the limit.
[[nodiscard]] std::expected<std::vector<contracts::ComposedPart>, contracts::ProviderError> compose_parts(
    std::span<const std::byte> raw, const std::vector<std::string>& part_ids, std::uint64_t limit);

}  // namespace quorvane::mime
