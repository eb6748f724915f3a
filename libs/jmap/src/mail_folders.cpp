// Mailboxes of the workspace account: the full listing every folder operation starts from, the
// folder of a role, and creating, renaming and deleting folders. No cache: each call lists afresh.

#include "quorvane/jmap/answers.hpp"
#include "quorvane/jmap/mail.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/provider.hpp"

#include <map>

namespace quorvane::jmap {

using contracts::RemoteFolder;
using contracts::RemoteRef;
using session::protocol;

// Maps folder operations onto the JMAP calls Mailbox/get and Mailbox/set. This coroutine sends
// Mailbox/get, decodes the list and hands the records, with an index by id, to the mapping step; a
// missing list, a malformed record or a repeated id fails the whole listing. The operations that
// change folders check their arguments first, then take a connection from writable(), while plain
// listing takes one from session(). Creation lists after its change to return the finished folder,
// deletion lists before it to inspect the target, and renaming does not list. Each coroutine holds
// a shared pointer to the provider so that it outlives every suspension.
contracts::Async<std::vector<RemoteFolder>> JmapProvider::folders_with(ConnectionRef connection) {
    auto self = shared_from_this();
    json::Value arguments(json::Value::Object{});
    std::string method = "Mailbox/get";
    auto answer = co_await connection->call(std::move(method), std::move(arguments));
    if (!answer) co_return std::unexpected(answer.error());
    const auto* list = answer->find("list");
    if (list == nullptr) co_return std::unexpected(protocol("JMAP result list is missing"));
    auto mailboxes = decode_mailboxes(*list);
    if (!mailboxes) co_return std::unexpected(protocol(malformed_records_text(mailboxes.error())));
    std::map<std::string, mapping::WireMailbox, std::less<>> by_id;
    for (const auto& m : *mailboxes)
        by_id.emplace(m.id, m);
    // emplace keeps the first record of an id and drops later ones, so a smaller map reveals a
    // repeat: three mailboxes with ids a, b, a give two entries, and the listing is refused.
    if (by_id.size() < mailboxes->size()) co_return std::unexpected(protocol("Duplicate remote folders"));
    co_return mapping::folders(*mailboxes, by_id, account_id_);
}

// Searches a fresh listing in its order and returns the first folder with the role; a folder
// without a role never matches. No match is a protocol error, not an empty result.
contracts::Async<RemoteFolder> JmapProvider::role_folder(ConnectionRef connection,
                                                         contracts::FolderRole role) {
    auto self = shared_from_this();
    auto folders = co_await folders_with(std::move(connection));
    if (!folders) co_return std::unexpected(folders.error());
    for (auto& folder : *folders)
        if (folder.role == role) co_return std::move(folder);
    co_return std::unexpected(protocol("The account is missing a required role folder"));
}

contracts::Async<std::vector<RemoteFolder>> JmapProvider::list_folders() {
    auto self = shared_from_this();
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(connection.error());
    co_return co_await folders_with(std::move(*connection));
}

contracts::Async<RemoteFolder> JmapProvider::create_folder(std::optional<RemoteRef> parent,
                                                           std::string name) {
    auto self = shared_from_this();
    // The name and the optional parent are checked before a connection is requested, so bad input
    // costs no network call.
    if (auto ok = mapping::folder_name(name); !ok) co_return std::unexpected(ok.error());
    if (parent)
        if (auto ok = check(*parent); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(connection.error());

    // Without a parent, parentId is sent as an explicit null, which in JMAP places the mailbox at
    // the top level.
    json::Value::Object spec{{"isSubscribed", json::Value(true)},
                             {"name", json::Value(name)},
                             {"parentId", parent ? json::Value(parent->remote_id) : json::Value()}};
    json::Value arguments(json::Value::Object{
        {"create", json::Value(json::Value::Object{{"qv", json::Value(std::move(spec))}})}});
    std::string method = "Mailbox/set";
    auto answer = co_await (*connection)->call(std::move(method), std::move(arguments));
    if (!answer) co_return std::unexpected(answer.error());
    // The key "qv" is the creation id chosen in the request; the server files its answer under the
    // same key, in created or notCreated, so both places must agree.
    if (auto ok = mail::set_outcome(*answer, "created", "notCreated", "qv", false, "folder"); !ok)
        co_return std::unexpected(ok.error());
    const auto* created = answer->find("created");
    const auto* entry = created != nullptr && created->is_object() ? created->find("qv") : nullptr;
    const auto* id = entry != nullptr && entry->is_object() ? entry->find("id") : nullptr;
    if (id == nullptr || !id->is_string())
        co_return std::unexpected(protocol("JMAP result field is missing"));
    const std::string new_id = *id->as_string();

    // The server now holds the folder, so an error from here on does not mean that nothing was
    // created. The listing supplies the complete RemoteFolder, matched by the new id.
    auto folders = co_await folders_with(*connection);
    if (!folders) co_return std::unexpected(folders.error());
    for (auto& folder : *folders)
        if (folder.remote.remote_id == new_id) co_return std::move(folder);
    co_return std::unexpected(ProviderError::not_found());
}

contracts::Async<void> JmapProvider::rename_folder(RemoteRef folder, std::string new_name) {
    auto self = shared_from_this();
    if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    if (auto ok = mapping::folder_name(new_name); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(connection.error());
    // An update in JMAP is a patch: with only the name sent, the parent and other properties keep
    // their values.
    json::Value::Object change{{"name", json::Value(new_name)}};
    json::Value arguments(json::Value::Object{
        {"update", json::Value(json::Value::Object{{folder.remote_id, json::Value(std::move(change))}})}});
    std::string method = "Mailbox/set";
    auto answer = co_await (*connection)->call(std::move(method), std::move(arguments));
    if (!answer) co_return std::unexpected(answer.error());
    // The update was keyed by the remote id, so its outcome is looked up under that id.
    co_return mail::set_outcome(*answer, "updated", "notUpdated", folder.remote_id, false, "folder");
}

contracts::Async<void> JmapProvider::delete_folder(RemoteRef folder) {
    auto self = shared_from_this();
    if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(connection.error());
    // The connection is copied, not moved, because the destroy call below still needs it.
    auto folders = co_await folders_with(*connection);
    if (!folders) co_return std::unexpected(folders.error());
    // Points into the listing, which must stay alive and unchanged while the pointer is used.
    const RemoteFolder* found = nullptr;
    for (const auto& f : *folders)
        if (found == nullptr && f.remote.remote_id == folder.remote_id) found = &f;
    if (found == nullptr) co_return std::unexpected(ProviderError::not_found());
    // The role comes from the fresh listing, not from the caller, and is tested before any destroy
    // request goes out.
    if (found->role) co_return std::unexpected(protocol("Role folders cannot be deleted"));
    // With onDestroyRemoveEmails false, the server refuses to destroy a mailbox that still
    // contains messages, and that refusal comes back through notDestroyed.
    json::Value arguments(
        json::Value::Object{{"destroy", json::Value(json::Value::Array{json::Value(folder.remote_id)})},
                            {"onDestroyRemoveEmails", json::Value(false)}});
    std::string method = "Mailbox/set";
    auto answer = co_await (*connection)->call(std::move(method), std::move(arguments));
    if (!answer) co_return std::unexpected(answer.error());
    // JMAP reports destroyed as an array of ids, whereas created and updated are objects keyed by
    // id; this call alone passes true.
    co_return mail::set_outcome(*answer, "destroyed", "notDestroyed", folder.remote_id, true, "folder");
}

}  // namespace quorvane::jmap
