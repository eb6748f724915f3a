// Folder-tree deletion: a folder below the mailbox root goes to Deleted Items with its subtree, a
// folder already inside Deleted Items is removed for good. The tree is listed fresh each time and
// checked whole before the one DeleteFolder request; only the folder named is sent, the server
// takes its subfolders and items with it.

#include <quorvane/ews/folder_deletion.hpp>

#include <quorvane/ews/soap.hpp>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace quorvane::ews {

namespace folder_deletion {

bool is_protected(const provider::Session& session, const xml::Node& folder, std::string_view folder_id) {
    for (const auto& [name, id] : session.folders)
        if (id == folder_id) return true;
    if (const xml::Node* distinguished = folder.child("DistinguishedFolderId"))
        if (!distinguished->text.empty()) return true;
    if (folder.name != "Folder") return true;
    if (const xml::Node* kind = folder.child("FolderClass"))
        if (!kind->text.empty() && kind->text != "IPF.Note") return true;
    if (const xml::Node* rights = folder.child("EffectiveRights"))
        if (const xml::Node* may_delete = rights->child("Delete"))
            if (may_delete->text != "true" && may_delete->text != "1") return true;
    return false;
}

}  // namespace folder_deletion

namespace folders {

std::expected<std::string, contracts::ProviderError> delete_folder_request(std::string_view folder_id,
                                                                           bool hard) {
    if (folder_id.empty()) return std::unexpected(xml::invalid("EWS folder id is empty"));
    return soap::envelope(std::string("<m:DeleteFolder DeleteType=\"") +
                          (hard ? "HardDelete" : "MoveToDeletedItems") + "\"><m:FolderIds><t:FolderId Id=\"" +
                          soap::escape_xml(folder_id) + "\"/></m:FolderIds></m:DeleteFolder>");
}

}  // namespace folders

namespace provider {

using contracts::AuthKind;

namespace {

ProviderError tree_refused() {
    return ProviderError::auth(AuthKind::PermissionDenied);
}

// The first Id attribute of a child element; empty when the child or the attribute is missing.
std::string child_id(const xml::Node& node, std::string_view child) {
    const xml::Node* element = node.child(child);
    const std::string* id = element != nullptr ? element->attribute("Id") : nullptr;
    return id != nullptr ? *id : std::string();
}

// The listing by folder id, and each parent's children in listing order.
struct FolderIndex {
    std::map<std::string, const xml::Node*> by_id;
    std::map<std::string, std::vector<std::string>> children;
};

std::expected<FolderIndex, ProviderError> index_folders(const std::vector<xml::Node>& listed) {
    FolderIndex index;
    for (const xml::Node& folder : listed) {
        auto id_node = folder.required("FolderId");
        if (!id_node) return std::unexpected(id_node.error());
        const std::string* id = (*id_node)->attribute("Id");
        if (id == nullptr || id->empty()) return std::unexpected(tree_refused());
        if (!index.by_id.emplace(*id, &folder).second) return std::unexpected(tree_refused());
        if (folder.child("ParentFolderId") != nullptr)
            index.children[child_id(folder, "ParentFolderId")].push_back(*id);
    }
    return index;
}

// Every folder of the subtree, the folder itself included, is tested once; one reached twice
// means the listing is not a tree.
bool subtree_deletable(const Session& session, const FolderIndex& index, const std::string& root) {
    std::vector<std::string> stack{root};
    std::set<std::string> visited;
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(id).second) return false;
        const auto folder = index.by_id.find(id);
        if (folder != index.by_id.end() && folder_deletion::is_protected(session, *folder->second, id))
            return false;
        const auto below = index.children.find(id);
        if (below != index.children.end())
            stack.insert(stack.end(), below->second.begin(), below->second.end());
    }
    return true;
}

// Where the folder lies: directly or deeper below Deleted Items, or below the mailbox root outside it.
enum class Position { in_deleted_items, below_root };

std::expected<Position, ProviderError> position_of(const FolderIndex& index, const std::string& folder_id,
                                                   const std::string& deleted_items,
                                                   const std::string& root) {
    std::set<std::string> seen{folder_id};
    const xml::Node* current = index.by_id.at(folder_id);
    while (true) {
        if (current->child("ParentFolderId") == nullptr) return std::unexpected(tree_refused());
        const std::string parent = child_id(*current, "ParentFolderId");
        if (parent == deleted_items) return Position::in_deleted_items;
        if (parent == root) return Position::below_root;
        if (!seen.insert(parent).second || seen.size() > folder_deletion::max_ancestors)
            return std::unexpected(tree_refused());
        const auto next = index.by_id.find(parent);
        if (next == index.by_id.end()) return std::unexpected(tree_refused());
        current = next->second;
    }
}

}  // namespace

Async<void> EwsProvider::delete_folder(RemoteRef folder) {
    co_return co_await delete_folder_tree(std::move(folder), false);
}

Async<void> EwsProvider::delete_folder_permanently(RemoteRef folder) {
    co_return co_await delete_folder_tree(std::move(folder), true);
}

Async<void> EwsProvider::delete_folder_tree(RemoteRef folder, bool permanent) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    const Session& s = **current;
    for (const auto& [name, id] : s.folders)
        if (id == folder.remote_id) co_return std::unexpected(tree_refused());
    const auto deleted_items = s.folders.find("deleteditems");
    const auto root = s.folders.find("msgfolderroot");
    if (deleted_items == s.folders.end() || root == s.folders.end())
        co_return std::unexpected(tree_refused());

    auto listed = co_await find_all_folders(*current);
    if (!listed) co_return std::unexpected(listed.error());
    auto index = index_folders(*listed);
    if (!index) co_return std::unexpected(index.error());
    // A folder the listing no longer holds is gone already.
    if (!index->by_id.contains(folder.remote_id)) co_return std::expected<void, ProviderError>{};
    if (!subtree_deletable(s, *index, folder.remote_id)) co_return std::unexpected(tree_refused());
    auto position = position_of(*index, folder.remote_id, deleted_items->second, root->second);
    if (!position) co_return std::unexpected(position.error());
    if (*position == Position::in_deleted_items && !permanent) co_return std::expected<void, ProviderError>{};
    if (*position == Position::below_root && permanent) co_return std::unexpected(tree_refused());

    auto request = folders::delete_folder_request(folder.remote_id, permanent);
    if (!request) co_return std::unexpected(request.error());
    auto answer = co_await s.transport.request(std::move(*request));
    if (!answer) co_return std::unexpected(answer.error());
    auto message = xml::response(*answer, "DeleteFolder");
    if (!message && !message.error().is<ProviderError::NotFound>())
        co_return std::unexpected(message.error());
    co_return std::expected<void, ProviderError>{};
}

}  // namespace provider

}  // namespace quorvane::ews
