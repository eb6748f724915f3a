// The mail changes of a desktop account: flags, moves and deletions (a move into Deleted Items),
// one message at a time, and the one write request every Graph write travels through.

#include "quorvane/graph/provider.hpp"

#include <quorvane/httpkit/answers.hpp>
#include <quorvane/json/codec.hpp>

#include <utility>

namespace quorvane::graph {

using contracts::AuthKind;
using contracts::RemoteRef;

namespace {

const httpkit::StatusTable& write_status_table() {
    static const httpkit::StatusTable table(
        {
            httpkit::on_status(401, ProviderError::auth(AuthKind::SignInRequired)),
            httpkit::on_status(403, ProviderError::auth(AuthKind::PermissionDenied)),
            httpkit::on_status(404, ProviderError::not_found()),
            httpkit::on_status(409, ProviderError::conflict()),
            httpkit::on_status(412, ProviderError::conflict()),
            httpkit::on_status(429, httpkit::Throttle{.fallback_delay = default_retry_delay,
                                                      .read_delay = &write_retry_after}),
        },
        ProviderError::invalid("Microsoft change was not confirmed"));
    return table;
}

// The server may have carried out a write whose answer never came: the caller reads the state
// again before it tries once more.
ProviderError unconfirmed() {
    return ProviderError::invalid("Microsoft change could not be confirmed. Refresh before trying again");
}

}  // namespace

contracts::Async<json::Value> GraphProvider::write_request(std::string method,
                                                           std::vector<std::string> segments,
                                                           std::optional<std::string> change_key,
                                                           std::optional<json::Value> body) const {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    auto token = co_await tokens_->token();
    if (!token) co_return std::unexpected(token.error());
    auto target = url(segments);
    if (!target) co_return std::unexpected(target.error());
    http::Request request = client_->request(method, target->href(), max_json_bytes);
    request.headers.push_back({"Authorization", "Bearer " + std::string(token->reveal())});
    request.headers.push_back({"Prefer", std::string(write_prefer_header)});
    if (change_key) {
        if (change_key->empty() || change_key->find_first_of("\"\r\n") != std::string::npos)
            co_return std::unexpected(invalid());
        request.headers.push_back({"If-Match", "W/\"" + *change_key + "\""});
    }
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = json::to_text(*body);
    }
    // Sent once: a write is never repeated, not even by the client after a broken connection.
    request.repeatable = false;
    // A refusal's status says all that is read of it.
    request.error_body_bytes = [](int) -> std::uint64_t { return 0; };
    auto answer = co_await client_->send(std::move(request));
    if (!answer) {
        if (answer.error().kind == http::ErrorKind::too_large) co_return std::unexpected(invalid());
        co_return std::unexpected(unconfirmed());
    }
    if (answer->status == 401) {
        co_await tokens_->invalidate(std::move(*token));
        co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    }
    auto text = httpkit::read_body(write_status_table(), std::move(*answer), target->href(), max_json_bytes,
                                   client_->clock().now());
    if (!text && text.error().is<ProviderError::TooLarge>()) co_return std::unexpected(invalid());
    if (!text) co_return std::unexpected(text.error());
    if (text->empty()) co_return json::Value();
    co_return parse_json(*text);
}

contracts::Async<std::vector<RemoteRef>> GraphProvider::move_to_folder(std::vector<RemoteRef> messages,
                                                                       RemoteRef destination) const {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (auto own = check(destination); !own) co_return std::unexpected(own.error());
    for (const auto& message : messages)
        if (auto own = check(message); !own) co_return std::unexpected(own.error());
    std::vector<RemoteRef> out;
    out.reserve(messages.size());
    for (auto& message : messages) {
        auto state = co_await message_state(message);
        if (!state) co_return std::unexpected(state.error());
        // Already there (an earlier attempt moved it): nothing to send.
        const std::string* parent = (*state)["parentFolderId"].as_string();
        if (parent != nullptr && *parent == destination.remote_id) {
            out.push_back(std::move(message));
            continue;
        }
        std::vector<std::string> segments{"me", "messages", message.remote_id, "move"};
        json::Value body(json::Value::Object{{"destinationId", json::Value(destination.remote_id)}});
        auto moved = co_await write_request("POST", std::move(segments), std::nullopt, std::move(body));
        if (!moved) co_return std::unexpected(moved.error());
        // Immutable ids survive a move: an answer with another id is not this message.
        const std::string* id = (*moved)["id"].as_string();
        if (!moved->is_object() || id == nullptr || id->empty() || *id != message.remote_id)
            co_return std::unexpected(invalid());
        out.push_back(remote(*id));
    }
    co_return out;
}

contracts::Async<void> GraphProvider::move_to_deleted_items(std::vector<RemoteRef> messages,
                                                            bool permanent) const {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (permanent) co_return std::unexpected(ProviderError::unsupported("Microsoft permanent deletion"));
    for (const auto& message : messages)
        if (auto own = check(message); !own) co_return std::unexpected(own.error());
    auto lookup = url({"me", "mailFolders", "deleteditems"});
    if (!lookup) co_return std::unexpected(lookup.error());
    lookup->append_query_pair("$select", "id");
    auto folder = co_await get_json(std::move(*lookup));
    if (!folder) co_return std::unexpected(folder.error());
    auto id = string(*folder, "id");
    if (!id) co_return std::unexpected(id.error());
    auto moved = co_await move_to_folder(std::move(messages), remote(std::move(*id)));
    if (!moved) co_return std::unexpected(moved.error());
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> GraphProvider::set_flags(std::vector<RemoteRef> messages,
                                                contracts::FlagsPatch change) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    // Graph keeps only read and flagged; setting what it cannot store must not pass as done.
    if (change.answered == true || change.forwarded == true || change.deleted == true ||
        change.junk == true || change.draft == false)
        co_return std::unexpected(ProviderError::unsupported("Microsoft flag change"));
    for (const auto& message : messages)
        if (auto own = check(message); !own) co_return std::unexpected(own.error());
    json::Value::Object body;
    if (change.seen) body["isRead"] = json::Value(*change.seen);
    if (change.flagged)
        body["flag"] = json::Value(
            json::Value::Object{{"flagStatus", json::Value(*change.flagged ? "flagged" : "notFlagged")}});
    if (body.empty()) co_return std::expected<void, ProviderError>{};
    for (const auto& message : messages) {
        std::vector<std::string> segments{"me", "messages", message.remote_id};
        json::Value patch(body);
        auto patched = co_await write_request("PATCH", std::move(segments), std::nullopt, std::move(patch));
        if (!patched) co_return std::unexpected(patched.error());
    }
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<std::vector<RemoteRef>> GraphProvider::move_messages(std::vector<RemoteRef> messages,
                                                                      RemoteRef target) {
    co_return co_await move_to_folder(std::move(messages), std::move(target));
}

contracts::Async<void> GraphProvider::delete_messages(std::vector<RemoteRef> messages, bool permanently) {
    co_return co_await move_to_deleted_items(std::move(messages), permanently);
}

contracts::Async<void> GraphProvider::cleanup_transferred(RemoteRef message) {
    std::vector<RemoteRef> one;
    one.push_back(std::move(message));
    co_return co_await move_to_deleted_items(std::move(one), false);
}

}  // namespace quorvane::graph
