#pragma once
// Migration pages of one IMAP folder: the folder's messages in ascending UID order, 200 references
// a page. The cursor is the reference of a page's last message (["INBOX",1700000000,4711]), so it
// stays valid across restarts while the folder keeps its UIDVALIDITY, and mail that arrives during
// the inventory (with higher UIDs) comes in later pages.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/mail_provider.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::imap::mail {

inline constexpr std::size_t migration_page_size = 200;

// The page of `found` (a UID SEARCH answer in any order, repeats allowed) after the UID `start`:
// the next migration_page_size UIDs in ascending order, and a cursor when more follow.
[[nodiscard]] contracts::MigrationPage page_after(contracts::LocalId account, const std::string& folder,
                                                  std::uint32_t uidvalidity, std::vector<std::uint32_t> found,
                                                  std::uint32_t start);

}  // namespace quorvane::imap::mail
