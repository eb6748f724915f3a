#pragma once
// The vocabulary of a migration: what the source offers and where it can go (Catalog with
// Collection and Destination), what the user chose (Selection), what a run copies (Plan), how far
// a run has come (RunView with Counts and KindCounts), why it waits (RetryInfo) and how it ended
// (Report with Failure). The JSON text of a record is at once its column in the journal and its
// form on the command bridge, so the field tables below fix member names and order for both.
// Every optional member is written as null when absent, never left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvane/contracts/folder.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::migration::model {

using contracts::LocalId;
using contracts::RemoteFolder;
using contracts::RemoteRef;

// The ordinal order is the order of a run view's `kinds` and of a catalog's collections.
enum class DataKind { Mail, Calendar, Contacts, Tasks };

inline constexpr DataKind all_data_kinds[] = {DataKind::Mail, DataKind::Calendar, DataKind::Contacts,
                                              DataKind::Tasks};

// "mail", "calendar", "contacts", "tasks": the JSON form, the journal's `items.kind` and the first
// part of every collection key.
[[nodiscard]] std::string_view wire_name(DataKind kind);
// Exactly the four wire names, case-sensitive.
[[nodiscard]] std::optional<DataKind> data_kind_of(std::string_view wire_name);

struct Collection {
    std::string key;  // "{wire name}:{remote_id of remote}"; never changes
    DataKind kind = DataKind::Mail;
    RemoteRef remote;                    // the collection on the source account
    std::string name;                    // mail: the folder's full path; others: their own name
    std::optional<RemoteFolder> folder;  // mail only: the source folder as listed
    std::optional<RemoteRef> target;     // the destination collection; null in a catalog
    friend bool operator==(const Collection&, const Collection&) = default;
};

struct Destination {
    DataKind kind = DataKind::Mail;
    RemoteRef remote;
    std::string name;
    friend bool operator==(const Destination&, const Destination&) = default;
};

struct Catalog {
    std::vector<Collection> collections;    // grouped by kind in ordinal order, targets null
    std::vector<Destination> destinations;  // where calendars, contacts and tasks can go
    friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Sent by the front end; the back end reads it and never writes it.
struct Selection {
    std::string key;
    std::optional<RemoteRef> target;  // null for mail, whose folders are mapped automatically
    friend bool operator==(const Selection&, const Selection&) = default;
};

// Item counters over a run, or over the items of one kind of a run.
// already_present <= verified; verified + failed <= total; bytes and attachments count verified
// items only.
struct Counts {
    std::uint64_t total = 0;
    std::uint64_t verified = 0;
    std::uint64_t already_present = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes = 0;
    std::uint64_t attachments = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
};

struct KindCounts {
    DataKind kind = DataKind::Mail;
    Counts counts;
    friend bool operator==(const KindCounts&, const KindCounts&) = default;
};

// Why a run waits or needs a new sign-in; failure classification decides every value.
struct RetryInfo {
    std::string side;                          // "source" or "destination"
    std::string operation;                     // the step that failed
    std::optional<std::string> server;         // host name of the failing server, when known
    std::optional<std::uint16_t> http_status;  // of the failed answer, when there was one
    std::string reason;  // rate_limit, upload_quota, unavailable, server_busy, connection, authentication
    std::uint64_t delay_seconds = 0;
    bool server_delay = false;  // the server stated the delay; false when a default was taken
    friend bool operator==(const RetryInfo&, const RetryInfo&) = default;
};

// One run as the front end sees it; computed from the journal on every request, never stored.
// Timestamps are Unix seconds.
struct RunView {
    std::string id;  // the run's row id in decimal
    LocalId source;
    LocalId target;
    std::string
        state;  // running, waiting, auth_required, paused, completed, completed_with_errors, cancelled
    std::string phase;  // inventory, copy, finished
    std::string source_email;
    std::string target_email;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> finished_at;
    std::optional<std::int64_t> retry_at;
    std::optional<std::string> detail;
    std::optional<RetryInfo> retry_info;
    std::optional<std::string> current_collection;
    bool inventory_complete = false;
    Counts counts;                  // the member-wise sum of `kinds`
    std::vector<KindCounts> kinds;  // always four, in ordinal order
    std::uint64_t collections_done = 0;
    std::uint64_t collections_total = 0;
    friend bool operator==(const RunView&, const RunView&) = default;
};

struct Failure {
    std::string kind;       // the wire name as the journal keeps it, deliberately not re-checked
    std::string source_id;  // remote_id of the item's source reference
    std::string reason;     // the failure text recorded for the item
    friend bool operator==(const Failure&, const Failure&) = default;
};

struct Report {
    RunView run;
    std::vector<Failure> failures;
    std::string scope;
    friend bool operator==(const Report&, const Report&) = default;
};

}  // namespace quorvane::migration::model

