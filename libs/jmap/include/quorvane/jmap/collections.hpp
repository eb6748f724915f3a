#pragma once
// One collection of the account (a mailbox or a calendar) asked for by its id: whether the server still
// holds it, and its name. A collection another client deleted makes a query of it match nothing, look
// changed or be refused, and a write into it be refused in the server's own words ("invalidProperties"
// naming "mailboxIds" or "calendarIds", "forbidden", ...); only the collection itself says which. What
// the server says it no longer holds is NotFound, as for a folder of any other source.

#include "quorvane/jmap/transport.hpp"

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::jmap::collections {

enum class Kind { mailbox, calendar };

// The collection's name; nothing when the server answers that it holds no collection of that id; the
// request's error when it cannot be told.
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, contracts::ProviderError>> name_of(
    std::shared_ptr<const transport::Connection> connection, Kind kind, std::string id);

// `failure`, unless the collection is gone: then NotFound. Only a failure that a collection gone may
// cause (Invalid or Conflict) asks; a failure to reach the server would meet the question too.
[[nodiscard]] asio::awaitable<contracts::ProviderError> unless_gone(
    std::shared_ptr<const transport::Connection> connection, Kind kind, std::string id,
    contracts::ProviderError failure);

// The server's refusal (the SetError `refused`) of one `record` ("message", "event") written into the
// collection: NotFound when the collection is gone; otherwise transport::set_error, naming the
// collection when the refusal is the record's own ("Server refused the event in calendar "Work":
// forbidden").
[[nodiscard]] asio::awaitable<contracts::ProviderError> refusal(
    std::shared_ptr<const transport::Connection> connection, Kind kind, std::string id, std::string record,
    json::Value refused);

}  // namespace quorvane::jmap::collections
