#pragma once
// The reference of one IMAP message, the remote_id of its RemoteRef: the compact JSON array
// [folder server name, UIDVALIDITY, UID], for example ["INBOX",1700000000,42]. A reference stays
// valid only while the folder keeps that UIDVALIDITY; readers compare it with what SELECT reports.

#include <quorvane/contracts/provider_error.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::imap::mail {

struct MessageRef {
    std::string folder;  // server name, byte for byte as LIST gave it
    std::uint32_t uidvalidity = 0;
    std::uint32_t uid = 0;
    friend bool operator==(const MessageRef&, const MessageRef&) = default;
};

// No whitespace; the folder written with the ordinary JSON escapes (non-ASCII stays UTF-8).
[[nodiscard]] std::string message_id(std::string_view folder, std::uint32_t uidvalidity, std::uint32_t uid);

// Whitespace between tokens and after the array is accepted, anything else refused. Fails with
// Invalid "Invalid IMAP message reference" for any other shape, an empty folder, a folder holding a
// control character, or a UIDVALIDITY or UID of 0.
[[nodiscard]] std::expected<MessageRef, contracts::ProviderError> parse_message_id(std::string_view text);

}  // namespace quorvane::imap::mail
