// The folder listing, message export and retry-safe append that the writing operations build on.

#include "quorvane/imap/folder_names.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"
#include "quorvane/imap/selection.hpp"

#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

namespace quorvane::imap {
namespace {

using contracts::FolderRole;
using contracts::ProviderError;

constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Lower case for the role table: ASCII and the Latin-1 capitals its entries can hold.
std::string lower(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        auto c = text::decode_next(text);
        if (!c) break;
        if ((*c >= 'A' && *c <= 'Z') || (*c >= 0xC0 && *c <= 0xDE && *c != 0xD7)) *c += 0x20;
        text::append_utf8(out, *c);
    }
    return out;
}

std::optional<FolderRole> role_of(const protocol::data::List& entry, std::string_view full_path) {
    static const std::pair<std::string_view, FolderRole> attributes[] = {
        {"\\All", FolderRole::All},       {"\\Archive", FolderRole::Archive},
        {"\\Drafts", FolderRole::Drafts}, {"\\Flagged", FolderRole::Flagged},
        {"\\Junk", FolderRole::Junk},     {"\\Sent", FolderRole::Sent},
        {"\\Trash", FolderRole::Trash}};
    for (const auto& flag : entry.flags)
        for (const auto& [name, role] : attributes)
            if (protocol::has_capability({flag}, name)) return role;
    static const std::pair<std::string_view, FolderRole> names[] = {{"inbox", FolderRole::Inbox},
                                                                    {"drafts", FolderRole::Drafts},
                                                                    {"concepten", FolderRole::Drafts},
                                                                    {"entwürfe", FolderRole::Drafts},
                                                                    {"brouillons", FolderRole::Drafts},
                                                                    {"sent", FolderRole::Sent},
                                                                    {"sent mail", FolderRole::Sent},
                                                                    {"sent items", FolderRole::Sent},
                                                                    {"sentmessages", FolderRole::Sent},
                                                                    {"sent messages", FolderRole::Sent},
                                                                    {"gesendet", FolderRole::Sent},
                                                                    {"envoyés", FolderRole::Sent},
                                                                    {"verzonden items", FolderRole::Sent},
                                                                    {"junk", FolderRole::Junk},
                                                                    {"spam", FolderRole::Junk},
                                                                    {"junk e-mail", FolderRole::Junk},
                                                                    {"ongewenste e-mail", FolderRole::Junk},
                                                                    {"trash", FolderRole::Trash},
                                                                    {"deleted items", FolderRole::Trash},
                                                                    {"deleted messages", FolderRole::Trash},
                                                                    {"deletedmessages", FolderRole::Trash},
                                                                    {"verwijderde items", FolderRole::Trash},
                                                                    {"papierkorb", FolderRole::Trash},
                                                                    {"corbeille", FolderRole::Trash},
                                                                    {"archive", FolderRole::Archive},
                                                                    {"archief", FolderRole::Archive}};
    const auto cut = full_path.find_last_of("/.");
    const std::string piece = lower(cut == std::string_view::npos ? full_path : full_path.substr(cut + 1));
    for (const auto& [name, role] : names)
        if (piece == name) return role;
    return std::nullopt;
}

// RFC 3501 date-time: "17-Jul-1996 02:44:25 -0700".
std::optional<text::Instant> parse_internal_date(std::string_view t) {
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, offset = 0;
    char month[4] = {};
    char sign = 0;
    if (std::sscanf(std::string(t).c_str(), "%d-%3c-%d %d:%d:%d %c%d", &day, month, &year, &hour, &minute,
                    &second, &sign, &offset) != 8)
        return std::nullopt;
    const auto m = std::find(months.begin(), months.end(), std::string_view(month, 3));
    if (m == months.end() || (sign != '+' && sign != '-')) return std::nullopt;
    using namespace std::chrono;
    const auto date =
        year_month_day(std::chrono::year(year), std::chrono::month(unsigned(m - months.begin() + 1)),
                       std::chrono::day(unsigned(day)));
    if (!date.ok()) return std::nullopt;
    const auto offset_seconds = ((offset / 100) * 3600 + (offset % 100) * 60) * (sign == '-' ? -1 : 1);
    const auto seconds = sys_days(date).time_since_epoch() / 1s + hour * 3600 + minute * 60 + second;
    return text::Instant::from_unix(seconds - offset_seconds);
}

std::string format_internal_date(text::Instant at) {
    using namespace std::chrono;
    const sys_seconds tp{seconds(at.unix_seconds())};
    const auto days = floor<std::chrono::days>(tp);
    const year_month_day date(days);
    const hh_mm_ss time(tp - days);
    char out[40];
    std::snprintf(out, sizeof out, "\"%02u-%s-%04d %02d:%02d:%02d +0000\"", unsigned(date.day()),
                  std::string(months[unsigned(date.month()) - 1]).c_str(), int(date.year()),
                  int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
    return out;
}

bool valid_keyword(std::string_view keyword) {
    return !keyword.empty() && keyword.size() <= 64 &&
           std::all_of(keyword.begin(), keyword.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '$' || c == '-' || c == '_';
           });
}

constexpr std::size_t max_import_size = 52'428'800;
constexpr std::size_t fingerprint_batch = 100;
constexpr std::size_t max_fingerprint_candidates = 1000;

}  // namespace

