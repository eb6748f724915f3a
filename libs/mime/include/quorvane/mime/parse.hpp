#pragma once
// Reading a raw Internet message (RFC 5322 with MIME) into the parsed-message model that providers,
// the store and the migration's verification share.

#include <cstddef>
#include <expected>
#include <span>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/contracts/parsed_message.hpp"
#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::mime {

// The whole message as the parsed-message model. `reference` names the message and also serves as
// its folder in the envelope; `meta` gives what the bytes cannot tell (received time, flags,
// keywords). Bytes that hold no message fail with Invalid "Not a valid MIME message"; headers that
// cannot be read count as absent and never fail the call.
//
// Text comes out as UTF-8: encoded words and declared character sets are converted, and bytes that
// still are not UTF-8 are replaced by U+FFFD, so one broken byte in a body does not make a whole
// message unreadable for verification.
[[nodiscard]] std::expected<contracts::ParsedMessage, contracts::ProviderError> parse(
    std::span<const std::byte> raw, contracts::RemoteRef reference, const contracts::MessageMeta& meta);

}  // namespace quorvane::mime
