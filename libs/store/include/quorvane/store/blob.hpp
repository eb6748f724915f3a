#pragma once
// Blobs: content larger than a row field (a message's MIME text, an event's iCalendar text, a photo,
// a queued send's payload) stored once per content as a file named by the SHA-256 of its bytes:
// "blobs/ab/12/ab12..." in the profile folder. Rows name a blob by its 32 digest bytes; the `blobs`
// table registers each blob with its size and the number of references taken on it. A blob whose count
// is 0 and that no row names any more is removed, file and row, by collect_blobs.
//
// A reference is taken for one row (put_blob, retain_blob_row) and given back when that row stops
// naming the blob (release_blob, release_blob_ref). Files that have no row (an interrupted write, a
// registration that failed) are never looked at: collection works from the table alone.
//
// Lock order: the blob lock (BlobLock), then the writer turn. Every operation is blocking.

#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace quorvane::store::blobs {

inline constexpr std::string_view content_does_not_match_address = "Blob content does not match address";
inline constexpr std::string_view integrity_check_failed = "Blob integrity check failed";
inline constexpr std::string_view exceeds_size_limit = "Resource exceeds size limit";
inline constexpr std::string_view not_retained = "Blob is not retained";
inline constexpr std::string_view bad_hash_length = "Blob hash length";

// Blobs removed per collection transaction, so a large backlog goes in many short writer turns.
inline constexpr std::size_t collect_batch_size = 64;

// The folder "blobs" in the profile folder.
[[nodiscard]] std::filesystem::path blobs_root(const std::filesystem::path& profile_dir);
// profile/blobs/<hex 0-1>/<hex 2-3>/<hex>.
[[nodiscard]] std::filesystem::path blob_path(const std::filesystem::path& profile_dir,
                                              const contracts::Fingerprint& address);

// Writes the file of `bytes` (nothing when a file is already there) and verifies what lies under the
// address; registers nothing. The caller holds the store's blob lock so that collection cannot remove
// the file before the caller's reference protects it. Fails with Io, or with
// Conflict("Blob content does not match address") when the file at the address has other content.
[[nodiscard]] std::expected<contracts::Fingerprint, StoreError> write_blob_file(const Store& store,
                                                                                std::string_view bytes);

// Registers the blob with one reference, or adds one to a known blob (sizes and creation time kept).
// Runs on `connection`, which holds the writer turn, inside its transaction when one is open.
[[nodiscard]] std::expected<void, StoreError> retain_blob_row(sqlite::Connection& connection,
                                                              const contracts::Fingerprint& address,
                                                              std::uint64_t byte_count);

// Gives back one reference of the blob whose digest bytes are `hash` (as read from a hash column),
// inside the caller's transaction. Returns the rows changed: 0 when there is no such blob or its count
// is already 0, which is not an error here; the caller decides whether it matters.
[[nodiscard]] std::expected<std::uint64_t, StoreError> release_blob_ref(sqlite::Connection& connection,
                                                                        std::span<const std::uint8_t> hash);

// Stores `bytes` and takes one reference on them. A file written before a failing registration stays
// on disk without a reference.
[[nodiscard]] std::expected<contracts::Fingerprint, StoreError> put_blob(const Store& store,
                                                                         std::string_view bytes);

// All bytes of the blob, checked against the address: Conflict("Blob integrity check failed") when they
// differ, Io when the file is missing or unreadable.
[[nodiscard]] std::expected<contracts::Bytes, StoreError> read_blob(const Store& store,
                                                                    const contracts::Fingerprint& address);

// As read_blob, but refuses a blob larger than `limit` with Invalid("Resource exceeds size limit"),
// from its size before reading and again when the file grew while it was read; never buffers more than
// limit + 1 bytes. A blob exactly `limit` bytes long is returned.
[[nodiscard]] std::expected<contracts::Bytes, StoreError> read_blob_bounded(
    const Store& store, const contracts::Fingerprint& address, std::uint64_t limit);

// Gives back one reference in its own write; Conflict("Blob is not retained") when the blob has no row
// or its count is already 0. Never deletes a file.
[[nodiscard]] std::expected<void, StoreError> release_blob(const Store& store,
                                                           const contracts::Fingerprint& address);

// Removes every blob whose count is 0 and that none of the eight hash columns names, file and row, in
// batches of 64 per transaction. Returns how many were removed. A file already gone is not an error.
[[nodiscard]] std::expected<std::uint64_t, StoreError> collect_blobs(const Store& store);

}  // namespace quorvane::store::blobs
