// Deleting messages (into Trash, or for good with UID EXPUNGE of exactly their UIDs) and replacing
// drafts.

#include "quorvane/imap/append.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"
#include "quorvane/imap/response.hpp"
#include "quorvane/imap/session.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::imap {

using contracts::ProviderError;
using contracts::RemoteRef;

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

// Marks `uid` of the open folder \Deleted and expunges exactly that UID.
asio::awaitable<std::expected<void, ProviderError>> delete_uid(ImapSession& session, std::uint32_t uid) {
    const std::string text = std::to_string(uid);
    auto stored = co_await mail::store(session, text, "+FLAGS.SILENT (\\Deleted)");
    if (!stored) co_return std::unexpected(stored.error());
    co_return co_await mail::expunge(session, text);
}

// Whether `body` is exactly the recorded bytes.
bool same_bytes(std::string_view body, const RecordedBytes& recorded) {
    return body.size() == recorded.size && contracts::Fingerprint::sha256(body) == recorded.fingerprint;
}

// How many listed folders a draft's copy is looked for in, and how many of those that carry its
// folder's UIDVALIDITY are opened, when that folder is gone from its name: a STATUS each, and a
// body fetch for the few that match. Beyond, the copy's fate is not decided.
constexpr std::size_t max_status_candidates = 200;
constexpr std::size_t max_uidvalidity_holders = 8;

// What the folders listed now say of a draft's copy whose folder left its name.
enum class Relocated {
    deleted,    // found, with the recorded bytes where they were recorded, and deleted there
    absent,     // no folder with its UIDVALIDITY holds it (every listed one was asked)
    undecided,  // a folder may still hold it
};

// A renamed folder keeps its UIDVALIDITY: the listed folders, but for the one under the recorded name,
// with the copy's UIDVALIDITY are where the copy may be now, under its UID. One with exactly the recorded
// bytes there is the copy. Without a record of the bytes, a message under that UID may be another folder's
// that shares the UIDVALIDITY (some servers give every folder the same), so it is left alone.
asio::awaitable<std::expected<Relocated, ProviderError>> delete_relocated(
    ImapProvider& provider, const std::vector<contracts::RemoteFolder>& listing, mail::MessageRef ref,
    std::optional<RecordedBytes> recorded) {
    std::vector<const contracts::RemoteFolder*> candidates;
    for (const auto& folder : listing)
        if (folder.remote.remote_id != ref.folder) candidates.push_back(&folder);
    // The folder that now holds the Drafts role is the likeliest.
    std::ranges::stable_partition(candidates, [](const contracts::RemoteFolder* folder) {
        return folder->role == contracts::FolderRole::Drafts;
    });
    bool complete = candidates.size() <= max_status_candidates;
    if (!complete) candidates.resize(max_status_candidates);
    std::vector<std::string> holders;
    if (!candidates.empty()) {
        auto session = co_await provider.session();
        if (!session) co_return std::unexpected(session.error());
        for (const auto* folder : candidates) {
            protocol::Command status("STATUS");
            status.string(folder->remote.remote_id).raw("(UIDVALIDITY)");
            auto answered = co_await session->client().run(std::move(status), mail::command_limit);
            if (!answered) {
                // A folder deleted since the listing, or one the server will not tell about.
                if (answered.error().failure != protocol::Failure::no)
                    co_return std::unexpected(operation_failed());
                complete = false;
                continue;
            }
            for (const auto& response : answered->untagged) {
                const auto* reported = std::get_if<protocol::data::MailboxStatus>(&response);
                if (!reported) continue;
                for (const auto& [item, value] : reported->items)
                    if (item == "UIDVALIDITY" && value == ref.uidvalidity)
                        holders.push_back(folder->remote.remote_id);
            }
        }
    }
    if (holders.size() > max_uidvalidity_holders) {
        holders.resize(max_uidvalidity_holders);
        complete = false;
    }
    for (auto& holder : holders) {
        auto selected = co_await mail::select_folder(provider, holder, mail::Access::read_write);
        if (!selected) {
            if (!selected.error().is<ProviderError::NotFound>()) co_return std::unexpected(selected.error());
            complete = false;
            continue;
        }
        // Changed since its STATUS: it says nothing of the copy.
        if (selected->uidvalidity != ref.uidvalidity) {
            complete = false;
            continue;
        }
        auto body = co_await mail::fetch_body(selected->session, ref.uid);
        if (!body && body.error().is<ProviderError::NotFound>()) continue;
        if (!body) co_return std::unexpected(body.error());
        if (!recorded) {
            complete = false;
        } else if (same_bytes(*body, *recorded)) {
            auto deleted = co_await delete_uid(selected->session, ref.uid);
            if (!deleted) co_return std::unexpected(deleted.error());
            co_return Relocated::deleted;
        }
    }
    co_return complete ? Relocated::absent : Relocated::undecided;
}

