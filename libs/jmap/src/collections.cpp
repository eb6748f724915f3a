#include "quorvane/jmap/collections.hpp"

#include "quorvane/jmap/calendar.hpp"
#include "quorvane/jmap/mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvane::jmap::collections {

using contracts::ProviderError;

namespace {

// A collection name in a text of ours: as long as a name a person would give, no longer.
constexpr std::size_t longest_name = 80;

std::string_view noun(Kind kind) {
    return kind == Kind::mailbox ? "mailbox" : "calendar";
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> name_of(
    std::shared_ptr<const transport::Connection> connection, Kind kind, std::string id) {
    std::vector<std::string> needs;
    if (kind == Kind::calendar) needs.emplace_back(calendar::capability);
    json::Value arguments(json::Value::Object{
        {"ids", json::Value(json::Value::Array{json::Value(id)})},
        {"properties", json::Value(json::Value::Array{json::Value("id"), json::Value("name")})}});
    std::string method = kind == Kind::mailbox ? "Mailbox/get" : "Calendar/get";
    auto answer = co_await connection->call(std::move(method), std::move(arguments), std::move(needs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto missing = mapping::strings(*answer, "notFound");
    if (missing && std::ranges::find(*missing, id) != missing->end()) co_return std::optional<std::string>();
    if (const auto* list = (*answer)["list"].as_array())
        for (const auto& record : *list)
            if (record["id"] == json::Value(id))
                if (const std::string* name = record["name"].as_string())
                    co_return std::optional<std::string>(*name);
    co_return std::unexpected(session::protocol("JMAP result field is missing"));
}

asio::awaitable<ProviderError> unless_gone(std::shared_ptr<const transport::Connection> connection, Kind kind,
                                           std::string id, ProviderError failure) {
    if (!failure.is<ProviderError::Invalid>() && !failure.is<ProviderError::Conflict>()) co_return failure;
    auto named = co_await name_of(std::move(connection), kind, std::move(id));
    if (named && !*named) co_return ProviderError::not_found();
    co_return failure;
}

asio::awaitable<ProviderError> refusal(std::shared_ptr<const transport::Connection> connection, Kind kind,
                                       std::string id, std::string record, json::Value refused) {
    if (!transport::refusal_of_record(refused)) co_return transport::set_error(refused, record);
    auto named = co_await name_of(std::move(connection), kind, std::move(id));
    if (!named) co_return transport::set_error(refused, record);
    if (!*named) co_return ProviderError::not_found();
    co_return transport::set_error(refused, fmt::format("{} in {} \"{}\"", record, noun(kind),
                                                        transport::server_text(**named, longest_name)));
}

}  // namespace quorvane::jmap::collections
