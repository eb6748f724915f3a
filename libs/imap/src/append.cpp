#include "quorvane/imap/append.hpp"

#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace quorvane::imap {
namespace mail {
using contracts::ProviderError;

std::expected<std::string, ProviderError> append_flag_list(const contracts::Flags& flags,
                                                           const std::vector<std::string>& keywords) {
    std::vector<std::string_view> parts;
    if (flags.seen) parts.push_back("\\Seen");
    if (flags.answered) parts.push_back("\\Answered");
    if (flags.flagged) parts.push_back("\\Flagged");
    if (flags.draft) parts.push_back("\\Draft");
    if (flags.forwarded) parts.push_back("$Forwarded");
    if (flags.junk) parts.push_back("$Junk");
    for (const auto& keyword : keywords) {
        if (!keyword_allowed(keyword)) return std::unexpected(ProviderError::invalid("Invalid IMAP keyword"));
        parts.push_back(keyword);
    }
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    out += ')';
    return out;
}

std::string append_date(text::Instant received_at) {
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::chrono::sys_seconds at{std::chrono::seconds(received_at.unix_seconds())};
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{at - day};
    return fmt::format("{:02}-{}-{:04} {:02}:{:02}:{:02} +0000", static_cast<unsigned>(date.day()),
                       months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

asio::awaitable<std::expected<std::optional<contracts::RemoteRef>, ProviderError>> find_fingerprint(
    ImapProvider& provider, std::string folder, std::uint64_t size, contracts::Fingerprint fingerprint) {
    auto selected = co_await select_folder(provider, folder, Access::read_only);
    if (!selected) co_return std::unexpected(selected.error());
    auto uids = co_await search_all(selected->session);
    if (!uids) co_return std::unexpected(uids.error());
    std::size_t candidates = 0;
    for (std::size_t at = 0; at < uids->size(); at += fingerprint_batch) {
        const std::size_t count = std::min(fingerprint_batch, uids->size() - at);
        protocol::Command sizes("UID FETCH");
        sizes.raw(uid_list(uids->data() + at, count)).raw("(UID RFC822.SIZE)");
        auto fetched = co_await selected->session.run(std::move(sizes), command_limit);
        if (!fetched) co_return std::unexpected(fetched.error());
        for (const auto& response : fetched->untagged) {
            const auto* fetch = std::get_if<protocol::data::Fetch>(&response);
            if (!fetch || fetch_size(*fetch) != size) continue;
            if (++candidates > max_fingerprint_candidates)
                co_return std::unexpected(
                    ProviderError::invalid("Too many IMAP fingerprint candidates; import was not attempted"));
            const auto uid = fetch_uid(*fetch);
            if (!uid) co_return std::unexpected(ProviderError::invalid("IMAP server omitted UID"));
            auto body = co_await fetch_body(selected->session, *uid);
            if (!body) co_return std::unexpected(body.error());
            if (contracts::Fingerprint::sha256(*body) == fingerprint)
                co_return contracts::RemoteRef{.account_id = provider.account_id(),
                                               .remote_id = message_id(folder, selected->uidvalidity, *uid)};
        }
    }
    co_return std::nullopt;
}

}  // namespace mail

contracts::Async<std::optional<contracts::RemoteRef>> ImapProvider::find_fingerprint(
    std::string folder, std::uint64_t size, contracts::Fingerprint fingerprint) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    co_return co_await mail::find_fingerprint(*this, std::move(folder), size, fingerprint);
}

contracts::Async<contracts::ImportOutcome> ImapProvider::import_mime(contracts::RemoteRef folder,
                                                                     contracts::MimeImport message) {
    using contracts::ProviderError;
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto checked = check(folder); !checked) co_return std::unexpected(checked.error());
    if (message.mime.size() > mail::max_append_bytes)
        co_return std::unexpected(ProviderError::too_large(mail::max_append_bytes));
    const auto fingerprint = contracts::Fingerprint::sha256(message.mime.view());
    if (fingerprint != message.fingerprint)
        co_return std::unexpected(ProviderError::invalid("Import fingerprint does not match MIME bytes"));

    // Held from the search before the APPEND to the search after it; released however this ends.
    auto guard = co_await import_lock_.lock();
    if (!guard) co_return std::unexpected(operation_failed());

    auto present = co_await mail::find_fingerprint(*this, folder.remote_id, message.mime.size(), fingerprint);
    if (!present) co_return std::unexpected(present.error());
    if (*present)
        co_return contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                           .target = std::move(**present)};

    auto session = co_await this->session();
    if (!session) co_return std::unexpected(session.error());
    auto flag_list = mail::append_flag_list(message.meta.flags, message.meta.keywords);
    if (!flag_list) co_return std::unexpected(flag_list.error());
    const auto unknown = [] {
        return ProviderError::invalid("IMAP APPEND status is unknown; retry will check the fingerprint");
    };
    protocol::Command append("APPEND");
    append.string(folder.remote_id)
        .raw(*flag_list)
        .raw("\"" + mail::append_date(message.meta.received_at) + "\"");
    append.literal(message.mime.view());
    auto appended = co_await session->client().run(std::move(append), mail::command_limit);
    if (!appended) {
        // A folder deleted since the search: nothing was stored, and no retry will store it there.
        auto missing =
            co_await mail::refused_for_missing_folder(*session, folder.remote_id, appended.error());
        if (missing && *missing) co_return std::unexpected(ProviderError::not_found());
        co_return std::unexpected(unknown());
    }

    auto found = co_await mail::find_fingerprint(*this, folder.remote_id, message.mime.size(), fingerprint);
    if (!found) co_return std::unexpected(found.error());
    if (!*found)
        co_return std::unexpected(
            ProviderError::invalid("IMAP APPEND succeeded but the message was not found"));
    co_return contracts::ImportOutcome{.kind = contracts::ImportKind::Imported, .target = std::move(**found)};
}

}  // namespace quorvane::imap