contracts::Async<std::vector<contracts::RemoteFolder>> ImapProvider::list_folders() {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(session.error());
    protocol::Command list("LIST");
    list.string("").raw("*");
    auto answer = co_await session->run(std::move(list), mail::command_limit);
    if (!answer) co_return std::unexpected(answer.error());
    std::vector<protocol::data::List> entries;
    std::set<std::string> selectable;
    for (auto& response : answer->untagged) {
        auto* entry = std::get_if<protocol::data::List>(&response);
        if (!entry || entry->lsub) continue;
        if (!protocol::has_capability(entry->flags, "\\Noselect")) selectable.insert(entry->mailbox);
        entries.push_back(std::move(*entry));
    }
    std::vector<contracts::RemoteFolder> folders;
    for (const auto& entry : entries) {
        if (!selectable.contains(entry.mailbox)) continue;
        contracts::RemoteFolder folder{
            .remote = {account_id_, entry.mailbox, std::nullopt}, .counts = {}, .is_subscribed = true};
        std::string_view last = entry.mailbox;
        if (entry.delimiter && !entry.delimiter->empty()) {
            const std::string& d = *entry.delimiter;
            if (const auto at = entry.mailbox.rfind(d); at != std::string::npos)
                last = std::string_view(entry.mailbox).substr(at + d.size());
            std::string_view candidate = entry.mailbox;
            for (auto at = candidate.rfind(d); at != std::string_view::npos; at = candidate.rfind(d)) {
                candidate = candidate.substr(0, at);
                if (selectable.contains(std::string(candidate))) {
                    folder.parent = contracts::RemoteRef{account_id_, std::string(candidate), std::nullopt};
                    break;
                }
            }
        }
        auto full_path = folder_names::decode(entry.mailbox);
        if (!full_path) co_return std::unexpected(full_path.error());
        auto name = folder_names::decode(last);
        if (!name) co_return std::unexpected(name.error());
        folder.full_path = std::move(*full_path);
        folder.name = std::move(*name);
        folder.role = role_of(entry, folder.full_path);
        folders.push_back(std::move(folder));
    }
    co_return folders;
}

contracts::Async<contracts::Bytes> ImapProvider::fetch_mime(contracts::RemoteRef message) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto ok = check(message); !ok) co_return std::unexpected(ok.error());
    auto ref = mail::parse_message_id(message.remote_id);
    if (!ref) co_return std::unexpected(ref.error());
    auto selected = co_await mail::select_folder(self, ref->folder);
    if (!selected) co_return std::unexpected(selected.error());
    if (selected->uidvalidity != ref->uidvalidity) co_return std::unexpected(ProviderError::not_found());
    co_return co_await mail::fetch_body(selected->session, ref->uid);
}

contracts::Async<contracts::MimeExport> ImapProvider::export_mime(contracts::RemoteRef message) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto bytes = co_await fetch_mime(message);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto ref = mail::parse_message_id(message.remote_id);
    if (!ref) co_return std::unexpected(ref.error());
    auto selected = co_await mail::select_folder(self, ref->folder);
    if (!selected) co_return std::unexpected(selected.error());
    if (selected->uidvalidity != ref->uidvalidity) co_return std::unexpected(ProviderError::conflict());
    protocol::Command fetch("UID FETCH");
    fetch.raw(std::to_string(ref->uid)).raw("(UID FLAGS INTERNALDATE)");
    auto answer = co_await selected->session.run(std::move(fetch), mail::command_limit);
    if (!answer) co_return std::unexpected(answer.error());
    for (const auto& response : answer->untagged) {
        const auto* data = std::get_if<protocol::data::Fetch>(&response);
        const auto* uid = data ? data->find("UID") : nullptr;
        if (!uid || uid->value.number != ref->uid) continue;
        auto flags = mail::fetch_flags(*data);
        std::optional<text::Instant> received;
        if (const auto* date = data->find("INTERNALDATE")) received = parse_internal_date(date->value.text);
        co_return contracts::MimeExport{.mime = std::move(*bytes),
                                        .meta = {.received_at = received.value_or(transport_.clock->now()),
                                                 .flags = flags.flags,
                                                 .keywords = std::move(flags.keywords)}};
    }
    co_return std::unexpected(ProviderError::not_found());
}

