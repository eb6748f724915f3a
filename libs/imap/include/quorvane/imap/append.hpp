#pragma once
// Appending messages so that a retry never stores a second copy: before and after each APPEND the
// folder is searched for a message of the same size and the same SHA-256, because the server's
// answer to APPEND (lost with a broken connection) is not relied on to learn where the message went.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/text/instant.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::imap {
class ImapProvider;
}

namespace quorvane::imap::mail {

// The largest message append accepts: 50 MiB.
inline constexpr std::size_t max_append_bytes = 52'428'800;
// UIDs whose sizes one UID FETCH of the fingerprint search asks for.
inline constexpr std::size_t fingerprint_batch = 100;
// Same-size messages a fingerprint search downloads and hashes at most.
inline constexpr std::size_t max_fingerprint_candidates = 1000;

// "(\Seen $Junk Work $Label1)": the set system flags in a fixed order, then the keywords. \Deleted
// is never sent. Invalid "Invalid IMAP keyword" for a keyword that is empty, longer than 64 bytes or
// holds a byte other than an ASCII letter, digit, '$', '_' or '-'.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> append_flag_list(
    const contracts::Flags& flags, const std::vector<std::string>& keywords);

// "05-Mar-2024 13:45:07 +0000" (without the quotes).
[[nodiscard]] std::string append_date(text::Instant received_at);

// The reference of the first message of `folder` (lowest UID first) with `size` bytes whose SHA-256
// is `fingerprint`, or nullopt. The folder is opened read-only.
[[nodiscard]] asio::awaitable<std::expected<std::optional<contracts::RemoteRef>, contracts::ProviderError>>
find_fingerprint(ImapProvider& provider, std::string folder, std::uint64_t size,
                 contracts::Fingerprint fingerprint);

}  // namespace quorvane::imap::mail
