#include "quorvane/imap/search.hpp"

#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace quorvane::imap {
namespace mail {

std::string text_search_key(std::string_view query) {
    std::string key = "TEXT \"";
    for (const char c : query)
        key += (c == '\n' || c == '\r' || c == '"' || c == '\\') ? ' ' : c;
    key += '"';
    return key;
}

}  // namespace mail

contracts::Async<std::vector<contracts::RemoteRef>> ImapProvider::search(contracts::SearchQuery query) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    std::vector<std::string> folders = std::move(query.folders);
    if (folders.empty()) {
        auto listed = co_await message_folders();
        if (!listed) co_return std::unexpected(listed.error());
        for (auto& folder : *listed)
            folders.push_back(std::move(folder.remote.remote_id));
    }
    const std::string key = mail::text_search_key(query.text);
    const std::uint64_t wanted = std::uint64_t{query.offset} + query.limit;
    std::vector<contracts::RemoteRef> found;
    for (const auto& folder : folders) {
        auto selected = co_await mail::select_folder(*this, folder, mail::Access::read_only);
        if (!selected) co_return std::unexpected(selected.error());
        // Raw: the key is already quoted, and a literal would let non-ASCII text through the same way.
        protocol::Command command("UID SEARCH");
        command.raw(key);
        auto searched = co_await selected->session.run(std::move(command), mail::command_limit);
        if (!searched) co_return std::unexpected(searched.error());
        auto uids = mail::search_results(*searched);
        std::sort(uids.begin(), uids.end(), std::greater<>());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        for (const auto uid : uids)
            found.push_back({.account_id = account_id_,
                             .remote_id = mail::message_id(folder, selected->uidvalidity, uid)});
        if (found.size() >= wanted) break;
    }
    if (query.offset >= found.size()) co_return std::vector<contracts::RemoteRef>{};
    found.erase(found.begin(), found.begin() + query.offset);
    if (found.size() > query.limit) found.erase(found.begin() + query.limit, found.end());
    co_return found;
}

}  // namespace quorvane::imap