contracts::Async<std::optional<contracts::RemoteRef>> ImapProvider::find_fingerprint(
    std::string folder, std::uint64_t size, contracts::Fingerprint fingerprint) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto selected = co_await mail::select_folder(self, folder);
    if (!selected) co_return std::unexpected(selected.error());
    auto uids = co_await mail::search_all(selected->session);
    if (!uids) co_return std::unexpected(uids.error());
    std::size_t candidates = 0;
    for (std::size_t at = 0; at < uids->size(); at += fingerprint_batch) {
        const std::vector<std::uint32_t> group(
            uids->begin() + static_cast<std::ptrdiff_t>(at),
            uids->begin() + static_cast<std::ptrdiff_t>(std::min(uids->size(), at + fingerprint_batch)));
        protocol::Command fetch("UID FETCH");
        fetch.raw(mail::uid_list(group)).raw("(UID RFC822.SIZE)");
        auto answer = co_await selected->session.run(std::move(fetch), mail::command_limit);
        if (!answer) co_return std::unexpected(answer.error());
        for (const auto& response : answer->untagged) {
            const auto* data = std::get_if<protocol::data::Fetch>(&response);
            const auto* found_size = data ? data->find("RFC822.SIZE") : nullptr;
            if (!found_size || found_size->value.number != size) continue;
            if (++candidates > max_fingerprint_candidates)
                co_return std::unexpected(
                    ProviderError::invalid("Too many IMAP fingerprint candidates; import was not attempted"));
            const auto* uid = data->find("UID");
            if (!uid || uid->value.number == 0 || uid->value.number > 0xFFFFFFFFu)
                co_return std::unexpected(ProviderError::invalid("IMAP server omitted UID"));
            const auto candidate = static_cast<std::uint32_t>(uid->value.number);
            auto body = co_await mail::fetch_body(selected->session, candidate);
            if (!body) co_return std::unexpected(body.error());
            if (contracts::Fingerprint::sha256(*body) == fingerprint)
                co_return contracts::RemoteRef{
                    account_id_, mail::message_id(folder, selected->uidvalidity, candidate), std::nullopt};
        }
    }
    co_return std::nullopt;
}

contracts::Async<contracts::ImportOutcome> ImapProvider::import_mime(contracts::RemoteRef folder,
                                                                     contracts::MimeImport message) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    if (message.mime.size() > max_import_size)
        co_return std::unexpected(ProviderError::too_large(max_import_size));
    if (!message.fingerprint_matches())
        co_return std::unexpected(ProviderError::invalid("Import fingerprint does not match MIME bytes"));
    auto guard = co_await import_lock_.lock();
    if (!guard) co_return std::unexpected(operation_failed());
    auto before = co_await find_fingerprint(folder.remote_id, message.mime.size(), message.fingerprint);
    if (!before) co_return std::unexpected(before.error());
    if (*before)
        co_return contracts::ImportOutcome{contracts::ImportKind::AlreadyPresent, std::move(**before)};

    auto session = co_await this->session();
    if (!session) co_return std::unexpected(session.error());
    if (!std::all_of(message.meta.keywords.begin(), message.meta.keywords.end(), valid_keyword))
        co_return std::unexpected(ProviderError::invalid("Invalid IMAP keyword"));
    std::string flags = "(";
    const auto add = [&](bool set, std::string_view name) {
        if (!set) return;
        if (flags.size() > 1) flags += ' ';
        flags += name;
    };
    const auto& f = message.meta.flags;
    add(f.seen, "\\Seen");
    add(f.answered, "\\Answered");
    add(f.flagged, "\\Flagged");
    add(f.draft, "\\Draft");
    add(f.forwarded, "$Forwarded");
    add(f.junk, "$Junk");
    for (const auto& keyword : message.meta.keywords)
        add(true, keyword);
    flags += ')';
    protocol::Command append("APPEND");
    append.string(folder.remote_id).raw(flags).raw(format_internal_date(message.meta.received_at));
    append.literal(message.mime.view());
    auto appended = co_await session->client().run(std::move(append), mail::command_limit);
    if (!appended)
        co_return std::unexpected(
            ProviderError::invalid("IMAP APPEND status is unknown; retry will check the fingerprint"));
    auto after = co_await find_fingerprint(folder.remote_id, message.mime.size(), message.fingerprint);
    if (!after) co_return std::unexpected(after.error());
    if (!*after)
        co_return std::unexpected(
            ProviderError::invalid("IMAP APPEND succeeded but the message was not found"));
    co_return contracts::ImportOutcome{contracts::ImportKind::Imported, std::move(**after)};
}

}  // namespace quorvane::imap
