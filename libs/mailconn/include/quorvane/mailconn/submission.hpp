#pragma once
// SMTP submission of a finished message, shared by every account kind that sends through an SMTP
// server of its own (IMAP and POP3), and the envelope rule checked before any connection is opened.

#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/mailconn/connection.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <string_view>

namespace quorvane::mailconn::smtp {

// An RFC 5321 Mailbox in ASCII (section 4.1.2): a Dot-string or Quoted-string local part, "@", and
// a domain of letter-digit-hyphen labels or an address literal. Nothing else: no control character,
// and no space or angle bracket outside the quoted local part, so an address can never end the
// path early and carry a parameter or a command of its own.
[[nodiscard]] bool is_mailbox(std::string_view address);
// At least one recipient, and the sender and every recipient a Mailbox.
[[nodiscard]] bool is_valid_envelope(const contracts::SmtpEnvelope& envelope);

// Sends `mime` to the envelope's recipients through `outgoing`, signed in with `credentials`.
// Invalid "Invalid SMTP envelope" before any connection for an envelope without recipients or with
// an address that is not a Mailbox; with a delivery receipt asked for, Unsupported "This SMTP server
// does not advertise delivery receipts (DSN)" when EHLO does not offer DSN. Once MAIL FROM has been
// attempted every failure is Invalid "SMTP submission status is unknown; check Sent before
// retrying": the server may have accepted the message, and a blind retry could send it twice.
[[nodiscard]] asio::awaitable<std::expected<void, contracts::ProviderError>> submit_message(
    connection::Endpoint outgoing, contracts::Credentials credentials, tls::Reach reach,
    contracts::SharedBytes mime, contracts::SmtpEnvelope envelope);

}  // namespace quorvane::mailconn::smtp
