#pragma once
// The JSON columns of a background job: the `source_json` and `target_json` scopes. The kind and
// state are enumerations.hpp's; the options are any JSON value (json::Value), a mail transfer
// plan being the shared model's TransferPlan with its TransferSource and MessageMeta entries,
// kept exactly as their contracts write them.

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/transfer_plan.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/store/records/enumerations.hpp"

#include <string_view>
#include <tuple>
#include <vector>

namespace quorvane::store::records {

// What a job reads or where it writes. SQL extracts `account_id` by path and compares it as text
// or as an integer, which a string of decimal digits serves both ways.
struct Scope {
    contracts::LocalId account_id;
    std::vector<contracts::LocalId> folder_ids;
    std::vector<contracts::LocalId> calendar_ids;
    std::vector<contracts::LocalId> addressbook_ids;
    bool recursive = false;  // sub-folders included
    friend bool operator==(const Scope&, const Scope&) = default;
};

// Whether a job of `kind` keeps a mail transfer plan, respectively a calendar transfer plan, in
// its options.
[[nodiscard]] bool is_message_transfer(JobKind kind);
[[nodiscard]] bool is_calendar_transfer(JobKind kind);

}  // namespace quorvane::store::records

template <>
struct quorvane::json::Codec<quorvane::store::records::Scope> : RecordCodec<quorvane::store::records::Scope> {
    using T = quorvane::store::records::Scope;
    static constexpr std::string_view name = "Scope";
    static constexpr auto fields =
        std::tuple{field("account_id", &T::account_id), field("folder_ids", &T::folder_ids),
                   field("calendar_ids", &T::calendar_ids), field("addressbook_ids", &T::addressbook_ids),
                   field("recursive", &T::recursive)};
};
