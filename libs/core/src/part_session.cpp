#include "quorvane/core/part_session.hpp"

#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "quorvane/store/message_rows.hpp"

namespace quorvane::core::attachments {

void PartSession::add(PartKey key, std::filesystem::path file, std::uint64_t size) {
    parts_.insert_or_assign(std::move(key), std::move(file));
    bytes_ = size > std::numeric_limits<std::uint64_t>::max() - bytes_
                 ? std::numeric_limits<std::uint64_t>::max()
                 : bytes_ + size;
}

std::expected<void, CoreError> PartSession::prune_account(const store::Store& store,
                                                          contracts::LocalId account) {
    // A snapshot of the keys: parts are erased while the walk goes on.
    std::vector<PartKey> keys;
    keys.reserve(parts_.size());
    for (const auto& [key, path] : parts_)
        keys.push_back(key);

    for (const auto& key : keys) {
        auto row = store::message_rows::message_row(store, key.message);
        if (row) {
            if (row->account_id != account) continue;
        } else if (!row.error().is<store::StoreError::NotFound>()) {
            return std::unexpected(to_core_error(row.error()));
        }
        // The message belongs to the account, or no longer exists: the part goes.
        const auto& path = parts_.at(key);
        std::error_code size_error;
        std::uint64_t size = std::filesystem::file_size(path, size_error);
        if (size_error) size = 0;
        std::error_code remove_error;
        std::filesystem::remove(path, remove_error);
        // remove() reports a missing file as success (false), which counts as deleted.
        if (remove_error) return std::unexpected(CoreError::invalid(std::string(attachment_write_failed)));
        bytes_ = size > bytes_ ? 0 : bytes_ - size;
        parts_.erase(key);
    }
    return {};
}

std::expected<void, CoreError> prune_account_in_slot(PartSessionSlot& slot, const store::Store& store,
                                                     contracts::LocalId account) {
    // A std::mutex cannot be left unusable by a failed holder, so the slot is always reachable here.
    std::lock_guard lock(slot.mutex);
    if (!slot.session) return {};
    return slot.session->prune_account(store, account);
}

}  // namespace quorvane::core::attachments
