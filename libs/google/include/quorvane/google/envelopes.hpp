#pragma once
// A Gmail message, as the metadata format gives it, read for the shared envelope (the provider's
// envelope() in mail_envelopes.cpp puts it together): flags from its
// system labels, keywords from the names of its user labels, the header lines Gmail returned made
// into a header block for the MIME parser, and whether it belongs to a folder (a label, All Mail or
// the whole mailbox). Beside them, the way back from flags to system labels that the import takes,
// and the bytes of a message in the raw format.

#include "quorvane/google/labels.hpp"
#include "quorvane/google/readers.hpp"

#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/text/instant.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::google {

// The headers the metadata format is asked for, in this order.
inline constexpr std::array<std::string_view, 12> metadata_headers{
    "From", "Reply-To",   "To",          "Cc",         "Bcc",          "Subject",
    "Date", "Message-ID", "In-Reply-To", "References", "Content-Type", "Content-Disposition"};

// User labels that carry the flags Gmail has no system label for (matched by name).
inline constexpr std::string_view answered_label = "Quorvane/Answered";
inline constexpr std::string_view forwarded_label = "Quorvane/Forwarded";

// "internalDate": milliseconds since 1970 as signed decimal text; Invalid "Invalid Gmail received
// date" otherwise.
[[nodiscard]] std::expected<text::Instant, ProviderError> received_at(const json::Value& message);
// The payload's header lines as a header block ending in an empty line; Invalid "Invalid Gmail
// message header" for a name that would break the block (holding a colon or a line break, or
// beginning with a blank) or a value holding NUL.
[[nodiscard]] std::expected<std::string, ProviderError> header_block(const json::Value& message);
// Flags from the system labels; answered and forwarded stay false (they come from user labels).
[[nodiscard]] contracts::Flags label_flags(const json::Value& message);
// The system labels the flags give a message on import, in this order: "UNREAD" when not seen,
// "STARRED", "SPAM", "TRASH"; label_flags reads them back as the same four flags.
[[nodiscard]] std::vector<std::string> flag_labels(const contracts::Flags& flags);
// The names of the message's user labels that `names` knows, in the order of its labelIds.
[[nodiscard]] std::vector<std::string> user_label_names(const json::Value& message, const LabelNames& names);
// The bytes of a raw-format message's "raw" text: URL-safe Base64, read without the "=" padding
// Gmail may add; Invalid "Invalid Gmail MIME encoding" for any other text.
[[nodiscard]] std::expected<contracts::Bytes, ProviderError> raw_bytes(std::string_view raw);
// Whether the payload part or any part nested in it carries a file name.
[[nodiscard]] bool has_attachment(const json::Value& part);
// Whether the message is in the folder: a label (outside Trash and Spam unless the label is one of
// them), All Mail (neither Trash nor Spam) or the whole mailbox.
[[nodiscard]] bool belongs_to_folder(const json::Value& message, std::string_view folder_id);
// The Unix time in whole seconds `days` days before `now`; none without a day count.
[[nodiscard]] std::optional<std::int64_t> window_start(std::optional<std::uint16_t> days, text::Instant now);
// The message ids of a Gmail list answer's "messages", at most `limit` of them; Invalid "Incomplete
// Google response" for an item without an id.
[[nodiscard]] std::expected<std::vector<std::string>, ProviderError> message_ids(
    std::span<const json::Value> items, std::size_t limit = SIZE_MAX);

// Whether the label-name map must be listed again before the message is read: it is empty, or the
// message carries a user label it does not know.
[[nodiscard]] bool labels_unknown(const json::Value& message, const LabelNames& names);

}  // namespace quorvane::google
