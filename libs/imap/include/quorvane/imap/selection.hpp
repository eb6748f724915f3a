#pragma once
// The steps the writing operations share on one session: selecting a folder read-write and learning
// its UIDVALIDITY, listing its UIDs, fetching one message's bytes, and the silent UID STORE and
// UID EXPUNGE of single messages. Every failure of an exchange is Network "IMAP operation failed;
// check the account connection and retry".

#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/imap/response.hpp>
#include <quorvane/imap/session.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::imap {
class ImapProvider;
}

namespace quorvane::imap::mail {

// One command exchange on an open session, from sending to its tagged completion.
inline constexpr std::chrono::seconds command_limit{60};

struct Selected {
    ImapSession session;
    std::uint32_t uidvalidity = 0;
};

// A new session with `folder` selected read-write (SELECT). Invalid "IMAP server did not provide
// UIDVALIDITY" for a SELECT answer without it.
[[nodiscard]] asio::awaitable<std::expected<Selected, contracts::ProviderError>> select_folder(
    std::shared_ptr<ImapProvider> provider, std::string folder);

// UID SEARCH ALL on the selected folder, ascending.
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::uint32_t>, contracts::ProviderError>> search_all(
    ImapSession& session);

// The whole message of `uid` (BODY.PEEK[]): NotFound when the server sends no FETCH for it, Invalid
// "IMAP server omitted MIME body" when the FETCH carries no body.
[[nodiscard]] asio::awaitable<std::expected<std::string, contracts::ProviderError>> fetch_body(
    ImapSession& session, std::uint32_t uid);

// "UID STORE {uids} {change}" with the change as given ("+FLAGS.SILENT (\Deleted)").
[[nodiscard]] asio::awaitable<std::expected<void, contracts::ProviderError>> store(ImapSession& session,
                                                                                   std::string uids,
                                                                                   std::string change);
// "UID EXPUNGE {uids}" (RFC 4315): only these messages go, whatever else carries \Deleted.
[[nodiscard]] asio::awaitable<std::expected<void, contracts::ProviderError>> expunge(ImapSession& session,
                                                                                     std::string uids);

// The delimiter LIST reports for exactly `folder` (the first response naming it); nullopt when
// there is no such response or its delimiter is NIL or empty.
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, contracts::ProviderError>>
list_delimiter(ImapSession& session, std::string folder);

// The UIDs joined by "," without ranges or spaces.
[[nodiscard]] std::string uid_list(const std::vector<std::uint32_t>& uids);

// FETCH FLAGS as the shared record: the five system flags in their exact spelling, $Junk and
// $Forwarded in any case; \Recent and \* are passed over; everything else is a keyword.
struct FetchedFlags {
    contracts::Flags flags;
    std::vector<std::string> keywords;
};
[[nodiscard]] FetchedFlags fetch_flags(const protocol::data::Fetch& fetch);

}  // namespace quorvane::imap::mail
