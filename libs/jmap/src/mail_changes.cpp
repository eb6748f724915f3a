// Changes to messages already on the server: flags, keywords, copies, moves and deletion. All but
// permanent deletion are one patch applied in batches of the server's set limit, each batch guarded
// by the Email state read just before it, so a batch never lands on messages changed meanwhile.

#include "quorvane/jmap/answers.hpp"
#include "quorvane/jmap/mail.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/provider.hpp"

#include <algorithm>

namespace quorvane::jmap {

using contracts::RemoteRef;
using session::protocol;

namespace {

std::size_t set_batch(const Session& session) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(session.max_objects_in_set, 1, Session::max_objects_cap));
}

bool forbidden(const json::Value& answer, std::string_view failure, std::string_view id) {
    const json::Value* refused = answer[failure].find(id);
    return refused != nullptr && (*refused)["type"] == json::Value("forbidden");
}

// Every id confirmed under `success`, in order; the first refusal or silence ends it.
std::expected<void, ProviderError> confirm(const json::Value& answer, std::string_view success,
                                           std::string_view failure, const std::vector<RemoteRef>& batch,
                                           bool tolerate_not_found, JmapProvider::Refusal refusal) {
    for (const auto& message : batch) {
        auto ok =
            mail::set_outcome(answer, success, failure, message.remote_id, tolerate_not_found, "message");
        if (ok) continue;
        if (refusal == JmapProvider::Refusal::not_permitted && forbidden(answer, failure, message.remote_id))
            return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
        return ok;
    }
    return {};
}

}  // namespace

contracts::Async<void> JmapProvider::patch_emails(ConnectionRef connection, std::vector<RemoteRef> messages,
                                                  json::Value patch, Refusal refusal) {
    auto self = shared(*this);
    for (const auto& message : messages)
        if (auto ok = check(message); !ok) co_return std::unexpected(ok.error());
    const std::size_t size = set_batch(connection->session);
    for (std::size_t start = 0; start < messages.size(); start += size) {
        const std::vector<RemoteRef> batch(
            messages.begin() + static_cast<std::ptrdiff_t>(start),
            messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), start + size)));
        auto state = co_await mail::email_state(connection);
        if (!state) co_return std::unexpected(state.error());
        json::Value::Object update;
        for (const auto& message : batch)
            update[message.remote_id] = patch;
        json::Value arguments(json::Value::Object{{"ifInState", json::Value(*state)},
                                                  {"update", json::Value(std::move(update))}});
        std::string method = "Email/set";
        auto answer = co_await connection->call(std::move(method), std::move(arguments));
        if (!answer) co_return std::unexpected(answer.error());
        if (auto ok = confirm(*answer, "updated", "notUpdated", batch, false, refusal); !ok)
            co_return std::unexpected(ok.error());
    }
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> JmapProvider::patch_emails(std::vector<RemoteRef> messages, json::Value patch) {
    auto self = shared(*this);
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(connection.error());
    co_return co_await patch_emails(std::move(*connection), std::move(messages), std::move(patch),
                                    Refusal::not_permitted);
}

contracts::Async<void> JmapProvider::set_flags(std::vector<RemoteRef> messages,
                                               contracts::FlagsPatch change) {
    auto self = shared(*this);
    json::Value::Object patch;
    const std::pair<const std::optional<bool>*, std::string_view> flags[] = {
        {&change.seen, mapping::seen},         {&change.flagged, mapping::flagged},
        {&change.answered, mapping::answered}, {&change.forwarded, mapping::forwarded},
        {&change.draft, mapping::draft},       {&change.deleted, mapping::deleted},
        {&change.junk, mapping::junk}};
    for (const auto& [flag, keyword] : flags)
        if (*flag)
            patch["keywords/" + mapping::pointer(keyword)] = **flag ? json::Value(true) : json::Value();
    co_return co_await patch_emails(std::move(messages), json::Value(std::move(patch)));
}

contracts::Async<void> JmapProvider::set_keywords(std::vector<RemoteRef> messages,
                                                  std::vector<std::string> add,
                                                  std::vector<std::string> remove) {
    auto self = shared(*this);
    json::Value::Object patch;
    for (const auto& word : add) {
        auto checked = mapping::keyword(word);
        if (!checked) co_return std::unexpected(checked.error());
        patch["keywords/" + mapping::pointer(*checked)] = json::Value(true);
    }
    for (const auto& word : remove) {
        auto checked = mapping::keyword(word);
        if (!checked) co_return std::unexpected(checked.error());
        patch["keywords/" + mapping::pointer(*checked)] = json::Value();
    }
    co_return co_await patch_emails(std::move(messages), json::Value(std::move(patch)));
}

contracts::Async<std::vector<RemoteRef>> JmapProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                     RemoteRef target) {
    auto self = shared(*this);
    if (auto ok = check(target); !ok) co_return std::unexpected(ok.error());
    json::Value patch(
        json::Value::Object{{"mailboxIds/" + mapping::pointer(target.remote_id), json::Value(true)}});
    auto done = co_await patch_emails(messages, std::move(patch));
    if (!done) co_return std::unexpected(done.error());
    co_return messages;
}

contracts::Async<std::vector<RemoteRef>> JmapProvider::move_messages(std::vector<RemoteRef> messages,
                                                                     RemoteRef target) {
    auto self = shared(*this);
    if (auto ok = check(target); !ok) co_return std::unexpected(ok.error());
    json::Value patch(json::Value::Object{
        {"mailboxIds", json::Value(json::Value::Object{{target.remote_id, json::Value(true)}})}});
    auto done = co_await patch_emails(messages, std::move(patch));
    if (!done) co_return std::unexpected(done.error());
    co_return messages;
}

contracts::Async<void> JmapProvider::delete_messages(std::vector<RemoteRef> messages, bool permanently) {
    auto self = shared(*this);
    for (const auto& message : messages)
        if (auto ok = check(message); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(connection.error());
    if (!permanently) {
        auto trash = co_await role_folder(*connection, contracts::FolderRole::Trash);
        if (!trash) co_return std::unexpected(trash.error());
        auto moved = co_await move_messages(std::move(messages), trash->remote);
        if (!moved) co_return std::unexpected(moved.error());
        co_return std::expected<void, ProviderError>{};
    }
    const std::size_t size = set_batch((*connection)->session);
    for (std::size_t start = 0; start < messages.size(); start += size) {
        const std::vector<RemoteRef> batch(
            messages.begin() + static_cast<std::ptrdiff_t>(start),
            messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), start + size)));
        json::Value::Array ids;
        for (const auto& message : batch)
            ids.emplace_back(message.remote_id);
        json::Value arguments(json::Value::Object{{"destroy", json::Value(std::move(ids))}});
        std::string method = "Email/set";
        auto answer = co_await (*connection)->call(std::move(method), std::move(arguments));
        if (!answer) co_return std::unexpected(answer.error());
        if (auto ok = confirm(*answer, "destroyed", "notDestroyed", batch, true, Refusal::not_permitted); !ok)
            co_return std::unexpected(ok.error());
    }
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quorvane::jmap
