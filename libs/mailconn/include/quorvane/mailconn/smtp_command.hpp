#pragma once
// The SMTP command writer (RFC 5321 section 4.1): each command as the exact bytes to send, CRLF
// included. Arguments that would end the line early (CR, LF, NUL) are refused, so no argument can
// smuggle a second command. The message of DATA is dot-stuffed and terminated here too.

#include <quorvane/contracts/credentials.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::mailconn::smtp {

struct Unwritable {
    friend bool operator==(const Unwritable&, const Unwritable&) = default;
};

[[nodiscard]] std::expected<std::string, Unwritable> ehlo(std::string_view host);
[[nodiscard]] std::string starttls();
[[nodiscard]] std::string quit();
[[nodiscard]] std::string data();
// "MAIL FROM:<address>" and "RCPT TO:<address>", each parameter after a space.
[[nodiscard]] std::expected<std::string, Unwritable> mail_from(std::string_view address,
                                                               std::string_view parameters);
[[nodiscard]] std::expected<std::string, Unwritable> rcpt_to(std::string_view address,
                                                             std::string_view parameters);

// RFC 4616: "AUTH PLAIN " and the Base64 of NUL, user name, NUL, password, as an initial response.
// The result holds the password: send it and drop it, never log it.
[[nodiscard]] std::expected<std::string, Unwritable> auth_plain(const contracts::SecretString& username,
                                                                const contracts::SecretString& password);
[[nodiscard]] std::string auth_login();
// One answer of the LOGIN exchange: the Base64 of `value` and CRLF.
[[nodiscard]] std::string auth_answer(std::string_view value);

// The message as DATA sends it (RFC 5321 section 4.5.2): a '.' that begins the message or follows
// a CR or LF is doubled, and the end is ".\r\n" when the message ends with CRLF, else "\r\n.\r\n".
[[nodiscard]] std::string dot_stuffed(std::string_view message);

}  // namespace quorvane::mailconn::smtp
