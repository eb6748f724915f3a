// The folders of one class below the message root, for the calendar, address-book and task-list
// listings, each with whether the account may write to it: creating, changing and deleting items
// must all be granted.

#include <quorvane/ews/provider.hpp>

#include <utility>

namespace quorvane::ews::provider {

namespace {

bool granted(const xml::Node& rights, std::string_view right) {
    const xml::Node* node = rights.child(right);
    return node != nullptr && node->text == "true";
}

}  // namespace

Async<std::vector<FolderEntry>> EwsProvider::folders_of_class(std::string folder_class) {
    auto self = shared_from_this();
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto listed = co_await find_all_folders(*current);
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<FolderEntry> entries;
    for (const xml::Node& folder : *listed) {
        const xml::Node* listed_class = folder.child("FolderClass");
        if ((listed_class != nullptr ? std::string_view(listed_class->text) : std::string_view()) !=
            folder_class)
            continue;
        auto id = folder.required("FolderId");
        if (!id) co_return std::unexpected(id.error());
        const xml::Node* rights = folder.child("EffectiveRights");
        const std::string* remote_id = (*id)->attribute("Id");
        const std::string* change_key = (*id)->attribute("ChangeKey");
        const xml::Node* name = folder.child("DisplayName");
        entries.push_back(FolderEntry{
            .remote = RemoteRef{.account_id = account_id_,
                                .remote_id = remote_id != nullptr ? *remote_id : std::string(),
                                .remote_rev = change_key != nullptr ? *change_key : std::string()},
            .name = name != nullptr ? name->text : std::string(),
            .writable = rights != nullptr && granted(*rights, "CreateContents") &&
                        granted(*rights, "Modify") && granted(*rights, "Delete"),
        });
    }
    co_return entries;
}

}  // namespace quorvane::ews::provider
