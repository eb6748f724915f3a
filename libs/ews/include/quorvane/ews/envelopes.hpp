#pragma once
// Message envelopes read from Exchange items: the item shape that asks for exactly the envelope
// properties, the test that an item is a mail message, the readers of address lists and of a whole
// envelope, and the checkpoint of a synchronisation bounded to a window of days.

#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/text/instant.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ews::mail {

// Snippets are cut to this many characters (Unicode scalar values) of the server's preview.
inline constexpr std::size_t snippet_characters = 200;

// The inner XML of the ItemShape that envelopes are read with: ids, the envelope properties and the
// last verb executed (MAPI property 0x1081), which tells answered and forwarded.
[[nodiscard]] std::string mail_envelope_shape();

// Message, MeetingMessage, MeetingRequest, MeetingResponse or MeetingCancellation. Appointments,
// contacts, tasks, posts and reports filed in a mail folder are not mail.
[[nodiscard]] bool is_message_element(const xml::Node& item);

// The addresses of the Mailbox children of the item's child `list` ("From", "ToRecipients", ...): a
// Mailbox without an EmailAddress (or with an empty one) is left out; a Name is kept when non-empty.
// Empty when the child is missing.
[[nodiscard]] std::vector<contracts::Address> addresses(const xml::Node& item, std::string_view list);

// The envelope of a message item whose reference and metadata the caller has read already; every
// other field is read here and none can fail.
[[nodiscard]] contracts::RemoteEnvelope envelope_of(const xml::Node& item, contracts::RemoteRef remote,
                                                    contracts::RemoteRef folder, contracts::MessageMeta meta);

// The checkpoint of a synchronisation bounded to `days` days that end at `cutoff`: the folder and the
// window it was made for, and the item-synchronisation checkpoint inside it as text.
struct BoundedCheckpoint {
    std::string folder;
    std::uint16_t days = 0;
    text::Instant cutoff;
    std::string token;
    friend bool operator==(const BoundedCheckpoint&, const BoundedCheckpoint&) = default;
};

// {"folder":…,"days":…,"cutoff":"…Z","token":…} in compact JSON; none when a text is not UTF-8.
[[nodiscard]] std::optional<std::string> write_bounded_checkpoint(const BoundedCheckpoint& checkpoint);
// The object form (keys in any order, other keys ignored, each of the four exactly once) or the array
// of the four values; the cutoff in RFC 3339 with any offset. None for anything else.
[[nodiscard]] std::optional<BoundedCheckpoint> read_bounded_checkpoint(std::string_view text);

}  // namespace quorvane::ews::mail
