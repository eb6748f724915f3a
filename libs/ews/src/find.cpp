// The paged searches and listings the other operations run before they read or write: one FindItem
// page, the search of a folder by one of the program's properties, and the deep folder listing.
// Every loop is bounded and fails when the server does not move forward.

#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace quorvane::ews::provider {

namespace {

// IndexedPagingOffset, within 32 bits.
std::optional<std::uint32_t> paging_offset(const xml::Node& root) {
    const std::string* text = root.attribute("IndexedPagingOffset");
    if (text == nullptr) return std::nullopt;
    const auto value = xml::unsigned_decimal(*text, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

bool includes_last(const xml::Node& root) {
    const std::string* value = root.attribute("IncludesLastItemInRange");
    return value != nullptr && *value == "true";
}

}  // namespace

FindItemStep find_item_step(const xml::Node& root, std::uint32_t offset, std::size_t on_page) {
    const auto count = static_cast<std::uint64_t>(on_page);
    return FindItemStep{
        .last = includes_last(root),
        .next = paging_offset(root).value_or(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(offset + count, std::numeric_limits<std::uint32_t>::max())))};
}

Async<FindItemPage> EwsProvider::find_item_page(std::shared_ptr<const Session> session, std::string folder_id,
                                                std::optional<std::string> restriction, std::uint32_t offset,
                                                std::uint32_t max_entries) {
    const std::uint32_t max = max_entries == 0 ? 1 : std::min(max_entries, max_find_entries);
    std::string body =
        "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
        "<m:IndexedPageItemView MaxEntriesReturned=\"" +
        std::to_string(max) + "\" Offset=\"" + std::to_string(offset) + "\" BasePoint=\"Beginning\"/>";
    if (restriction) body += "<m:Restriction>" + *restriction + "</m:Restriction>";
    body += "<m:ParentFolderIds><t:FolderId Id=\"" + soap::escape_xml(folder_id) +
            "\"/></m:ParentFolderIds></m:FindItem>";
    std::string operation = "FindItem";
    auto message = co_await call(session->transport, std::move(operation), std::move(body));
    if (!message) co_return std::unexpected(message.error());
    auto root = message->required("RootFolder");
    if (!root) co_return std::unexpected(root.error());
    auto items = (*root)->required("Items");
    if (!items) co_return std::unexpected(items.error());
    const FindItemStep step = find_item_step(**root, offset, (*items)->children.size());
    FindItemPage page{.items = (*items)->children, .includes_last = step.last, .next_offset = step.next};
    if (!page.includes_last && page.next_offset <= offset)
        co_return std::unexpected(xml::invalid("EWS item pagination did not advance"));
    co_return page;
}

Async<std::vector<xml::Node>> EwsProvider::find_by_extended(std::shared_ptr<const Session> session,
                                                            std::string folder_id, std::string field_uri,
                                                            std::string value) {
    const std::string restriction = "<t:IsEqualTo>" + field_uri +
                                    "<t:FieldURIOrConstant><t:Constant Value=\"" + soap::escape_xml(value) +
                                    "\"/></t:FieldURIOrConstant></t:IsEqualTo>";
    std::vector<xml::Node> found;
    std::uint32_t offset = 0;
    for (std::size_t pages = 0; pages < max_listing_pages; ++pages) {
        std::optional<std::string> where = restriction;
        auto page = co_await find_item_page(session, folder_id, std::move(where), offset, search_page_size);
        if (!page) co_return std::unexpected(page.error());
        std::move(page->items.begin(), page->items.end(), std::back_inserter(found));
        if (page->includes_last) co_return found;
        offset = page->next_offset;
    }
    co_return std::unexpected(xml::invalid("EWS search exceeds limits"));
}

Async<std::vector<xml::Node>> EwsProvider::find_all_folders(std::shared_ptr<const Session> session) {
    const std::string root_xml = session->distinguished_xml("msgfolderroot");
    std::vector<xml::Node> folders;
    std::uint32_t offset = 0;
    for (std::size_t pages = 0; pages < max_listing_pages; ++pages) {
        std::string body =
            "<m:FindFolder Traversal=\"Deep\"><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape>"
            "<t:AdditionalProperties><t:FieldURI "
            "FieldURI=\"folder:EffectiveRights\"/></t:AdditionalProperties>"
            "</m:FolderShape><m:IndexedPageFolderView MaxEntriesReturned=\"" +
            std::to_string(folder_page_size) + "\" Offset=\"" + std::to_string(offset) +
            "\" BasePoint=\"Beginning\"/><m:ParentFolderIds>" + root_xml +
            "</m:ParentFolderIds></m:FindFolder>";
        std::string operation = "FindFolder";
        auto message = co_await call(session->transport, std::move(operation), std::move(body));
        if (!message) co_return std::unexpected(message.error());
        auto root = message->required("RootFolder");
        if (!root) co_return std::unexpected(root.error());
        auto listed = (*root)->required("Folders");
        if (!listed) co_return std::unexpected(listed.error());
        const std::size_t on_page = (*listed)->children.size();
        folders.insert(folders.end(), (*listed)->children.begin(), (*listed)->children.end());
        if (includes_last(**root)) co_return folders;
        const auto next = paging_offset(**root);
        if (!next) co_return std::unexpected(xml::invalid("Missing EWS folder page offset"));
        if (*next <= offset || on_page == 0)
            co_return std::unexpected(xml::invalid("EWS folder pagination did not advance"));
        offset = *next;
    }
    co_return std::unexpected(xml::invalid("EWS folder list exceeds limits"));
}

}  // namespace quorvane::ews::provider
