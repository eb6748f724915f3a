#pragma once
// Attachment part sessions: attachment parts written to files, each known by the message and part it
// came from. When an account is removed its files go too; prune_account does that for the account
// removal worker. How sessions are created and filled belongs to the code that opens attachments; the
// core only keeps a slot for one, empty unless such code fills it.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::attachments {

inline constexpr std::string_view attachment_cache_unavailable = "Attachment cache unavailable";
inline constexpr std::string_view attachment_write_failed =
    "Could not write the attachment. Check folder access and free disk space.";

struct PartKey {
    contracts::LocalId message;        // the local message row the part came from
    std::array<std::uint8_t, 32> tag;  // set by the code that fills sessions
    std::string part_id;
    friend auto operator<=>(const PartKey&, const PartKey&) = default;
    friend bool operator==(const PartKey&, const PartKey&) = default;
};

class PartSession {
  public:
    PartSession(std::filesystem::path directory, bool delete_directory)
        : directory_(std::move(directory)), delete_directory_(delete_directory) {}

    // Records a part's file and adds `size` to bytes() (saturating).
    void add(PartKey key, std::filesystem::path file, std::uint64_t size);
    // Sets the byte total, for those that keep it themselves (and tests).
    void set_bytes(std::uint64_t bytes) { bytes_ = bytes; }

    [[nodiscard]] const std::map<PartKey, std::filesystem::path>& parts() const { return parts_; }
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
    [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
    [[nodiscard]] bool delete_directory() const { return delete_directory_; }

    // Blocking. Removes every part whose message belongs to `account` or no longer exists: its file is
    // deleted (a file already gone counts as deleted) and its size, read before, is taken off bytes()
    // without going below 0. Parts removed before a failure stay removed.
    //   - a file that cannot be deleted: {"Protocol", attachment_write_failed};
    //   - a store failure other than not-found: converted.
    [[nodiscard]] std::expected<void, CoreError> prune_account(const store::Store& store,
                                                               contracts::LocalId account);

  private:
    std::map<PartKey, std::filesystem::path> parts_;
    std::uint64_t bytes_ = 0;
    std::filesystem::path directory_;
    bool delete_directory_ = false;
};

// The core's slot for its one session.
struct PartSessionSlot {
    std::mutex mutex;
    std::optional<PartSession> session;
};

// The removal worker's attachment step, blocking: success for an empty slot, otherwise the session's
// prune_account, the slot's lock held throughout.
[[nodiscard]] std::expected<void, CoreError> prune_account_in_slot(PartSessionSlot& slot,
                                                                   const store::Store& store,
                                                                   contracts::LocalId account);

}  // namespace quorvane::core::attachments
