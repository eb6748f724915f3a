// Preparing, carrying out and verifying folder move plans, and relocating the references of what
// a completed move took along. Each step opens its own sessions; consistency between the steps rests
// on the plan's witnesses alone, checked before the RENAME and verified after it.

#include "quorvane/imap/folder_names.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace quorvane::imap {
namespace {

using contracts::ProviderError;
using contracts::RemoteFolder;
using contracts::RemoteRef;
using folder_actions::MovePlan;

// 128 random bits as 32 lower-case hexadecimal digits.
std::string random_suffix() {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> draw;
    return fmt::format("{:016x}{:016x}", draw(device), draw(device));
}

const RemoteFolder* find_listed(const std::vector<RemoteFolder>& listing, std::string_view name) {
    const auto it = std::find_if(listing.begin(), listing.end(),
                                 [&](const RemoteFolder& f) { return f.remote.remote_id == name; });
    return it == listing.end() ? nullptr : &*it;
}

const RemoteFolder* first_trash(const std::vector<RemoteFolder>& listing) {
    const auto it = std::find_if(listing.begin(), listing.end(), [](const RemoteFolder& f) {
        return f.role == contracts::FolderRole::Trash;
    });
    return it == listing.end() ? nullptr : &*it;
}

}  // namespace

std::expected<MovePlan, ProviderError> ImapProvider::move_plan(const RemoteRef& folder) const {
    if (auto ok = check(folder); !ok) return std::unexpected(ok.error());
    if (!folder.remote_rev) return std::unexpected(ProviderError::conflict());
    auto plan = folder_actions::read_plan(*folder.remote_rev);
    if (!plan) return std::unexpected(plan.error());
    if (auto ok = folder_actions::check_plan(*plan, folder.remote_id); !ok)
        return std::unexpected(ok.error());
    return plan;
}

contracts::Async<std::string> ImapProvider::hierarchy_delimiter(std::string folder) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(session.error());
    auto delimiter = co_await mail::list_delimiter(*session, folder);
    if (!delimiter) co_return std::unexpected(delimiter.error());
    if (!*delimiter)
        co_return std::unexpected(
            ProviderError::unsupported("This IMAP server does not support folder hierarchy"));
    co_return std::move(**delimiter);
}

contracts::Async<RemoteRef> ImapProvider::prepare_folder_move(RemoteRef folder) {
    co_return co_await prepare_move(std::move(folder), std::nullopt);
}

contracts::Async<RemoteRef> ImapProvider::prepare_folder_rename(RemoteRef folder, std::string new_name) {
    co_return co_await prepare_move(std::move(folder), std::move(new_name));
}

contracts::Async<RemoteRef> ImapProvider::prepare_move(RemoteRef folder,
                                                       std::optional<std::string> new_name) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    auto listing = co_await message_folders();
    if (!listing) co_return std::unexpected(listing.error());
    const RemoteFolder* listed = find_listed(*listing, folder.remote_id);
    if (!listed) co_return std::unexpected(ProviderError::not_found());
    if (listed->role) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
    auto delimiter = co_await hierarchy_delimiter(folder.remote_id);
    if (!delimiter) co_return std::unexpected(delimiter.error());
    const std::string_view leaf = folder_actions::leaf(folder.remote_id, *delimiter);

    MovePlan plan{.source = folder.remote_id, .delimiter = *delimiter};
    if (new_name) {
        if (new_name->empty() || new_name->find(*delimiter) != std::string::npos ||
            folder_actions::has_control(*new_name))
            co_return std::unexpected(ProviderError::conflict());
        plan.version = 2;
        plan.target = folder.remote_id.substr(0, folder.remote_id.size() - leaf.size()) +
                      folder_names::encode(*new_name);
    } else {
        const RemoteFolder* trash = first_trash(*listing);
        if (!trash)
            co_return std::unexpected(ProviderError::unsupported("Synchronize the IMAP Trash folder first"));
        if (folder_actions::beneath(folder.remote_id, trash->remote.remote_id, *delimiter))
            co_return std::unexpected(ProviderError::conflict());
        plan.version = 1;
        plan.trash = trash->remote.remote_id;
        plan.target = plan.trash + *delimiter + std::string(leaf) +
                      std::string(folder_actions::trash_marker) + random_suffix();
    }
    if (folder_actions::contains_path(*listing, plan.target))
        co_return std::unexpected(ProviderError::conflict());

    for (const auto& f : *listing) {
        const std::string& name = f.remote.remote_id;
        if (name != folder.remote_id && !folder_actions::beneath(name, folder.remote_id, *delimiter))
            continue;
        if (f.role) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
        auto selected = co_await mail::select_folder(*self, name, mail::Access::read_write);
        if (!selected) co_return std::unexpected(selected.error());
        plan.witnesses.push_back(
            {name, plan.target + name.substr(folder.remote_id.size()), selected->uidvalidity});
    }
    co_return RemoteRef{folder.account_id, folder.remote_id, folder_actions::write_plan(plan)};
}

