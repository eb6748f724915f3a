// Deleting messages (into Trash, or for good with UID EXPUNGE of exactly their UIDs) and replacing
// drafts.

#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

namespace quorvane::imap {

using contracts::ProviderError;
using contracts::RemoteRef;

contracts::Async<void> ImapProvider::delete_messages(std::vector<RemoteRef> messages, bool permanently) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (!permanently) {
        auto listing = co_await list_folders();
        if (!listing) co_return std::unexpected(listing.error());
        const auto trash = std::find_if(
            listing->begin(), listing->end(),
            [](const contracts::RemoteFolder& f) { return f.role == contracts::FolderRole::Trash; });
        if (trash == listing->end())
            co_return std::unexpected(ProviderError::invalid("This IMAP account has no Trash folder"));
        auto moved = co_await move_messages(std::move(messages), trash->remote);
        if (!moved) co_return std::unexpected(moved.error());
        co_return std::expected<void, ProviderError>{};
    }
    // One session per message, also within one folder: a failure leaves earlier ones deleted and
    // names the message it stopped at. A message whose folder is gone is gone with it (NotFound), while
    // a folder made anew under the same name (another UIDVALIDITY) may hold another message under
    // the same UID (Conflict).
    for (const auto& message : messages) {
        if (auto ok = check(message); !ok) co_return std::unexpected(ok.error());
        auto ref = mail::parse_message_id(message.remote_id);
        if (!ref) co_return std::unexpected(ref.error());
        auto selected = co_await mail::select_folder(*self, ref->folder, mail::Access::read_write);
        if (!selected) co_return std::unexpected(selected.error());
        if (selected->uidvalidity != ref->uidvalidity) co_return std::unexpected(ProviderError::conflict());
        const std::string uid = std::to_string(ref->uid);
        auto stored = co_await mail::store(selected->session, uid, "+FLAGS.SILENT (\\Deleted)");
        if (!stored) co_return std::unexpected(stored.error());
        auto expunged = co_await mail::expunge(selected->session, uid);
        if (!expunged) co_return std::unexpected(expunged.error());
    }
    co_return std::expected<void, ProviderError>{};
}

namespace {

// Whether a refused CREATE says that the folder is there after all (another client made it meanwhile).
bool already_exists(const protocol::RunError& error) {
    if (error.failure != protocol::Failure::no || !error.code) return false;
    const auto* other = std::get_if<protocol::code::Other>(&*error.code);
    return other && other->name == "ALREADYEXISTS";
}

// Makes the folder `name` (its server name) again. A refusal leaves it missing (NotFound); a broken
// connection, a BYE or a time-out tells nothing and fails as the operation.
asio::awaitable<std::expected<void, ProviderError>> create_again(ImapProvider& provider, std::string name) {
    auto session = co_await provider.session();
    if (!session) co_return std::unexpected(session.error());
    protocol::Command create("CREATE");
    create.string(std::move(name));
    auto created = co_await session->client().run(std::move(create), mail::command_limit);
    if (created || already_exists(created.error())) co_return std::expected<void, ProviderError>{};
    const auto failure = created.error().failure;
    if (failure == protocol::Failure::no || failure == protocol::Failure::bad)
        co_return std::unexpected(ProviderError::not_found());
    co_return std::unexpected(operation_failed());
}

}  // namespace

contracts::Async<RemoteRef> ImapProvider::save_draft(RemoteRef drafts, contracts::SharedBytes mime,
                                                     std::optional<RemoteRef> replaces) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    contracts::MessageMeta meta{.received_at = reach_.clock->now(), .flags = {.draft = true}, .keywords = {}};
    auto request = contracts::MimeImport::of(std::move(meta), std::move(mime));
    auto stored = co_await import_mime(drafts, request);
    // Drafts deleted on the server: made again once, as a refusal with [TRYCREATE] invites, and the
    // draft stored there. Without it every later save and send would fail the same way.
    if (!stored && stored.error().is<ProviderError::NotFound>()) {
        auto created = co_await create_again(*this, drafts.remote_id);
        if (!created) co_return std::unexpected(created.error());
        stored = co_await import_mime(std::move(drafts), std::move(request));
    }
    if (!stored) co_return std::unexpected(stored.error());
    // An identical draft already stored is the one to keep, not the one to delete. A replaced draft
    // that is gone, or whose folder was made anew since, leaves nothing to replace.
    if (replaces && *replaces != stored->target) {
        std::vector<RemoteRef> old{std::move(*replaces)};
        auto deleted = co_await delete_messages(std::move(old), true);
        if (!deleted && !deleted.error().is<ProviderError::NotFound>() &&
            !deleted.error().is<ProviderError::Conflict>())
            co_return std::unexpected(deleted.error());
    }
    co_return std::move(stored->target);
}

}  // namespace quorvane::imap