// Deletes for good the server copy of a draft named by `ref` (with its bytes as its upload recorded
// them, where they were), and counts it deleted only where the server shows it gone. Its folder, under
// the recorded name with the recorded UIDVALIDITY, loses the UID. A folder that left that name may have
// been renamed with its messages; one made anew under it may have been filled again by another client.
// The copy is then looked for where the listed folders say its folder went, and by its bytes in Drafts
// as it now stands (the folder under the recorded name where there is one, else the folder with the
// Drafts role), and deleted where found. `name_made_again` says that the folder under the recorded name
// was just made again here and is not the recorded one; `keep` is a copy just stored, which the search
// by bytes never deletes (found there, it is the copy looked for); `drafts_folder`, where given, is Drafts as
// it now stands. Answers success when deleted, NotFound when the server shows that the copy is gone (its
// folder is nowhere any more), Conflict when it may remain.
asio::awaitable<std::expected<void, ProviderError>> delete_draft_copy(
    ImapProvider& provider, mail::MessageRef ref, std::optional<RecordedBytes> recorded,
    std::optional<std::string> keep, std::optional<std::string> drafts_folder, bool name_made_again) {
    bool name_gone = name_made_again;
    if (!name_made_again) {
        auto selected = co_await mail::select_folder(provider, ref.folder, mail::Access::read_write);
        if (selected && selected->uidvalidity == ref.uidvalidity)
            co_return co_await delete_uid(selected->session, ref.uid);
        if (!selected && !selected.error().is<ProviderError::NotFound>())
            co_return std::unexpected(selected.error());
        name_gone = !selected;
    }
    auto listing = co_await provider.message_folders();
    if (!listing) co_return std::unexpected(listing.error());
    auto relocated = co_await delete_relocated(provider, *listing, ref, recorded);
    if (!relocated) co_return std::unexpected(relocated.error());
    if (*relocated == Relocated::deleted) co_return std::expected<void, ProviderError>{};

    std::optional<std::string> drafts_now = std::move(drafts_folder);
    if (!drafts_now && (!name_gone || name_made_again)) {
        drafts_now = ref.folder;
    } else if (!drafts_now) {
        const auto drafts = std::ranges::find_if(*listing, [](const contracts::RemoteFolder& folder) {
            return folder.role == contracts::FolderRole::Drafts;
        });
        if (drafts != listing->end()) drafts_now = drafts->remote.remote_id;
    }
    if (recorded && drafts_now) {
        auto found =
            co_await mail::find_fingerprint(provider, *drafts_now, recorded->size, recorded->fingerprint);
        if (!found && !found.error().is<ProviderError::NotFound>()) co_return std::unexpected(found.error());
        // The copy just stored is the replaced one itself (moved into Drafts as it now stands): nothing
        // else to delete.
        if (found && *found && (*found)->remote_id == keep) co_return std::expected<void, ProviderError>{};
        if (found && *found) {
            auto in_drafts = mail::parse_message_id((*found)->remote_id);
            if (!in_drafts) co_return std::unexpected(in_drafts.error());
            auto selected =
                co_await mail::select_folder(provider, in_drafts->folder, mail::Access::read_write);
            if (!selected) co_return std::unexpected(selected.error());
            // Made anew once more since the search: the UID names nothing certain.
            if (selected->uidvalidity != in_drafts->uidvalidity)
                co_return std::unexpected(ProviderError::conflict());
            co_return co_await delete_uid(selected->session, in_drafts->uid);
        }
    }
    // A folder made anew under the name may hold the copy under other bytes (a rebuild by another
    // client); only one that left its name and is listed nowhere took the copy with it.
    if (name_gone && *relocated == Relocated::absent) co_return std::unexpected(ProviderError::not_found());
    co_return std::unexpected(ProviderError::conflict());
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
    // the same UID (Conflict). A draft's copy, whose reference records its bytes, is followed where its
    // folder went instead (delete_draft_copy).
    for (const auto& message : messages) {
        if (auto ok = check(message); !ok) co_return std::unexpected(ok.error());
        auto ref = mail::parse_message_id(message.remote_id);
        if (!ref) co_return std::unexpected(ref.error());
        if (auto recorded = recorded_bytes(message.remote_rev)) {
            auto deleted =
                co_await delete_draft_copy(*this, *ref, recorded, std::nullopt, std::nullopt, false);
            if (!deleted) co_return std::unexpected(deleted.error());
            continue;
        }
        auto selected = co_await mail::select_folder(*self, ref->folder, mail::Access::read_write);
        if (!selected) co_return std::unexpected(selected.error());
        if (selected->uidvalidity != ref->uidvalidity) co_return std::unexpected(ProviderError::conflict());
        auto deleted = co_await delete_uid(selected->session, ref->uid);
        if (!deleted) co_return std::unexpected(deleted.error());
    }
    co_return std::expected<void, ProviderError>{};
}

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
    // that the server shows gone leaves nothing to replace; one that may remain answers Conflict, the
    // new revision being stored, for the caller to say so. Drafts made again here is not the folder
    // that held the replaced draft, whatever UIDVALIDITY the server gave it.
    if (replaces && replaces->remote_id != target.remote_id) {
        if (auto ok = check(*replaces); !ok) co_return std::unexpected(ok.error());
        auto ref = mail::parse_message_id(replaces->remote_id);
        if (!ref) co_return std::unexpected(ref.error());
        const bool name_made_again = made_again && ref->folder == folder;
        auto deleted = co_await delete_draft_copy(*this, *ref, recorded_bytes(replaces->remote_rev),
                                                  target.remote_id, folder, name_made_again);
        if (!deleted && !deleted.error().is<ProviderError::NotFound>())
            co_return std::unexpected(deleted.error());
    }
    target.remote_rev = revision;
    co_return target;
}

}  // namespace quorvane::imap
