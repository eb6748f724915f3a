#include "quorvane/store/records/operations.hpp"

namespace quorvane::store::records {

std::expected<DeletePayload, json::Error> read_delete_payload(std::string_view text) {
    // The same JSON white space the reader skips.
    const auto start = text.find_first_not_of(" \t\n\r");
    if (start != std::string_view::npos && text[start] == '[') {
        auto messages = from_json<std::vector<RemoteRef>>(text);
        if (!messages) return std::unexpected(std::move(messages.error()));
        return DeletePayload(std::move(*messages));
    }
    auto discard = from_json<DraftDiscardPayload>(text);
    if (!discard) return std::unexpected(std::move(discard.error()));
    return DeletePayload(std::move(*discard));
}

}  // namespace quorvane::store::records