contracts::Async<void> ImapProvider::apply_move_plan(RemoteRef folder) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto plan = move_plan(folder);
    if (!plan) co_return std::unexpected(plan.error());
    auto listing = co_await message_folders();
    if (!listing) co_return std::unexpected(listing.error());
    // With the source gone the RENAME happened already (its answer may have been lost): verify only.
    if (!listing->empty() && folder_actions::contains_path(*listing, plan->source)) {
        for (const auto& f : *listing)
            if (f.remote.remote_id == plan->target ||
                folder_actions::beneath(f.remote.remote_id, plan->target, plan->delimiter))
                co_return std::unexpected(ProviderError::conflict());
        if (plan->version == 1 && !folder_actions::is_trash_path(*listing, plan->trash))
            co_return std::unexpected(ProviderError::conflict());
        const auto tree = folder_actions::subtree(*listing, plan->source, plan->delimiter);
        if (tree.size() != plan->witnesses.size() || folder_actions::has_unlisted_folder(tree, *plan))
            co_return std::unexpected(ProviderError::conflict());
        for (const auto& witness : plan->witnesses) {
            auto selected = co_await mail::select_folder(*self, witness.source, mail::Access::read_write);
            if (!selected) co_return std::unexpected(selected.error());
            if (selected->uidvalidity != witness.uidvalidity)
                co_return std::unexpected(ProviderError::conflict());
        }
        auto session = co_await this->session();
        if (!session) co_return std::unexpected(session.error());
        protocol::Command rename("RENAME");
        rename.string(plan->source).string(plan->target);
        auto renamed = co_await session->run(std::move(rename), mail::command_limit);
        if (!renamed) co_return std::unexpected(renamed.error());
    }
    co_return co_await verify_move(std::move(*plan));
}

contracts::Async<void> ImapProvider::verify_move(MovePlan plan) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto listing = co_await message_folders();
    if (!listing) co_return std::unexpected(listing.error());
    for (const auto& f : *listing)
        if (f.remote.remote_id == plan.source ||
            folder_actions::beneath(f.remote.remote_id, plan.source, plan.delimiter))
            co_return std::unexpected(ProviderError::conflict());
    if (plan.version == 1 && !folder_actions::is_trash_path(*listing, plan.trash))
        co_return std::unexpected(ProviderError::conflict());
    for (const auto& witness : plan.witnesses) {
        const RemoteFolder* moved = find_listed(*listing, witness.target);
        if (!moved) co_return std::unexpected(ProviderError::conflict());
        if (moved->role)
            co_return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
        auto selected = co_await mail::select_folder(*self, witness.target, mail::Access::read_write);
        if (!selected) co_return std::unexpected(selected.error());
        if (selected->uidvalidity != witness.uidvalidity)
            co_return std::unexpected(ProviderError::conflict());
    }
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<std::optional<contracts::FolderRelocationReceipt>> ImapProvider::relocate_folder_references(
    RemoteRef folder, std::vector<RemoteRef> folders, std::vector<RemoteRef> messages) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto plan = move_plan(folder);
    if (!plan) co_return std::unexpected(plan.error());
    // Nothing is relocated before the move is complete on the server.
    auto complete = co_await verify_move(*plan);
    if (!complete) co_return std::unexpected(complete.error());
    const auto witness_of = [&](std::string_view source) -> const folder_actions::Witness* {
        const auto it = std::find_if(plan->witnesses.begin(), plan->witnesses.end(),
                                     [&](const folder_actions::Witness& w) { return w.source == source; });
        return it == plan->witnesses.end() ? nullptr : &*it;
    };
    contracts::FolderRelocationReceipt receipt;
    for (auto& reference : folders) {
        if (auto ok = check(reference); !ok) co_return std::unexpected(ok.error());
        const auto* witness = witness_of(reference.remote_id);
        if (!witness) co_return std::unexpected(ProviderError::conflict());
        RemoteRef moved{account_id_, witness->target, std::nullopt};
        receipt.folders.emplace_back(std::move(reference), std::move(moved));
    }
    for (auto& reference : messages) {
        if (auto ok = check(reference); !ok) co_return std::unexpected(ok.error());
        auto parsed = mail::parse_message_id(reference.remote_id);
        if (!parsed) co_return std::unexpected(parsed.error());
        const auto* witness = witness_of(parsed->folder);
        if (!witness || witness->uidvalidity != parsed->uidvalidity)
            co_return std::unexpected(ProviderError::conflict());
        RemoteRef moved{account_id_, mail::message_id(witness->target, parsed->uidvalidity, parsed->uid),
                        std::nullopt};
        receipt.messages.emplace_back(std::move(reference), std::move(moved));
    }
    co_return receipt;
}

}  // namespace quorvane::imap
