#pragma once
// The full-text entry of a message and the sidecar that keeps its indexed texts. The index is
// contentless: an entry can be removed only by repeating the exact texts it was made of, which is why a
// message that may be deleted later keeps them in its sidecar.
//
// All of them run on the caller's connection (inside its write transaction where they write) and never
// begin, commit or publish.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/message_columns.hpp>

#include <expected>
#include <string_view>

namespace quorvane::store::messages {

// The sidecar of the message: all members absent for a NULL column; no row is the statement layer's
// failure; a text that does not read is Json.
[[nodiscard]] std::expected<records::MessageSidecar, StoreError> load_sidecar(sqlite::Connection& connection,
                                                                              contracts::LocalId message);

// Adds the entry (its rowid is the message id) and the map row; a message already indexed fails on the
// map's primary key.
[[nodiscard]] std::expected<void, StoreError> index_search_document(sqlite::Connection& connection,
                                                                    contracts::LocalId message,
                                                                    const records::SearchDocument& document);

// The index's delete command with the texts that were indexed, then the map row.
[[nodiscard]] std::expected<void, StoreError> remove_search_document(sqlite::Connection& connection,
                                                                     contracts::LocalId message,
                                                                     const records::SearchDocument& document);

// The entry made of the texts the sidecar keeps, removed as remove_search_document does; Conflict(missing)
// when the sidecar keeps none.
[[nodiscard]] std::expected<void, StoreError> remove_indexed_message(sqlite::Connection& connection,
                                                                     contracts::LocalId message,
                                                                     std::string_view missing);

}  // namespace quorvane::store::messages
