#pragma once
// The envelope rule of SMTP submission, checked before any connection is opened.

#include <string_view>

namespace quorvane::imap::smtp {

// An RFC 5321 Mailbox in ASCII (section 4.1.2): a Dot-string or Quoted-string local part, "@", and
// a domain of letter-digit-hyphen labels or an address literal. Nothing else: no control character,
// and no space or angle bracket outside the quoted local part, so an address can never end the
// path early and carry a parameter or a command of its own.
[[nodiscard]] bool is_mailbox(std::string_view address);

}  // namespace quorvane::imap::smtp
