// Where the calendar, contact and task services find their folders and the changes of one folder.
// Both are small seams over what the folder listing and the item synchronisation offer: the folders
// of one FolderClass anywhere below the message root, and until incremental item synchronisation
// is in place, a complete listing of the folder's items for every call without a checkpoint.

#include <quorvane/ews/items.hpp>
#include <quorvane/ews/provider.hpp>

#include <utility>

namespace quorvane::ews::provider {

namespace {

bool rights_allow_writing(const xml::Node& folder) {
    const xml::Node* rights = folder.child("EffectiveRights");
    if (rights == nullptr) return false;
    for (const std::string_view right : {"CreateContents", "Modify", "Delete"}) {
        const xml::Node* value = rights->child(right);
        if (value == nullptr || value->text != "true") return false;
    }
    return true;
}

}  // namespace

bool holds_text(const xml::Node& item, std::string_view text) {
    const auto stored = extended_property_value(item.children, "Canonical");
    if (!stored) return false;
    const auto without_cr = [](std::string_view s) {
        std::string out;
        for (char c : s)
            if (c != '\r') out += c;
        return out;
    };
    return without_cr(*stored) == without_cr(text);
}

Async<std::vector<ClassFolder>> EwsProvider::class_folders(std::shared_ptr<const Session> session,
                                                           std::string folder_class) {
    auto self = shared_from_this();
    auto all = co_await find_all_folders(session);
    if (!all) co_return std::unexpected(all.error());
    std::vector<ClassFolder> found;
    for (const xml::Node& folder : *all) {
        const xml::Node* listed_class = folder.child("FolderClass");
        if ((listed_class != nullptr ? listed_class->text : std::string()) != folder_class) continue;
        auto id = folder.required("FolderId");
        if (!id) co_return std::unexpected(id.error());
        const std::string* value = (*id)->attribute("Id");
        if (value == nullptr || value->empty())
            co_return std::unexpected(xml::invalid("Exchange did not return a folder ID"));
        const std::string* change_key = (*id)->attribute("ChangeKey");
        const xml::Node* name = folder.child("DisplayName");
        found.push_back(ClassFolder{
            .remote = RemoteRef{.account_id = account_id_,
                                .remote_id = *value,
                                .remote_rev = change_key != nullptr ? std::optional<std::string>(*change_key)
                                                                    : std::nullopt},
            .name = name != nullptr ? name->text : std::string(),
            .writable = rights_allow_writing(folder)});
    }
    co_return found;
}

Async<ItemChanges> EwsProvider::item_changes(std::shared_ptr<const Session> session, RemoteRef folder,
                                             std::optional<std::string> checkpoint) {
    auto self = shared_from_this();
    if (checkpoint && !checkpoint->empty())
        co_return std::unexpected(ProviderError::unsupported("Exchange item synchronisation"));
    ItemChanges changes;
    std::uint32_t offset = 0;
    for (std::size_t pages = 0; pages < max_listing_pages; ++pages) {
        auto page =
            co_await find_item_page(session, folder.remote_id, std::nullopt, offset, search_page_size);
        if (!page) co_return std::unexpected(page.error());
        for (const xml::Node& item : page->items) {
            auto reference = this->reference(item);
            if (!reference) co_return std::unexpected(reference.error());
            changes.changed.emplace_back(reference->remote_id, reference->remote_rev);
        }
        if (page->includes_last) co_return changes;
        offset = page->next_offset;
    }
    co_return std::unexpected(xml::invalid("EWS item listing exceeds limits"));
}

}  // namespace quorvane::ews::provider
