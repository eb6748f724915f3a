#pragma once
// The parsed-message model: what the MIME component builds from a raw message and what providers,
// the store and the migration's verification compare. Only the records live here; the parser that
// fills them belongs to the MIME component, which sits above this one.

#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/bytes.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/contracts/remote_records.hpp"

namespace quorvane::contracts {

struct ParsedMessage {
    RemoteEnvelope envelope;
    std::string text;                     // the plain-text body (converted from HTML if that is all)
    std::vector<std::string> references;  // message ids of the References header, in order
    std::optional<std::string> html;      // the HTML body, if the message has one
    std::optional<std::string> in_reply_to;
    Fingerprint fingerprint;                     // SHA-256 of the raw bytes exactly as given
    bool read_receipt = false;                   // Disposition-Notification-To asks for one
    bool delivery_receipt = false;               // the message asks for a delivery status notification
    Importance importance = Importance::Normal;  // also written into the envelope
    friend bool operator==(const ParsedMessage&, const ParsedMessage&) = default;
};

// One part extracted for re-attaching elsewhere, with its content decoded.
struct ComposedPart {
    std::string filename;
    std::string mime_type;  // "type/subtype"
    Bytes content;          // transfer encoding removed
    std::optional<std::string> content_id;
    friend bool operator==(const ComposedPart&, const ComposedPart&) = default;
};

}  // namespace quorvane::contracts
