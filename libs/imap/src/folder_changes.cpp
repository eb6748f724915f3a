// Creating, renaming and deleting folders. Names from the caller are display names (UTF-8) and reach
// the server in modified UTF-7. A deletion never sends DELETE: it moves the folder tree into Trash
// through a prepared plan, and only the purge of Trash removes it for good.

#include "quorvane/imap/folder_names.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/provider.hpp"

namespace quorvane::imap {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;

// A slash or backslash would be read as a hierarchy separator by one server or another.
std::expected<void, ProviderError> check_name(std::string_view name) {
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
        folder_actions::has_control(name))
        return std::unexpected(ProviderError::invalid("Invalid folder name"));
    return {};
}

ProviderError contains_delimiter() {
    return ProviderError::invalid("Folder name contains the server hierarchy delimiter");
}

}  // namespace

contracts::Async<contracts::RemoteFolder> ImapProvider::create_folder(std::optional<RemoteRef> parent,
                                                                      std::string name) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto ok = check_name(name); !ok) co_return std::unexpected(ok.error());
    if (parent)
        if (auto ok = check(*parent); !ok) co_return std::unexpected(ok.error());
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(session.error());
    std::string delimiter = "/";
    if (parent) {
        auto listed = co_await mail::list_delimiter(*session, parent->remote_id);
        if (!listed) co_return std::unexpected(listed.error());
        if (*listed) delimiter = std::move(**listed);
    }
    if (name.find(delimiter) != std::string::npos) co_return std::unexpected(contains_delimiter());
    const std::string encoded = folder_names::encode(name);
    const std::string server_name = parent ? parent->remote_id + delimiter + encoded : encoded;
    protocol::Command create("CREATE");
    create.string(server_name);
    auto created = co_await session->run(std::move(create), mail::command_limit);
    if (!created) co_return std::unexpected(created.error());
    auto full_path = folder_names::decode(server_name);
    if (!full_path) co_return std::unexpected(full_path.error());
    co_return contracts::RemoteFolder{.remote = {account_id_, server_name, std::nullopt},
                                      .parent = std::move(parent),
                                      .name = std::move(name),
                                      .full_path = std::move(*full_path),
                                      .role = std::nullopt,
                                      .counts = {},
                                      .is_subscribed = true};
}

contracts::Async<void> ImapProvider::rename_folder(RemoteRef folder, std::string new_name) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    if (auto ok = check_name(new_name); !ok) co_return std::unexpected(ok.error());
    if (folder.remote_rev) {
        auto plan = move_plan(folder);
        if (!plan) co_return std::unexpected(plan.error());
        if (plan->version != 2) co_return std::unexpected(ProviderError::conflict());
        auto prepared = folder_names::decode(folder_actions::leaf(plan->target, plan->delimiter));
        if (!prepared) co_return std::unexpected(prepared.error());
        if (*prepared != new_name) co_return std::unexpected(ProviderError::conflict());
        co_return co_await apply_move_plan(std::move(folder));
    }
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(session.error());
    auto delimiter = co_await mail::list_delimiter(*session, folder.remote_id);
    if (!delimiter) co_return std::unexpected(delimiter.error());
    if (*delimiter && new_name.find(**delimiter) != std::string::npos)
        co_return std::unexpected(contains_delimiter());
    std::string target = folder_names::encode(new_name);
    if (*delimiter) {
        const auto at = folder.remote_id.rfind(**delimiter);
        if (at != std::string::npos) target = folder.remote_id.substr(0, at) + **delimiter + target;
    }
    protocol::Command rename("RENAME");
    rename.string(folder.remote_id).string(target);
    auto renamed = co_await session->run(std::move(rename), mail::command_limit);
    if (!renamed) co_return std::unexpected(renamed.error());
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> ImapProvider::delete_folder(RemoteRef folder) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto plan = move_plan(folder);
    if (!plan) co_return std::unexpected(plan.error());
    if (plan->version != 1) co_return std::unexpected(ProviderError::conflict());
    co_return co_await apply_move_plan(std::move(folder));
}

}  // namespace quorvane::imap
