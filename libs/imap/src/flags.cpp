// Flags and keywords of existing messages, and copies and moves within the account. Every message is
// handled on a session of its own and checked against its folder's UIDVALIDITY. Copies never use
// the server's COPY or MOVE: each message is exported with its flags, keywords and received time and
// appended through the retry-safe import, so a copy repeated after a failure finds what arrived.

#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <algorithm>
#include <array>

namespace quorvane::imap {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// Selects the message's folder read-write and checks that the reference still fits it.
asio::awaitable<std::expected<std::pair<mail::SelectedFolder, std::uint32_t>, ProviderError>> prepare_message(
    std::shared_ptr<ImapProvider> provider, RemoteRef message) {
    if (auto ok = provider->check(message); !ok) co_return std::unexpected(ok.error());
    auto ref = mail::parse_message_id(message.remote_id);
    if (!ref) co_return std::unexpected(ref.error());
    auto selected = co_await mail::select_folder(*provider, ref->folder, mail::Access::read_write);
    if (!selected) co_return std::unexpected(selected.error());
    if (selected->uidvalidity != ref->uidvalidity) co_return std::unexpected(ProviderError::conflict());
    co_return std::pair{std::move(*selected), ref->uid};
}

}  // namespace

contracts::Async<std::unique_ptr<contracts::PushStream>> ImapProvider::subscribe_push(
    std::vector<RemoteRef>) {
    co_return std::unexpected(ProviderError::unsupported("IMAP push is not available"));
}

contracts::Async<void> ImapProvider::set_flags(std::vector<RemoteRef> messages,
                                               contracts::FlagsPatch change) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    // The order in which the commands go out.
    const std::array<std::pair<const std::optional<bool>*, std::string_view>, 7> names = {{
        {&change.seen, "\\Seen"},
        {&change.flagged, "\\Flagged"},
        {&change.answered, "\\Answered"},
        {&change.draft, "\\Draft"},
        {&change.deleted, "\\Deleted"},
        {&change.forwarded, "$Forwarded"},
        {&change.junk, "$Junk"},
    }};
    for (auto& message : messages) {
        auto prepared = co_await prepare_message(self, std::move(message));
        if (!prepared) co_return std::unexpected(prepared.error());
        auto& [selected, uid] = *prepared;
        for (const auto& [value, name] : names) {
            if (!*value) continue;
            std::string flag_change =
                std::string(**value ? "+" : "-") + "FLAGS.SILENT (" + std::string(name) + ")";
            auto stored = co_await mail::store(selected.session, std::to_string(uid), std::move(flag_change));
            if (!stored) co_return std::unexpected(stored.error());
        }
    }
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> ImapProvider::set_keywords(std::vector<RemoteRef> messages,
                                                  std::vector<std::string> add,
                                                  std::vector<std::string> remove) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    const auto allowed = [](const std::string& keyword) { return mail::keyword_allowed(keyword); };
    if (!std::all_of(add.begin(), add.end(), allowed) || !std::all_of(remove.begin(), remove.end(), allowed))
        co_return std::unexpected(ProviderError::invalid("Invalid IMAP keyword"));
    for (auto& message : messages) {
        auto prepared = co_await prepare_message(self, std::move(message));
        if (!prepared) co_return std::unexpected(prepared.error());
        auto& [selected, uid] = *prepared;
        // Added first, then removed: a keyword in both lists ends up removed.
        const std::array<std::pair<std::string_view, const std::vector<std::string>*>, 2> changes = {
            {{"+", &add}, {"-", &remove}}};
        for (const auto& [sign, words] : changes) {
            if (words->empty()) continue;
            std::string keyword_change = std::string(sign) + "FLAGS.SILENT (" + joined(*words) + ")";
            auto stored =
                co_await mail::store(selected.session, std::to_string(uid), std::move(keyword_change));
            if (!stored) co_return std::unexpected(stored.error());
        }
    }
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<std::vector<RemoteRef>> ImapProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                     RemoteRef target) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto ok = check(target); !ok) co_return std::unexpected(ok.error());
    std::vector<RemoteRef> copies;
    for (auto& message : messages) {
        auto exported = co_await export_mime(std::move(message));
        if (!exported) co_return std::unexpected(exported.error());
        auto request = contracts::MimeImport::of(std::move(exported->meta),
                                                 contracts::SharedBytes(std::move(exported->mime)));
        auto imported = co_await import_mime(target, std::move(request));
        if (!imported) co_return std::unexpected(imported.error());
        copies.push_back(std::move(imported->target));
    }
    co_return copies;
}

contracts::Async<std::vector<RemoteRef>> ImapProvider::move_messages(std::vector<RemoteRef> messages,
                                                                     RemoteRef target) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto ok = check(target); !ok) co_return std::unexpected(ok.error());
    std::size_t in_target = 0;
    for (const auto& message : messages) {
        if (auto ok = check(message); !ok) co_return std::unexpected(ok.error());
        auto ref = mail::parse_message_id(message.remote_id);
        if (!ref) co_return std::unexpected(ref.error());
        if (ref->folder == target.remote_id) ++in_target;
    }
    if (in_target == messages.size()) co_return messages;  // nothing to move, also for an empty list
    if (in_target > 0)
        co_return std::unexpected(
            ProviderError::invalid("Cannot mix messages already in the target folder with other folders"));
    auto copies = co_await copy_messages(messages, std::move(target));
    if (!copies) co_return std::unexpected(copies.error());
    for (auto& message : messages) {
        std::vector<RemoteRef> one{std::move(message)};
        auto deleted = co_await delete_messages(std::move(one), true);
        if (!deleted) co_return std::unexpected(deleted.error());
    }
    co_return std::move(*copies);
}

}  // namespace quorvane::imap
