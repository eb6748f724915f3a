#pragma once
// The readers of message items: the MIME content an item carries, decoded, and the MessageMeta of a
// message read with its properties (received time, flags, categories as keywords).

#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/provider_error.hpp>

#include <expected>

namespace quorvane::ews::mail {

// The decoded MIME content of an item read with MIME content included.
[[nodiscard]] std::expected<contracts::Bytes, contracts::ProviderError> mime_content(const xml::Node& item);
// The received time, flags and keywords of a message item.
[[nodiscard]] std::expected<contracts::MessageMeta, contracts::ProviderError> message_meta(
    const xml::Node& item);

}  // namespace quorvane::ews::mail
