// Changes to messages already on the Exchange server, replayed from local changes: flags and
// keywords (GetItem, then UpdateItem under a change key), copies and moves, deletion, emptying
// Deleted Items, and the server-side search. Every operation works message by message in the
// caller's order and stops at the first failure; what earlier messages got stays on the server.

#include <quorvane/ews/items.hpp>
#include <quorvane/ews/mail.hpp>
#include <quorvane/ews/mail_writes.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include <set>
#include <utility>

namespace quorvane::ews::provider {

using contracts::AuthKind;

namespace {

// Search bounds: MaxEntriesReturned of each page, and the most pages asked of one folder.
constexpr std::uint32_t change_search_page = 256;
constexpr std::size_t change_search_pages = 1024;

// The MAPI property "last verb executed" (0x1081): 102 replied, 104 forwarded, 0 neither.
std::string last_verb_update(int value) {
    const std::string uri = "<t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/>";
    return "<t:SetItemField>" + uri + "<t:Message><t:ExtendedProperty>" + uri + "<t:Value>" +
           std::to_string(value) + "</t:Value></t:ExtendedProperty></t:Message></t:SetItemField>";
}

std::string flag_updates(const contracts::FlagsPatch& patch, const contracts::Flags& current) {
    std::string updates;
    if (patch.seen)
        updates += set_field("Message", "message:IsRead",
                             std::string("<t:IsRead>") + (*patch.seen ? "true" : "false") + "</t:IsRead>");
    if (patch.flagged)
        updates += set_field("Message", "item:Flag",
                             std::string("<t:Flag><t:FlagStatus>") +
                                 (*patch.flagged ? "Flagged" : "NotFlagged") + "</t:FlagStatus></t:Flag>");
    if (patch.answered || patch.forwarded)
        updates += last_verb_update(mail::last_verb_value(patch.answered.value_or(current.answered),
                                                          patch.forwarded.value_or(current.forwarded)));
    return updates;
}

std::expected<void, ProviderError> check_all(const EwsProvider& provider,
                                             const std::vector<RemoteRef>& refs) {
    for (const auto& r : refs)
        if (auto own = provider.check(r); !own) return own;
    return {};
}

// The reference an update goes out under: the caller's when it carries a change key, so that a
// message changed since is a conflict, else the item's current one.
std::expected<RemoteRef, ProviderError> update_target(const EwsProvider& provider, const RemoteRef& message,
                                                      const xml::Node& item) {
    if (message.remote_rev) return message;
    return provider.reference(item);
}

}  // namespace

Async<void> EwsProvider::set_flags(std::vector<RemoteRef> messages, contracts::FlagsPatch change) {
    auto self = shared_from_this();
    if (auto own = check_all(*this, messages); !own) co_return std::unexpected(own.error());
    if (change.deleted.value_or(false) || change.junk.value_or(false))
        co_return std::unexpected(
            ProviderError::unsupported("Use draft, delete or move operations for these Exchange flags"));
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    for (const auto& message : messages) {
        auto item = co_await get_item_with_properties(*current, message.remote_id, false);
        if (!item) co_return std::unexpected(item.error());
        if (change.draft) {
            const xml::Node* draft = item->child("IsDraft");
            const bool is_draft = draft != nullptr && draft->text == "true";
            if (*change.draft != is_draft)
                co_return std::unexpected(
                    ProviderError::unsupported("Draft state changes require saving a draft"));
        }
        contracts::Flags now;
        if (change.answered || change.forwarded) {
            auto meta = mail::message_meta(*item);
            if (!meta) co_return std::unexpected(meta.error());
            now = meta->flags;
        }
        std::string updates = flag_updates(change, now);
        if (updates.empty()) continue;
        auto target = update_target(*this, message, *item);
        if (!target) co_return std::unexpected(target.error());
        auto updated = co_await update_item(*current, std::move(*target), std::move(updates), false);
        if (!updated) co_return std::unexpected(updated.error());
    }
    co_return std::expected<void, ProviderError>{};
}

Async<void> EwsProvider::set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                      std::vector<std::string> remove) {
    auto self = shared_from_this();
    if (auto own = check_all(*this, messages); !own) co_return std::unexpected(own.error());
    for (const auto& keyword : add)
        if (auto ok = soap::storable(keyword); !ok) co_return std::unexpected(ok.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    for (const auto& message : messages) {
        auto item = co_await get_item_with_properties(*current, message.remote_id, false);
        if (!item) co_return std::unexpected(item.error());
        auto meta = mail::message_meta(*item);
        if (!meta) co_return std::unexpected(meta.error());
        // Byte order, each once; the result is written even when it equals what the message has.
        std::set<std::string> keywords(meta->keywords.begin(), meta->keywords.end());
        keywords.insert(add.begin(), add.end());
        for (const auto& k : remove)
            keywords.erase(k);
        std::string updates =
            keywords.empty()
                ? std::string(
                      "<t:DeleteItemField><t:FieldURI FieldURI=\"item:Categories\"/></t:DeleteItemField>")
                : set_field("Message", "item:Categories",
                            mail::categories_xml(std::vector<std::string>(keywords.begin(), keywords.end())));
        auto target = update_target(*this, message, *item);
        if (!target) co_return std::unexpected(target.error());
        auto updated = co_await update_item(*current, std::move(*target), std::move(updates), false);
        if (!updated) co_return std::unexpected(updated.error());
    }
    co_return std::expected<void, ProviderError>{};
}

Async<std::vector<RemoteRef>> EwsProvider::move_or_copy_messages(std::vector<RemoteRef> messages,
                                                                 RemoteRef target, bool copy) {
    auto self = shared_from_this();
    if (auto own = check(target); !own) co_return std::unexpected(own.error());
    if (auto own = check_all(*this, messages); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    const std::string_view answer_element = copy ? "CopyItemResponseMessage" : "MoveItemResponseMessage";
    std::vector<RemoteRef> moved;
    for (const auto& message : messages) {
        auto request = items::move_or_copy_request(message.remote_id, target.remote_id, copy);
        if (!request) co_return std::unexpected(request.error());
        auto answer = co_await (*current)->transport.request(std::move(*request));
        if (!answer) co_return std::unexpected(answer.error());
        auto id = items::parse_item_response(*answer, answer_element);
        if (!id) co_return std::unexpected(id.error());
        moved.push_back(RemoteRef{.account_id = account_id_,
                                  .remote_id = std::move(id->id),
                                  .remote_rev = std::move(id->change_key)});
    }
    co_return moved;
}

Async<std::vector<RemoteRef>> EwsProvider::move_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    co_return co_await move_or_copy_messages(std::move(messages), std::move(target), false);
}

Async<std::vector<RemoteRef>> EwsProvider::copy_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    co_return co_await move_or_copy_messages(std::move(messages), std::move(target), true);
}

