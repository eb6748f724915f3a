// The mail folder tree of an Exchange mailbox and the folder writes of the mail interface. Exchange
// lists every folder below the message root, calendars and contacts included; only folders of the
// mail class are mail folders, but a mail folder below a calendar folder keeps that folder as its
// parent and in its path, as the server presents it.

#include <quorvane/ews/folders.hpp>

#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace quorvane::ews {

namespace provider {

using contracts::AuthKind;
using contracts::FolderRole;
using contracts::RemoteFolder;

namespace {

bool blank_name(std::string_view name) {
    return name.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// TotalCount and UnreadCount within 32 bits; anything else counts 0.
std::uint32_t folder_count(const xml::Node& folder, std::string_view name) {
    const xml::Node* node = folder.child(name);
    if (node == nullptr) return 0;
    return static_cast<std::uint32_t>(
        xml::unsigned_decimal(node->text, std::numeric_limits<std::uint32_t>::max()).value_or(0));
}

std::optional<FolderRole> role_of(const Session& session, std::string_view id) {
    for (const auto& [name, folder_id] : session.folders) {
        if (folder_id != id) continue;
        if (name == "inbox") return FolderRole::Inbox;
        if (name == "drafts") return FolderRole::Drafts;
        if (name == "sentitems") return FolderRole::Sent;
        if (name == "junkemail") return FolderRole::Junk;
        if (name == "deleteditems") return FolderRole::Trash;
        if (name == "outbox") return FolderRole::Outbox;
        return std::nullopt;
    }
    return std::nullopt;
}

struct Listed {
    std::string name;
    std::optional<std::string> parent;  // absent without ParentFolderId; empty when it has no Id
};

std::string attribute_or_empty(const xml::Node* node, std::string_view name) {
    if (node == nullptr) return {};
    const std::string* value = node->attribute(name);
    return value != nullptr ? *value : std::string();
}

std::string text_or_empty(const xml::Node& node, std::string_view name) {
    const xml::Node* c = node.child(name);
    return c != nullptr ? c->text : std::string();
}

}  // namespace

Async<std::vector<RemoteFolder>> EwsProvider::folders_of(std::shared_ptr<const Session> session) {
    auto self = shared_from_this();
    auto listed = co_await find_all_folders(session);
    if (!listed) co_return std::unexpected(listed.error());

    std::map<std::string, Listed> index;
    for (const xml::Node& folder : *listed) {
        auto id = folder.required("FolderId");
        if (!id) co_return std::unexpected(id.error());
        const xml::Node* parent = folder.child("ParentFolderId");
        index[attribute_or_empty(*id, "Id")] =
            Listed{.name = text_or_empty(folder, "DisplayName"),
                   .parent = parent != nullptr ? std::optional<std::string>(attribute_or_empty(parent, "Id"))
                                               : std::nullopt};
    }

    std::vector<RemoteFolder> result;
    for (const xml::Node& folder : *listed) {
        const xml::Node* folder_class = folder.child("FolderClass");
        if (folder_class != nullptr && !folder_class->text.empty() && folder_class->text != "IPF.Note")
            continue;
        if (folder.name == "SearchFolder") continue;

        const xml::Node* id_node = folder.child("FolderId");
        const std::string id = attribute_or_empty(id_node, "Id");
        const std::string name = text_or_empty(folder, "DisplayName");
        const xml::Node* parent_node = folder.child("ParentFolderId");
        const std::optional<std::string> parent_id =
            parent_node != nullptr ? std::optional<std::string>(attribute_or_empty(parent_node, "Id"))
                                   : std::nullopt;

        std::vector<std::string> ancestors;
        std::set<std::string> visited;
        std::optional<std::string> current = parent_id;
        while (current) {
            if (!visited.insert(*current).second)
                co_return std::unexpected(xml::invalid("Cycle in EWS folder hierarchy"));
            const auto found = index.find(*current);
            if (found == index.end()) break;
            ancestors.push_back(found->second.name);
            current = found->second.parent;
        }
        std::string full_path;
        for (auto a = ancestors.rbegin(); a != ancestors.rend(); ++a)
            full_path += *a + "/";
        full_path += name;

        std::optional<RemoteRef> parent;
        if (parent_id && index.contains(*parent_id))
            parent = RemoteRef{.account_id = account_id_, .remote_id = *parent_id, .remote_rev = {}};
        result.push_back(RemoteFolder{
            .remote = RemoteRef{.account_id = account_id_,
                                .remote_id = id,
                                .remote_rev = attribute_or_empty(id_node, "ChangeKey")},
            .parent = std::move(parent),
            .name = name,
            .full_path = std::move(full_path),
            .role = role_of(*session, id),
            .counts = contracts::FolderCounts{.total = folder_count(folder, "TotalCount"),
                                              .unread = folder_count(folder, "UnreadCount")},
            .is_subscribed = true,
        });
    }
    co_return result;
}

Async<std::vector<RemoteFolder>> EwsProvider::list_folders() {
    auto self = shared_from_this();
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    co_return co_await folders_of(std::move(*current));
}

Async<RemoteFolder> EwsProvider::create_folder(std::optional<RemoteRef> parent, std::string name) {
    auto self = shared_from_this();
    if (parent) {
        if (auto own = check(*parent); !own) co_return std::unexpected(own.error());
    }
    if (blank_name(name)) co_return std::unexpected(xml::invalid("Folder name is empty"));
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    std::optional<std::string> parent_id;
    if (parent) {
        parent_id = parent->remote_id;
    } else {
        const auto root = (*current)->folders.find("msgfolderroot");
        if (root == (*current)->folders.end())
            co_return std::unexpected(xml::invalid("Missing Exchange root folder"));
        parent_id = root->second;
    }
    auto request = folders::create_folder_request(parent_id, name);
    if (!request) co_return std::unexpected(request.error());
    auto answer = co_await (*current)->transport.request(std::move(*request));
    if (!answer) co_return std::unexpected(answer.error());
    auto created = folders::parse_created_folder(*answer);
    if (!created) co_return std::unexpected(created.error());
    auto listed = co_await folders_of(*current);
    if (!listed) co_return std::unexpected(listed.error());
    for (auto& folder : *listed) {
        if (folder.remote.remote_id == created->id) co_return std::move(folder);
    }
    co_return std::unexpected(ProviderError::not_found());
}

Async<void> EwsProvider::rename_folder(RemoteRef folder, std::string new_name) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    std::optional<std::string> change_key = folder.remote_rev;
    if (!change_key) {
        auto listed = co_await folders_of(*current);
        if (!listed) co_return std::unexpected(listed.error());
        for (const auto& f : *listed) {
            if (f.remote.remote_id == folder.remote_id) {
                change_key = f.remote.remote_rev;
                break;
            }
        }
        if (!change_key) co_return std::unexpected(ProviderError::not_found());
    }
    auto request = folders::rename_folder_request(folder.remote_id, *change_key, new_name);
    if (!request) co_return std::unexpected(request.error());
    auto answer = co_await (*current)->transport.request(std::move(*request));
    if (!answer) co_return std::unexpected(answer.error());
    co_return soap::require_operation_success(*answer, "UpdateFolderResponseMessage");
}

}  // namespace provider

}  // namespace quorvane::ews
