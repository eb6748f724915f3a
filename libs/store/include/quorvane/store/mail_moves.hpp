#pragma once
// Moving messages between folders of the Local Folders account, whose mail exists only in this store: a
// direct change in one transaction (every selected message moves or none does), with nothing queued
// for a server. Folders of server accounts are refused; their moves go through synchronisation.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <span>

namespace quorvane::store::mail_moves {

// The most messages one move takes, counted before repeated ids are merged.
inline constexpr std::size_t max_messages = 256;

// Moves the messages (1 to 256 ids; repeats count once) into `target`, in ascending id order. A message
// already there is left alone; one notice names the moved ids, and none is published when nothing moved.
// Invalid "Select between 1 and 256 messages", NotFound (target or a message), Unsupported "Remote moves
// require durable synchronization", Invalid "Choose an ordinary mail folder", Forbidden (a message of
// another account), Conflict "This message has an active draft or transfer operation".
[[nodiscard]] std::expected<void, StoreError> move_local_messages(
    const Store& store, std::span<const contracts::LocalId> messages, contracts::LocalId target);

}  // namespace quorvane::store::mail_moves
