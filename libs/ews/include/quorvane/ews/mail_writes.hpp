#pragma once
// The XML fragments of the mail writes: a message's categories, its MIME content, a list of
// mailboxes, and the whole t:Message of an import (the order of the EWS schema: MimeContent,
// Categories, the three MAPI properties, the program's Fingerprint, Flag). Texts from data are
// escaped here; the callers check beforehand that they hold only characters XML can carry.

#include <quorvane/contracts/message.hpp>
#include <quorvane/text/instant.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ews::mail {

// <t:Categories> with one <t:String> per keyword, in order; empty when there are none.
[[nodiscard]] std::string categories_xml(const std::vector<std::string>& keywords);
// <t:MimeContent CharacterSet="UTF-8"> around the padded standard Base64 of the bytes, unbroken.
[[nodiscard]] std::string mime_content_xml(std::string_view mime);
// One <t:Mailbox><t:EmailAddress> per address, concatenated.
[[nodiscard]] std::string mailboxes_xml(const std::vector<std::string>& addresses);

// RFC 3339 in UTC written with the offset "+00:00" (never "Z"), a fraction only when not zero.
[[nodiscard]] std::string exchange_time(text::Instant instant);

// The MAPI values an import writes: message flags (1 read, 8 unsent) and last verb executed
// (102 replied, 104 forwarded).
[[nodiscard]] int message_flags_value(const contracts::Flags& flags);
[[nodiscard]] int last_verb_value(bool answered, bool forwarded);

// The children of the t:Message an import creates; `fingerprint_hex` is the SHA-256 of the bytes.
[[nodiscard]] std::string import_item_xml(std::string_view mime, const contracts::MessageMeta& meta,
                                          std::string_view fingerprint_hex);

}  // namespace quorvane::ews::mail
