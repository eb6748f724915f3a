#pragma once
// Settings verification of the mail account kinds that pair an incoming server (IMAP or POP3) with
// an SMTP server: the incoming endpoints are tried in their order with the provider's own connect,
// then the outgoing server is checked, and the settings come back rewritten to the URLs that worked.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/async.hpp>
#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/mailconn/connection.hpp>

#include <chrono>
#include <functional>
#include <string_view>

namespace quorvane::mailconn::connection {

// One attempt of verification on one incoming endpoint.
inline constexpr std::chrono::seconds settings_attempt_limit{8};

// The provider's own connect, run with the settings of one attempt.
using ConnectAttempt = std::function<contracts::Async<contracts::ConnectInfo>(contracts::AccountSettings,
                                                                              contracts::Credentials)>;

// `protocol` is the incoming kind, "imap" or "pop3". A plain endpoint where unencrypted connections
// are not allowed ends verification with InsecureConnection "incoming mail"; an attempt failing
// with Auth, Tls or Unsupported ends it with that error (a wrong password or a broken certificate
// is not hidden by trying other ports); any other failure, or Network "Mail connection attempt
// timed out" after settings_attempt_limit, is remembered and the next endpoint tried. With none
// left, the last remembered error (at first Network "Mail server could not be reached"). Then
// verify_smtp, whose failure is returned. The answer has "{protocol}_url" and "smtp_url" set to the
// working endpoints, the host keys removed, and allow_unencrypted removed unless one is plain.
[[nodiscard]] contracts::Async<contracts::AccountSettings> verify_mail_settings(
    contracts::AccountSettings settings, contracts::Credentials credentials, std::string_view protocol,
    tls::Reach reach, ConnectAttempt connect);

}  // namespace quorvane::mailconn::connection
