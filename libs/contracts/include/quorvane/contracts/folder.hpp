#pragma once
// Mail folders as a provider lists them: the folder on the server (RemoteFolder), its special
// purpose (FolderRole) and its message counts (FolderCounts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::contracts {

enum class FolderRole : std::uint8_t {
    Inbox,
    Drafts,
    Sent,
    Junk,
    Trash,
    Archive,
    Outbox,
    All,
    Flagged,
    Important
};

struct FolderCounts {
    std::uint32_t total = 0;
    std::uint32_t unread = 0;  // taken as the server says, even above `total`
    friend bool operator==(const FolderCounts&, const FolderCounts&) = default;
};

struct RemoteFolder {
    RemoteRef remote;
    std::optional<RemoteRef> parent;  // absent for a top-level folder
    std::string name;                 // the folder's own name
    std::string full_path;            // its path from the top, as the server presents it
    std::optional<FolderRole> role;   // absent for an ordinary folder
    FolderCounts counts;
    bool is_subscribed = false;
    friend bool operator==(const RemoteFolder&, const RemoteFolder&) = default;
};

// The lower-case text of a role: its JSON form and the store's `folders.role` column.
[[nodiscard]] std::string_view to_text(FolderRole role);
// The role of a lower-case text; capitalised names are not roles.
[[nodiscard]] std::optional<FolderRole> folder_role_from_text(std::string_view text);

}  // namespace quorvane::contracts

// Written and read only in lower case, unlike every other enumeration of the shared records:
// the store's `role` column holds the same texts.
template <>
struct quorvane::json::Codec<quorvane::contracts::FolderRole> : EnumCodec<quorvane::contracts::FolderRole> {
    using R = quorvane::contracts::FolderRole;
    static constexpr EnumCase<R> cases[] = {
        {R::Inbox, "inbox"},     {R::Drafts, "drafts"},       {R::Sent, "sent"},     {R::Junk, "junk"},
        {R::Trash, "trash"},     {R::Archive, "archive"},     {R::Outbox, "outbox"}, {R::All, "all"},
        {R::Flagged, "flagged"}, {R::Important, "important"},
    };
};

template <>
struct quorvane::json::Codec<quorvane::contracts::FolderCounts>
    : RecordCodec<quorvane::contracts::FolderCounts> {
    using C = quorvane::contracts::FolderCounts;
    static constexpr std::string_view name = "FolderCounts";
    static constexpr auto fields = std::tuple{field("total", &C::total), field("unread", &C::unread)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::RemoteFolder>
    : RecordCodec<quorvane::contracts::RemoteFolder> {
    using F = quorvane::contracts::RemoteFolder;
    static constexpr std::string_view name = "RemoteFolder";
    static constexpr auto fields = std::tuple{field("remote", &F::remote),
                                              field("parent", &F::parent),
                                              field("name", &F::name),
                                              field("full_path", &F::full_path),
                                              field("role", &F::role),
                                              field("counts", &F::counts),
                                              field("is_subscribed", &F::is_subscribed)};
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::FolderRole> {
    static constexpr TypeName name{"FolderRole", "quorvane_contracts::model"};
    static TypeDescription describe() { return describe_enumeration<FolderRole>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::FolderCounts> {
    static constexpr TypeName name{"FolderCounts", "quorvane_contracts::model"};
    static TypeDescription describe() { return describe_record<FolderCounts>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::RemoteFolder> {
    static constexpr TypeName name{"RemoteFolder", "quorvane_contracts::support"};
    static TypeDescription describe() { return describe_record<RemoteFolder>(name); }
};
