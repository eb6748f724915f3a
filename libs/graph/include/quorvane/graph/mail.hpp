#pragma once
// Graph's mail objects as the provider reads them, without a request: a folder element of a
// listing, a page of an inventory, a message's state for its export, and a message as an envelope.
// Each reader takes a value the transport has parsed and answers the record or the one invalid-data
// error (a message of another folder is a Conflict); they are what the fuzz target runs.

#include "quorvane/graph/transport.hpp"

#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quorvane::graph {

// One element of a folder listing's "value".
struct FolderElement {
    std::string id;
    std::string display_name;
    bool has_children = false;  // "childFolderCount" is an integer above 0
    contracts::FolderCounts counts;
    friend bool operator==(const FolderElement&, const FolderElement&) = default;
};
[[nodiscard]] std::expected<FolderElement, ProviderError> read_folder_element(const json::Value& element);
// A count as a non-negative integer, capped at the largest 32-bit count; anything else is 0.
[[nodiscard]] std::uint32_t folder_count(const json::Value& value);

// The ids of an inventory page's "value": at most `max_entries`, each an object with a non-empty
// string "id", in the server's order.
[[nodiscard]] std::expected<std::vector<std::string>, ProviderError> read_page_ids(const json::Value& page,
                                                                                   std::size_t max_entries);

// The received time, flags and keywords of a message's state.
[[nodiscard]] std::expected<contracts::MessageMeta, ProviderError> read_message_meta(
    const json::Value& state);

namespace desktop {
// A message object as the envelope of its folder `folder`, with the provider's `account` in its
// reference. A message whose "parentFolderId" is another folder is a Conflict.
[[nodiscard]] std::expected<contracts::RemoteEnvelope, ProviderError> envelope(
    contracts::LocalId account, const contracts::RemoteRef& folder, const json::Value& message);
}  // namespace desktop

}  // namespace quorvane::graph
