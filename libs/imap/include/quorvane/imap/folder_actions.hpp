#pragma once
// Folder moves that survive a lost answer. IMAP has no atomic move of a folder tree into Trash, and
// after a broken connection a client cannot tell whether its RENAME was carried out. So a move is
// prepared first: the preparation writes a MovePlan (the folder's server name, the name it will
// have, and one witness per folder of the subtree with its UIDVALIDITY) that travels back to the
// caller as the remote_rev of the folder's reference. Carrying the plan out checks the server
// against the witnesses, sends one RENAME and verifies the result; when the source is already gone
// it only verifies, so a repeated call after an interruption succeeds without a second RENAME.
//
// Folder names here are server names (modified UTF-7, byte for byte as LIST gave them); every
// comparison is an exact byte comparison.

#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/provider_error.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::imap::folder_actions {

// Part of every target name of a move into Trash, so that such folders can be told apart.
inline constexpr std::string_view trash_marker = "_quorvane_";

struct Witness {
    std::string source;  // server name now
    std::string target;  // server name after the move
    std::uint32_t uidvalidity = 0;
    friend bool operator==(const Witness&, const Witness&) = default;
};

struct MovePlan {
    std::uint8_t version = 0;  // 1: move into Trash; 2: rename in place
    std::string source;
    std::string target;
    std::string trash;      // version 1: the Trash folder's server name; version 2: empty
    std::string delimiter;  // the server's hierarchy delimiter for the source, never empty
    std::vector<Witness> witnesses;

    // Some witness has exactly (source, target).
    [[nodiscard]] bool has_witness(std::string_view source, std::string_view target) const;
    // Some witness has UIDVALIDITY 0, a source that is neither `source` nor beneath it, or a
    // target other than `target` followed by the rest of its source after `source`.
    [[nodiscard]] bool stale_witness() const;

    friend bool operator==(const MovePlan&, const MovePlan&) = default;
};

// Compact JSON: {"version":..,"source":..,"target":..,"trash":..,"delimiter":..,"witnesses":[[s,t,v],..]}.
[[nodiscard]] std::string write_plan(const MovePlan& plan);
// The object form (members in any order, each exactly once, no others) or the array of the six
// values in member order; whitespace around the value. Any other text: Conflict.
[[nodiscard]] std::expected<MovePlan, contracts::ProviderError> read_plan(std::string_view text);

// The invariants every plan read back must hold for a reference whose remote_id is `remote_id`
// (everything but the reference check itself). Conflict when one fails.
[[nodiscard]] std::expected<void, contracts::ProviderError> check_plan(const MovePlan& plan,
                                                                       std::string_view remote_id);

// True when `path` begins with `parent` directly followed by `delimiter`. So `parent` itself is
// not beneath it, while `parent` + `delimiter` alone is.
[[nodiscard]] bool beneath(std::string_view path, std::string_view parent, std::string_view delimiter);

// The listed folders whose server name is `root` or lies beneath it, in listing order. Found by
// name only: the parent links of the listing are not used.
[[nodiscard]] std::vector<contracts::RemoteFolder> subtree(
    const std::vector<contracts::RemoteFolder>& listing, std::string_view root, std::string_view delimiter);

// Some listed folder has exactly this server name.
[[nodiscard]] bool contains_path(const std::vector<contracts::RemoteFolder>& listing, std::string_view name);
// Some listed folder has this server name and the Trash role.
[[nodiscard]] bool is_trash_path(const std::vector<contracts::RemoteFolder>& listing, std::string_view name);
// Some folder of `tree` other than the one named `except` carries a role.
[[nodiscard]] bool has_other_role_folder(const std::vector<contracts::RemoteFolder>& tree,
                                         std::string_view except);
// Some folder of `tree` carries a role or is the source of no witness (with no witnesses: any).
[[nodiscard]] bool has_unlisted_folder(const std::vector<contracts::RemoteFolder>& tree,
                                       const MovePlan& plan);

// A control character (U+0000 to U+001F, U+007F to U+009F), or text that is not UTF-8.
[[nodiscard]] bool has_control(std::string_view text);

// The part of `name` after the last `delimiter`; all of it when the delimiter does not occur.
[[nodiscard]] std::string_view leaf(std::string_view name, std::string_view delimiter);

}  // namespace quorvane::imap::folder_actions
