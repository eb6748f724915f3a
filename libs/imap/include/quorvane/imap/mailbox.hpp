#pragma once
// Opening one folder of a session, and the pieces of FETCH answers every message operation reads:
// a whole message body, the flags and keywords, the received time.
//
// Reading paths open a folder with EXAMINE, writing paths with SELECT: a folder that is only read
// must come out of it exactly as it was (no \Recent taken, no \Seen set). Bodies are always fetched
// with BODY.PEEK for the same reason.

#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/imap/client.hpp>
#include <quorvane/imap/response.hpp>
#include <quorvane/imap/session.hpp>
#include <quorvane/runtime/low_speed.hpp>
#include <quorvane/text/instant.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::imap {
class ImapProvider;
}

namespace quorvane::imap::mail {

// The longest one command of a mail operation may take before the session is given up as hung.
// Generous on purpose: an answer may carry the header sections of a hundred messages.
inline constexpr std::chrono::minutes command_limit{10};
// A whole message body may take as long as its size and the line need (100 MiB at a few KiB/s is
// hours), so its fetch has no fixed limit: it is given up once its speed stays below 1 KiB/s for a
// minute instead.
inline constexpr rt::LowSpeedLimit body_speed_floor{};

enum class Access {
    read_only,   // EXAMINE
    read_write,  // SELECT
};

struct SelectedFolder {
    ImapSession session;
    std::uint32_t uidvalidity = 0;
};

// Opens `folder` (its server name) on a signed-in session and answers its UIDVALIDITY; nothing
// else of the answer is kept. `behind` are the commands written ahead behind the open, whose answers
// are read here when the open is refused. A folder that no longer exists (refused_for_missing_folder)
// is NotFound; every other failure is Network "IMAP operation failed; check the account connection
// and retry"; an answer without UIDVALIDITY is Invalid "IMAP server did not provide UIDVALIDITY".
[[nodiscard]] asio::awaitable<std::expected<std::uint32_t, contracts::ProviderError>> open_folder(
    ImapSession& session, std::string folder, Access access, std::vector<protocol::Command> behind = {});

// A new session of `provider` with `folder` open, under open_folder's rules. The provider must
// outlive the call. `then` are the commands the caller runs next on the open folder, in order: they
// are written with the sign-in and the open (open_session), not after their answers.
[[nodiscard]] asio::awaitable<std::expected<SelectedFolder, contracts::ProviderError>> select_folder(
    ImapProvider& provider, std::string folder, Access access, std::vector<protocol::Command> then = {});

// Whether `error` is a NO carrying the response code `code` (RFC 5530), such as "ALREADYEXISTS".
[[nodiscard]] bool refused_with_code(const protocol::RunError& error, std::string_view code);

// Whether a refused SELECT, EXAMINE or APPEND says that the folder does not exist: NO [NONEXISTENT]
// (RFC 5530) or NO [TRYCREATE] (RFC 3501 section 7.1, which some servers give for any missing
// mailbox).
[[nodiscard]] bool refused_as_missing(const protocol::RunError& error);

// Whether the refusal `error` of a command on `folder` (SELECT, EXAMINE, APPEND) means that the
// folder no longer exists: refused_as_missing, or a bare NO after which LIST does not name the folder
// as one that can be opened (absent, \Noselect, \NonExistent). Any other failure (BAD, a broken
// connection, BYE, a timeout) is false: it says nothing of the folder. `behind` are the commands
// written ahead behind the refused one; their answers are read before the LIST. The session stays
// usable after a refusal.
[[nodiscard]] asio::awaitable<std::expected<bool, contracts::ProviderError>> refused_for_missing_folder(
    ImapSession& session, std::string folder, const protocol::RunError& error,
    std::vector<protocol::Command> behind = {});

// The whole message `uid` of the open folder, fetched with BODY.PEEK[] under body_speed_floor.
// TooLarge with the reader's literal bound (100 MiB) for a message above it; NotFound when the
// server answers without that message (expunged); Invalid "IMAP server omitted MIME body" when its
// answers carry no whole body. Answers for other messages (unsolicited updates) are dropped as they
// arrive; several for this one (a flag change besides the body) are merged. Every other failure is
// Network "IMAP operation failed; check the account connection and retry".
[[nodiscard]] asio::awaitable<std::expected<std::string, contracts::ProviderError>> fetch_body(
    ImapSession& session, std::uint32_t uid);

// A message's whole body with its flags and received time, as a migration copies it.
struct MessageWithMeta {
    std::string body;
    protocol::data::Fetch meta;  // the merged answer without its body: FLAGS, INTERNALDATE
};

// fetch_body and the message's FLAGS and INTERNALDATE in the same FETCH, under the same rules: one
// command where a body and its metadata would otherwise cost a session each.
[[nodiscard]] asio::awaitable<std::expected<MessageWithMeta, contracts::ProviderError>> fetch_body_and_meta(
    ImapSession& session, std::uint32_t uid);
// The FETCH commands of fetch_body and fetch_body_and_meta, to be written ahead.
[[nodiscard]] protocol::Command body_command(std::uint32_t uid);
[[nodiscard]] protocol::Command body_and_meta_command(std::uint32_t uid);

// Merges a later FETCH answer for the same message into `into`: items it lacks are added, FLAGS is
// taken from the later answer (the newer state), any other item it already holds stays.
void merge_answer(protocol::data::Fetch& into, protocol::data::Fetch later);

// The FETCH answers for `uid` among a command's answers (moved out of them), merged into one in the
// order they came; nullopt when there is none. RFC 3501 7.4.2 lets a server add answers of its own,
// such as a flag change another client made, before or after the one that was asked for.
[[nodiscard]] std::optional<protocol::data::Fetch> answer_for(std::vector<protocol::Response>& responses,
                                                              std::uint32_t uid);

// The UID of a FETCH answer, if it carries one.
[[nodiscard]] std::optional<std::uint32_t> fetch_uid(const protocol::data::Fetch& fetch);

// FLAGS of one FETCH answer as the shared flags and the keywords, in the server's order. The five
// system flags count only in their exact spelling; $Junk and $Forwarded in any ASCII case; \Recent
// and \* are dropped; everything else is a keyword. No FLAGS: nothing set, no keywords.
[[nodiscard]] std::pair<contracts::Flags, std::vector<std::string>> fetch_flags(
    const protocol::data::Fetch& fetch);

// An INTERNALDATE text ("17-Jul-1996 02:44:25 -0700"; a day may be written with a leading space)
// in UTC, or nullopt when it does not have that form.
[[nodiscard]] std::optional<text::Instant> parse_internal_date(std::string_view text);

// The INTERNALDATE of one FETCH answer in UTC, or nullopt when it is missing or unreadable.
[[nodiscard]] std::optional<text::Instant> internal_date(const protocol::data::Fetch& fetch);

// The data of the first item of `fetch` that carries the whole message (BODY[] or RFC822).
[[nodiscard]] const std::string* whole_body(const protocol::data::Fetch& fetch);
// The data of the first item that carries the header section (BODY[HEADER] or RFC822.HEADER).
[[nodiscard]] const std::string* header_section(const protocol::data::Fetch& fetch);
// RFC822.SIZE, if present and a number.
[[nodiscard]] std::optional<std::uint64_t> fetch_size(const protocol::data::Fetch& fetch);

// UIDs written for a UID FETCH or STORE: each in decimal, joined by commas (no ranges), so a
// command names exactly the messages it means.
[[nodiscard]] std::string uid_list(const std::uint32_t* first, std::size_t count);

// Every number of the SEARCH answers of one command, unsorted and as sent.
[[nodiscard]] std::vector<std::uint32_t> search_results(const protocol::RunResult& result);

// UID SEARCH ALL on the open folder: every UID, ascending and without repeats.
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::uint32_t>, contracts::ProviderError>> search_all(
    ImapSession& session);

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

// Whether `keyword` may be written to the server: 1 to 64 bytes of ASCII letters, digits, '$', '_'
// and '-', the part of RFC 3501's flag-keyword atom that every server stores unchanged.
[[nodiscard]] bool keyword_allowed(std::string_view keyword);

}  // namespace quorvane::imap::mail
