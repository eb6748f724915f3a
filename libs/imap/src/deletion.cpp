// Deleting messages (into Trash, or for good with UID EXPUNGE of exactly their UIDs) and replacing
// drafts.

#include "quorvane/imap/append.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// The revision of a saved draft's reference: the size and SHA-256 of its bytes, "<size>:<hex>". A later
// save finds exactly these bytes again when Drafts was rebuilt under the draft (another UIDVALIDITY).
std::string draft_revision(std::string_view mime) {
    return std::to_string(mime.size()) + ":" + contracts::Fingerprint::sha256(mime).hex();
}

struct RecordedBytes {
    std::uint64_t size = 0;
    contracts::Fingerprint fingerprint;
};

// Reads what draft_revision wrote; anything else (a revision of an earlier build) is none.
std::optional<RecordedBytes> recorded_bytes(const std::optional<std::string>& revision) {
    if (!revision) return std::nullopt;
    const std::string_view text = *revision;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.size() - colon - 1 != 64) return std::nullopt;
    RecordedBytes recorded;
    const auto read = [](std::string_view digits, auto& value, int base) {
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
        return error == std::errc{} && end == digits.data() + digits.size();
    };
    if (!read(text.substr(0, colon), recorded.size, 10)) return std::nullopt;
    for (std::size_t at = 0; at < recorded.fingerprint.bytes.size(); ++at) {
        // Lower case only, as hex() writes it: from_chars also takes upper case.
        const std::string_view pair = text.substr(colon + 1 + 2 * at, 2);
        if (std::ranges::any_of(pair, [](char c) { return c >= 'A' && c <= 'F'; }) ||
            !read(pair, recorded.fingerprint.bytes[at], 16))
            return std::nullopt;
    }
    return recorded;
}

// Makes the folder `name` (its server name) again. A refusal leaves it missing (NotFound); a broken
// connection, a BYE or a time-out tells nothing and fails as the operation.
asio::awaitable<std::expected<void, ProviderError>> create_again(ImapProvider& provider, std::string name) {
    auto session = co_await provider.session();
    if (!session) co_return std::unexpected(session.error());
    protocol::Command create("CREATE");
    create.string(std::move(name));
    auto created = co_await session->client().run(std::move(create), mail::command_limit);
    // [ALREADYEXISTS]: another client made it meanwhile.
    if (created || mail::refused_with_code(created.error(), "ALREADYEXISTS"))
        co_return std::expected<void, ProviderError>{};
    const auto failure = created.error().failure;
    if (failure == protocol::Failure::no || failure == protocol::Failure::bad)
        co_return std::unexpected(ProviderError::not_found());
    co_return std::unexpected(operation_failed());
}

}  // namespace

contracts::Async<RemoteRef> ImapProvider::save_draft(RemoteRef drafts, contracts::SharedBytes mime,
                                                     std::optional<RemoteRef> replaces) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    const auto revision = draft_revision(mime.view());
    const auto folder = drafts.remote_id;
    contracts::MessageMeta meta{.received_at = reach_.clock->now(), .flags = {.draft = true}, .keywords = {}};
    auto request = contracts::MimeImport::of(std::move(meta), std::move(mime));
    auto stored = co_await import_mime(drafts, request);
    // Drafts deleted on the server: made again once, as a refusal with [TRYCREATE] invites, and the
    // draft stored there. Without it every later save and send would fail the same way.
    bool made_again = false;
    if (!stored && stored.error().is<ProviderError::NotFound>()) {
        auto created = co_await create_again(*this, drafts.remote_id);
        if (!created) co_return std::unexpected(created.error());
        made_again = true;
        stored = co_await import_mime(std::move(drafts), std::move(request));
    }
    if (!stored) co_return std::unexpected(stored.error());
    auto target = std::move(stored->target);
    // An identical draft already stored is the one to keep, not the one to delete. A replaced draft
    // that is gone, with the Drafts folder made again here or otherwise, leaves nothing to replace.
    if (replaces && !made_again && replaces->remote_id != target.remote_id) {
        const auto recorded = recorded_bytes(replaces->remote_rev);
        std::vector<RemoteRef> old{std::move(*replaces)};
        auto deleted = co_await delete_messages(std::move(old), true);
        if (!deleted && deleted.error().is<ProviderError::Conflict>()) {
            // Drafts was made anew since the replaced revision was saved: that revision is the message
            // with exactly its bytes in Drafts as it now stands, if any. Without such a message, or
            // without a record of its bytes, the new revision is stored and the old one may remain:
            // Conflict, for the caller to say so.
            if (!recorded) co_return std::unexpected(ProviderError::conflict());
            auto found =
                co_await mail::find_fingerprint(*this, folder, recorded->size, recorded->fingerprint);
            if (!found) co_return std::unexpected(found.error());
            if (!*found) co_return std::unexpected(ProviderError::conflict());
            if ((*found)->remote_id != target.remote_id) {
                std::vector<RemoteRef> again{std::move(**found)};
                deleted = co_await delete_messages(std::move(again), true);
            } else {
                deleted = {};
            }
        }
        if (!deleted && !deleted.error().is<ProviderError::NotFound>())
            co_return std::unexpected(deleted.error());
    }
    target.remote_rev = revision;
    co_return target;
}

}  // namespace quorvane::imap
