#pragma once
// Typed values of single header fields as the parsed-message model needs them. Every reader is
// lenient: a value it cannot make sense of reads as absent or empty, never as a failure, because one
// malformed header must not make a whole message unreadable. All text comes out as UTF-8 (RFC 2047
// encoded words decoded, undeclared 8-bit bytes converted by GMime's fallback charsets, anything
// still invalid replaced by U+FFFD).

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/message.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::mime::detail {

// Unstructured text: unfolded, encoded words decoded, white space trimmed at both ends.
[[nodiscard]] std::string header_text(GMimeHeader* header);

// The message ids of an id header (Message-ID, In-Reply-To, References, Content-ID), without their
// angle brackets, in order.
[[nodiscard]] std::vector<std::string> header_ids(GMimeHeader* header);

// An address-list header with groups flattened in order and entries without an address dropped.
[[nodiscard]] std::vector<contracts::Address> header_addresses(GMimeHeader* header);

// A date header (RFC 5322 date-time, with the usual obsolete forms) converted to UTC.
[[nodiscard]] std::optional<text::Instant> header_date(GMimeHeader* header);

// "type/subtype" of a Content-Type header in lower case; "octet-stream" stands in for a missing
// subtype. Nullopt when the value has no type token at all.
[[nodiscard]] std::optional<std::string> header_media_type(GMimeHeader* header);

// One parameter of a Content-Type or Content-Disposition header (RFC 2231 continuations and
// charsets, and encoded words some mailers use instead, decoded).
[[nodiscard]] std::optional<std::string> header_parameter(GMimeHeader* header, const char* parameter);

}  // namespace quorvane::mime::detail