Async<void> EwsProvider::delete_messages(std::vector<RemoteRef> messages, bool permanently) {
    auto self = shared_from_this();
    if (auto own = check_all(*this, messages); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    for (const auto& message : messages) {
        auto request = items::delete_item_request(message.remote_id, permanently);
        if (!request) co_return std::unexpected(request.error());
        auto answer = co_await (*current)->transport.request(std::move(*request));
        if (!answer) co_return std::unexpected(answer.error());
        auto done = soap::require_operation_success(*answer, "DeleteItemResponseMessage");
        // A message that is already gone is what the caller wanted.
        if (!done && !done.error().is<ProviderError::NotFound>()) co_return std::unexpected(done.error());
    }
    co_return std::expected<void, ProviderError>{};
}

Async<void> EwsProvider::empty_trash(RemoteRef trash) {
    auto self = shared_from_this();
    if (auto own = check(trash); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    // Only Deleted Items is ever emptied, and emptying it removes everything for good.
    const auto deleted = (*current)->folders.find("deleteditems");
    if (deleted == (*current)->folders.end() || deleted->second != trash.remote_id)
        co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    std::string body =
        "<m:EmptyFolder DeleteType=\"HardDelete\" DeleteSubFolders=\"true\"><m:FolderIds><t:FolderId Id=\"" +
        soap::escape_xml(trash.remote_id) + "\"/></m:FolderIds></m:EmptyFolder>";
    std::string operation = "EmptyFolder";
    auto emptied = co_await call((*current)->transport, std::move(operation), std::move(body));
    if (!emptied) co_return std::unexpected(emptied.error());
    co_return std::expected<void, ProviderError>{};
}

Async<std::vector<RemoteRef>> EwsProvider::search(contracts::SearchQuery query) {
    auto self = shared_from_this();
    if (auto ok = soap::storable(query.text); !ok) co_return std::unexpected(ok.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    std::vector<std::string> folders = query.folders;
    if (folders.empty()) {
        auto listed = co_await folders_of(*current);
        if (!listed) co_return std::unexpected(listed.error());
        for (const auto& f : *listed)
            folders.push_back(f.remote.remote_id);
    }
    const auto first = query.text.find_first_not_of(" \t\r\n\f\v");
    const std::string query_xml = first == std::string::npos
                                      ? std::string()
                                      : "<m:QueryString>" + soap::escape_xml(query.text) + "</m:QueryString>";

    std::uint32_t skip = query.offset;
    std::vector<RemoteRef> found;
    for (const auto& folder : folders) {
        std::uint32_t offset = 0;
        for (std::size_t pages = 0; pages < change_search_pages; ++pages) {
            std::string body =
                "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>"
                "</m:ItemShape><m:IndexedPageItemView MaxEntriesReturned=\"" +
                std::to_string(change_search_page) + "\" Offset=\"" + std::to_string(offset) +
                "\" BasePoint=\"Beginning\"/><m:ParentFolderIds><t:FolderId Id=\"" +
                soap::escape_xml(folder) + "\"/></m:ParentFolderIds>" + query_xml + "</m:FindItem>";
            std::string operation = "FindItem";
            auto message = co_await call((*current)->transport, std::move(operation), std::move(body));
            if (!message) co_return std::unexpected(message.error());
            auto root = message->required("RootFolder");
            if (!root) co_return std::unexpected(root.error());
            auto items = (*root)->required("Items");
            if (!items) co_return std::unexpected(items.error());
            const FindItemStep step = find_item_step(**root, offset, (*items)->children.size());
            if (!step.last && step.next <= offset)
                co_return std::unexpected(xml::invalid("Exchange search did not advance"));
            for (const xml::Node& item : (*items)->children) {
                if (skip > 0) {
                    --skip;
                    continue;
                }
                if (found.size() >= query.limit) co_return found;
                auto ref = reference(item);
                if (!ref) co_return std::unexpected(ref.error());
                found.push_back(std::move(*ref));
            }
            if (step.last) break;
            offset = step.next;
        }
    }
    co_return found;
}

}  // namespace quorvane::ews::provider
