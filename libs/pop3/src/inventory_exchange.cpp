#include "quorvane/pop3/inventory.hpp"

#include <string>
#include <utility>

namespace quorvane::pop3 {

asio::awaitable<Result<Pop3Inventory>> inventory(Pop3Stream& stream) {
    auto uidl = co_await stream.multiline("UIDL", listing_limit);
    if (!uidl) co_return std::unexpected(uidl.error());
    auto list = co_await stream.multiline("LIST", listing_limit);
    if (!list) co_return std::unexpected(list.error());
    co_return parse_inventory(*uidl, *list);
}

asio::awaitable<Result<contracts::RemoteEnvelope>> fetch_header(Pop3Stream& stream,
                                                                contracts::RemoteRef folder, std::string uid,
                                                                InventoryEntry entry, text::Instant now) {
    auto block = co_await stream.multiline("TOP " + std::to_string(entry.number) + " 0", header_limit);
    if (!block) co_return std::unexpected(block.error());
    co_return header_envelope(std::move(*block), folder, uid, entry.size, now);
}

}  // namespace quorvane::pop3
