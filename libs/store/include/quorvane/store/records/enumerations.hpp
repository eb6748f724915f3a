#pragma once
// The closed sets of names the store keeps in its JSON and its kind and state columns that the
// shared model does not define: the kind of a queued local operation, the kind and state of a
// background job, the status of a task and the date-or-instant of a task's start and due time.
// Each is written as the JSON string of its name (TaskDate as a one-member object) and read from
// that string or from the object {"Name":null}; a name outside the list is refused with "unknown
// variant `x`, expected ..." listing the names in the order below. The other stored enumerations
// (AccountKind, Importance, AttendeeRole, ParticipationStatus, EventStatus, Transparency,
// MeetProvider, OsIndexState, TransferStep, FolderRole) keep the spellings of their contracts.

#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/variant.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/text/instant.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace quorvane::store::records {

// The kind of a queued local change. The `kind` column of `local_ops` holds the JSON string with
// its quotation marks ("\"Send\""): statements select rows with kind='"Send"', so the quotes are
// part of the stored form.
enum class LocalOpKind : std::uint8_t {
    SetFlags,
    SetKeywords,
    Move,
    Copy,
    Delete,
    CreateDraft,
    UpdateDraft,
    Send,
    CreateFolder,
    RenameFolder,
    DeleteFolder,
    EmptyTrash,
    UpsertEvent,
    DeleteEvent,
    UpsertContact,
    DeleteContact,
    UpsertTask,
    DeleteTask,
    SetOof,
};

// The kind of a background job; the `kind` column of `jobs` holds the quoted name.
enum class JobKind : std::uint8_t {
    CopyMessages,
    MoveMessages,
    CopyFolder,
    MoveFolder,
    CopyEvents,
    MoveEvents,
    CopyContacts,
    MoveContacts,
    Migrate,
    ImportFile,
    ExportFile,
};

// The state of a background job. Its column holds the bare lower-case name (a CHECK constraint
// lists exactly these six), unlike the kind columns.
enum class JobState : std::uint8_t { queued, running, paused, failed, done, cancelled };

enum class TaskStatus : std::uint8_t { NeedsAction, InProgress, Completed, Cancelled };

// The start or due value of a task: a date kept as the text the server gave (never checked, the
// code that builds tasks decides its form) or an instant.
struct TaskDate {
    struct Date {
        std::string text;
        friend bool operator==(const Date&, const Date&) = default;
    };
    struct Instant {
        text::Instant at;
        friend bool operator==(const Instant&, const Instant&) = default;
    };
    using Case = std::variant<Date, Instant>;
    Case value;
    friend bool operator==(const TaskDate&, const TaskDate&) = default;
};

// The `state` column text of a job: the bare name, without the quotation marks of its JSON form.
[[nodiscard]] std::string job_state_column_text(JobState state);
// Reads a `state` column: the text is put between quotation marks and read as the JSON name, so
// a column that already holds quotation marks is refused.
[[nodiscard]] std::expected<JobState, json::Error> job_state_from_column(std::string_view text);

}  // namespace quorvane::store::records

template <>
struct quorvane::json::Codec<quorvane::store::records::LocalOpKind>
    : EnumCodec<quorvane::store::records::LocalOpKind> {
    using E = quorvane::store::records::LocalOpKind;
    static constexpr EnumCase<E> cases[] = {
        {E::SetFlags, "SetFlags"},
        {E::SetKeywords, "SetKeywords"},
        {E::Move, "Move"},
        {E::Copy, "Copy"},
        {E::Delete, "Delete"},
        {E::CreateDraft, "CreateDraft"},
        {E::UpdateDraft, "UpdateDraft"},
        {E::Send, "Send"},
        {E::CreateFolder, "CreateFolder"},
        {E::RenameFolder, "RenameFolder"},
        {E::DeleteFolder, "DeleteFolder"},
        {E::EmptyTrash, "EmptyTrash"},
        {E::UpsertEvent, "UpsertEvent"},
        {E::DeleteEvent, "DeleteEvent"},
        {E::UpsertContact, "UpsertContact"},
        {E::DeleteContact, "DeleteContact"},
        {E::UpsertTask, "UpsertTask"},
        {E::DeleteTask, "DeleteTask"},
        {E::SetOof, "SetOof"},
    };
};

template <>
struct quorvane::json::Codec<quorvane::store::records::JobKind>
    : EnumCodec<quorvane::store::records::JobKind> {
    using E = quorvane::store::records::JobKind;
    static constexpr EnumCase<E> cases[] = {
        {E::CopyMessages, "CopyMessages"}, {E::MoveMessages, "MoveMessages"}, {E::CopyFolder, "CopyFolder"},
        {E::MoveFolder, "MoveFolder"},     {E::CopyEvents, "CopyEvents"},     {E::MoveEvents, "MoveEvents"},
        {E::CopyContacts, "CopyContacts"}, {E::MoveContacts, "MoveContacts"}, {E::Migrate, "Migrate"},
        {E::ImportFile, "ImportFile"},     {E::ExportFile, "ExportFile"},
    };
};

template <>
struct quorvane::json::Codec<quorvane::store::records::JobState>
    : EnumCodec<quorvane::store::records::JobState> {
    using E = quorvane::store::records::JobState;
    static constexpr EnumCase<E> cases[] = {{E::queued, "queued"}, {E::running, "running"},
                                            {E::paused, "paused"}, {E::failed, "failed"},
                                            {E::done, "done"},     {E::cancelled, "cancelled"}};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::TaskStatus>
    : EnumCodec<quorvane::store::records::TaskStatus> {
    using E = quorvane::store::records::TaskStatus;
    static constexpr EnumCase<E> cases[] = {{E::NeedsAction, "NeedsAction"},
                                            {E::InProgress, "InProgress"},
                                            {E::Completed, "Completed"},
                                            {E::Cancelled, "Cancelled"}};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::TaskDate::Case>
    : VariantCodec<quorvane::store::records::TaskDate::Case> {
    using D = quorvane::store::records::TaskDate;
    static constexpr auto cases =
        std::tuple{newtype_case("Date", &D::Date::text), newtype_case("Instant", &D::Instant::at)};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::TaskDate> {
    using D = quorvane::store::records::TaskDate;
    static void write(Writer& w, const D& value) { json::write(w, value.value); }
    template <Source Src>
    static std::expected<D, Error> read(Src& src) {
        auto value = json::read<D::Case>(src);
        if (!value) return std::unexpected(std::move(value.error()));
        return D{std::move(*value)};
    }
};
