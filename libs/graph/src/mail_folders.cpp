// The mail folder tree of the signed-in mailbox: roles from Graph's well-known folder names, then the
// tree breadth first, each listing paged by its next links. Nothing is kept between calls.

#include "quorvane/graph/mail.hpp"
#include "quorvane/graph/provider.hpp"

#include <deque>
#include <map>
#include <set>
#include <utility>

namespace quorvane::graph {

using contracts::FolderRole;
using contracts::RemoteFolder;

namespace {

// Looked up in this order; when two names resolve to one folder, the later row's role wins.
constexpr std::pair<std::string_view, FolderRole> well_known_folders[] = {
    {"inbox", FolderRole::Inbox},        {"sentitems", FolderRole::Sent}, {"drafts", FolderRole::Drafts},
    {"deleteditems", FolderRole::Trash}, {"junkemail", FolderRole::Junk}, {"archive", FolderRole::Archive},
};

constexpr std::string_view folder_selection =
    "id,displayName,childFolderCount,totalItemCount,unreadItemCount";

ProviderError too_many_folders() {
    return ProviderError::invalid("Too many Microsoft Graph mail folders");
}

}  // namespace

contracts::Async<std::vector<RemoteFolder>> GraphProvider::list_folders() {
    auto self = shared_from_this();

    std::map<std::string, FolderRole> roles;
    for (const auto& [name, role] : well_known_folders) {
        auto lookup = url({"me", "mailFolders", std::string(name)});
        if (!lookup) co_return std::unexpected(lookup.error());
        lookup->append_query_pair("$select", "id");
        auto answer = co_await get_json(std::move(*lookup));
        if (!answer && answer.error().is<ProviderError::NotFound>()) continue;
        if (!answer) co_return std::unexpected(answer.error());
        if (!answer->is_object()) co_return std::unexpected(invalid());
        auto id = string(*answer, "id");
        if (!id) co_return std::unexpected(id.error());
        roles[*id] = role;
    }

    struct Entry {
        std::optional<std::string> parent;
        std::string path;
    };
    std::deque<Entry> queue;
    queue.push_back(Entry{});
    std::set<std::string> seen;
    std::set<std::string> requested;
    std::uint64_t gathered = 0;
    std::vector<RemoteFolder> out;
    while (!queue.empty()) {
        Entry entry = std::move(queue.front());
        queue.pop_front();
        std::vector<std::string> segments{"me", "mailFolders"};
        if (entry.parent) {
            segments.push_back(*entry.parent);
            segments.emplace_back("childFolders");
        }
        auto page = url(segments);
        if (!page) co_return std::unexpected(page.error());
        page->append_query_pair("$top", std::to_string(inventory_page_size));
        page->append_query_pair("$select", folder_selection);
        for (;;) {
            auto body = co_await get_page(requested, *page, max_folder_pages, too_many_folders(), &gathered);
            if (!body) co_return std::unexpected(body.error());
            for (const auto& value : *(*body)["value"].as_array()) {
                auto element = read_folder_element(value);
                if (!element) co_return std::unexpected(element.error());
                if (!seen.insert(element->id).second) co_return std::unexpected(invalid());
                if (seen.size() > max_folders) co_return std::unexpected(too_many_folders());
                // A slash inside a name stays as it is: the path is for showing, never split again.
                std::string path =
                    entry.parent ? entry.path + "/" + element->display_name : element->display_name;
                // A path is held beside the name the answer brought, and below the top level it holds
                // every name above it too: paths count against the listing's bound as answers do, or a
                // deep tree of long names would hold far more than was read.
                gathered += path.size();
                if (gathered > listing_bytes_)
                    co_return std::unexpected(ProviderError::too_large(listing_bytes_));
                const auto role = roles.find(element->id);
                out.push_back(RemoteFolder{
                    .remote = remote(element->id),
                    .parent = entry.parent ? std::optional(remote(*entry.parent)) : std::nullopt,
                    .name = element->display_name,
                    .full_path = path,
                    .role = role != roles.end() ? std::optional(role->second) : std::nullopt,
                    .counts = element->counts,
                    .is_subscribed = true,
                });
                if (element->has_children)
                    queue.push_back(Entry{.parent = element->id, .path = std::move(path)});
            }
            auto next = next_link(*body, *page);
            if (!next) co_return std::unexpected(next.error());
            if (!*next) break;
            page = std::move(**next);
        }
    }
    co_return out;
}

}  // namespace quorvane::graph