namespace quorvane::migration {

// The fixed description of one run, kept only in the journal (never sent to the front end).
struct Plan {
    contracts::LocalId source;
    contracts::LocalId target;
    std::string source_email;
    std::string target_email;
    std::vector<model::Collection> collections;  // in selection order, with their targets
    friend bool operator==(const Plan&, const Plan&) = default;
};

}  // namespace quorvane::migration

// ---------------------------------------------------------------------------------------------
// JSON forms. Readers take members in any order, missing optionals as null, and (for the records
// the journal stores) the positional array form as well; duplicates and wrong types fail.

template <>
struct quorvane::json::Codec<quorvane::migration::model::DataKind>
    : EnumCodec<quorvane::migration::model::DataKind> {
    using K = quorvane::migration::model::DataKind;
    static constexpr EnumCase<K> cases[] = {
        {K::Mail, "mail"}, {K::Calendar, "calendar"}, {K::Contacts, "contacts"}, {K::Tasks, "tasks"}};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::Collection>
    : RecordCodec<quorvane::migration::model::Collection> {
    using R = quorvane::migration::model::Collection;
    static constexpr std::string_view name = "Collection";
    static constexpr auto fields =
        std::tuple{field("key", &R::key),   field("kind", &R::kind),     field("remote", &R::remote),
                   field("name", &R::name), field("folder", &R::folder), field("target", &R::target)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::Destination>
    : RecordCodec<quorvane::migration::model::Destination> {
    using R = quorvane::migration::model::Destination;
    static constexpr std::string_view name = "Destination";
    static constexpr auto fields =
        std::tuple{field("kind", &R::kind), field("remote", &R::remote), field("name", &R::name)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::Catalog>
    : RecordCodec<quorvane::migration::model::Catalog> {
    using R = quorvane::migration::model::Catalog;
    static constexpr std::string_view name = "Catalog";
    static constexpr auto fields =
        std::tuple{field("collections", &R::collections), field("destinations", &R::destinations)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::Selection>
    : RecordCodec<quorvane::migration::model::Selection> {
    using R = quorvane::migration::model::Selection;
    static constexpr std::string_view name = "Selection";
    static constexpr auto fields = std::tuple{field("key", &R::key), field("target", &R::target)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::Counts>
    : RecordCodec<quorvane::migration::model::Counts> {
    using R = quorvane::migration::model::Counts;
    static constexpr std::string_view name = "Counts";
    static constexpr auto fields = std::tuple{field("total", &R::total),
                                              field("verified", &R::verified),
                                              field("already_present", &R::already_present),
                                              field("failed", &R::failed),
                                              field("bytes", &R::bytes),
                                              field("attachments", &R::attachments)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::KindCounts>
    : RecordCodec<quorvane::migration::model::KindCounts> {
    using R = quorvane::migration::model::KindCounts;
    static constexpr std::string_view name = "KindCounts";
    static constexpr auto fields = std::tuple{field("kind", &R::kind), field("counts", &R::counts)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::RetryInfo>
    : RecordCodec<quorvane::migration::model::RetryInfo> {
    using R = quorvane::migration::model::RetryInfo;
    static constexpr std::string_view name = "RetryInfo";
    static constexpr auto fields = std::tuple{field("side", &R::side),
                                              field("operation", &R::operation),
                                              field("server", &R::server),
                                              field("http_status", &R::http_status),
                                              field("reason", &R::reason),
                                              field("delay_seconds", &R::delay_seconds),
                                              field("server_delay", &R::server_delay)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::RunView>
    : RecordCodec<quorvane::migration::model::RunView> {
    using R = quorvane::migration::model::RunView;
    static constexpr std::string_view name = "RunView";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("source", &R::source),
                                              field("target", &R::target),
                                              field("state", &R::state),
                                              field("phase", &R::phase),
                                              field("source_email", &R::source_email),
                                              field("target_email", &R::target_email),
                                              field("created_at", &R::created_at),
                                              field("finished_at", &R::finished_at),
                                              field("retry_at", &R::retry_at),
                                              field("detail", &R::detail),
                                              field("retry_info", &R::retry_info),
                                              field("current_collection", &R::current_collection),
                                              field("inventory_complete", &R::inventory_complete),
                                              field("counts", &R::counts),
                                              field("kinds", &R::kinds),
                                              field("collections_done", &R::collections_done),
                                              field("collections_total", &R::collections_total)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::Failure>
    : RecordCodec<quorvane::migration::model::Failure> {
    using R = quorvane::migration::model::Failure;
    static constexpr std::string_view name = "Failure";
    static constexpr auto fields =
        std::tuple{field("kind", &R::kind), field("source_id", &R::source_id), field("reason", &R::reason)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::model::Report>
    : RecordCodec<quorvane::migration::model::Report> {
    using R = quorvane::migration::model::Report;
    static constexpr std::string_view name = "Report";
    static constexpr auto fields =
        std::tuple{field("run", &R::run), field("failures", &R::failures), field("scope", &R::scope)};
};

template <>
struct quorvane::json::Codec<quorvane::migration::Plan> : RecordCodec<quorvane::migration::Plan> {
    using R = quorvane::migration::Plan;
    static constexpr std::string_view name = "Plan";
    static constexpr auto fields = std::tuple{
        field("source", &R::source), field("target", &R::target), field("source_email", &R::source_email),
        field("target_email", &R::target_email), field("collections", &R::collections)};
};

// ---------------------------------------------------------------------------------------------
// Type descriptions for the front end's generated definitions. Plan has none: it never leaves
// the journal.

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::DataKind> {
    static constexpr TypeName name{"DataKind", "quorvane_migration::model"};
    static TypeDescription describe() {
        return describe_enumeration<quorvane::migration::model::DataKind>(name);
    }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::Collection> {
    static constexpr TypeName name{"Collection", "quorvane_migration::model"};
    static TypeDescription describe() {
        return describe_record<quorvane::migration::model::Collection>(name);
    }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::Destination> {
    static constexpr TypeName name{"Destination", "quorvane_migration::model"};
    static TypeDescription describe() {
        return describe_record<quorvane::migration::model::Destination>(name);
    }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::Catalog> {
    static constexpr TypeName name{"Catalog", "quorvane_migration::model"};
    static TypeDescription describe() { return describe_record<quorvane::migration::model::Catalog>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::Selection> {
    static constexpr TypeName name{"Selection", "quorvane_migration::model"};
    static TypeDescription describe() { return describe_record<quorvane::migration::model::Selection>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::Counts> {
    static constexpr TypeName name{"Counts", "quorvane_migration::model"};
    static TypeDescription describe() { return describe_record<quorvane::migration::model::Counts>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::KindCounts> {
    static constexpr TypeName name{"KindCounts", "quorvane_migration::model"};
    static TypeDescription describe() {
        return describe_record<quorvane::migration::model::KindCounts>(name);
    }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::RetryInfo> {
    static constexpr TypeName name{"RetryInfo", "quorvane_migration::model"};
    static TypeDescription describe() { return describe_record<quorvane::migration::model::RetryInfo>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::RunView> {
    static constexpr TypeName name{"RunView", "quorvane_migration::model"};
    static TypeDescription describe() { return describe_record<quorvane::migration::model::RunView>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::Failure> {
    static constexpr TypeName name{"Failure", "quorvane_migration::model"};
    static TypeDescription describe() { return describe_record<quorvane::migration::model::Failure>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::migration::model::Report> {
    static constexpr TypeName name{"Report", "quorvane_migration::model"};
    static TypeDescription describe() { return describe_record<quorvane::migration::model::Report>(name); }
};
