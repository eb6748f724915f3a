#pragma once
// A mail transfer as the journal finds it: a source account with its folder and cached messages, a
// destination account with its folder, and transfer jobs whose plan and `job_items` rows are written
// here, since no store operation creates them.

#include <quorvane/contracts/transfer_plan.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/store/transfers.hpp>

#include "statements_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::testing {

// Account 1 is the source (kind given per test), folder 10 its "Inbox" (remote id "in"); account 2 is
// the destination, folder 20 its "Archive" (remote id "archive"), folder 21 its Trash ("trash").
inline constexpr std::int64_t source_account = 1;
inline constexpr std::int64_t destination_account = 2;

inline void seed_transfer_accounts(const ProfileStore& profile, std::string_view source_kind) {
    profile.add_account(source_account, source_kind);
    profile.add_account(destination_account, "vantrel");
    profile.exec(
        "INSERT INTO folders(id,account_id,name,full_path,remote_id,role) VALUES"
        "(10,1,'Inbox','Inbox','in','inbox'),(20,2,'Archive','Archive','archive',NULL),"
        "(21,2,'Trash','Trash','trash','trash')");
}

// The bytes of source message `n`.
inline std::string source_mime(int n) {
    return "From: a@example.test\r\nSubject: message " + std::to_string(n) + "\r\n\r\nbody " +
           std::to_string(n) + "\r\n";
}

// Caches source message `n` in folder 10 as message id 100 + n with its blob (one reference, the row's),
// held by `job` when given. Answers the message's id.
inline contracts::LocalId cache_source_message(const Store& store, int n, std::optional<std::int64_t> job) {
    const std::string mime = source_mime(n);
    auto fingerprint = blobs::put_blob(store, mime);
    EXPECT_TRUE(fingerprint) << fingerprint.error().diagnostic();
    contracts::RemoteEnvelope envelope{
        .remote = {id(source_account), "src-" + std::to_string(n), std::nullopt},
        .folder = {id(source_account), "in", std::nullopt},
        .size = mime.size(),
        .subject = "message " + std::to_string(n)};
    messages::MessageImport content{.mime = contracts::Bytes(mime.begin(), mime.end()),
                                    .fingerprint = *fingerprint};
    auto written = store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
            auto message = messages::insert_message(connection, id(source_account), id(10), content, envelope,
                                                    {.subject = envelope.subject, .body = "body"},
                                                    envelope.remote.remote_id);
            if (!message) return std::unexpected(message.error());
            if (job) {
                auto held = statements::execute(
                    connection, "UPDATE messages SET in_flight_job_id=?1 WHERE id=?2", *job, *message);
                if (!held) return std::unexpected(StoreError(held.error()));
            }
            return Written<contracts::LocalId>{*message, {}};
        });
    EXPECT_TRUE(written) << written.error().diagnostic();
    return *written;
}

// The plan source of a cached message: the planned size is that of its bytes.
inline contracts::TransferSource plan_source(contracts::LocalId message, int n) {
    return contracts::TransferSource{.subject = "message " + std::to_string(n),
                                     .id = message,
                                     .remote = {id(source_account), "src-" + std::to_string(n), std::nullopt},
                                     .folder_id = id(10),
                                     .size = source_mime(n).size()};
}

inline contracts::TransferPlan plan_into(std::string_view folder_remote_id,
                                         std::vector<contracts::TransferSource> sources) {
    return contracts::TransferPlan{
        .version = 1,
        .target = {id(destination_account), std::string(folder_remote_id), std::nullopt},
        .sources = std::move(sources)};
}

// Job `job` of `kind` ("MoveMessages", ...) in `state` with `options` as its plan text and one pending
// item per entry of `local_ids` (seq in order), its target scope naming `target_folder`.
inline void add_transfer_job(const ProfileStore& profile, std::int64_t job, std::string_view kind,
                             std::string_view state, std::string_view options,
                             const std::vector<std::int64_t>& local_ids, std::int64_t target_folder = 20) {
    std::string sql =
        "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,created_at,updated_at) VALUES(" +
        std::to_string(job) + ",'\"" + std::string(kind) +
        "\"','{\"account_id\":\"1\",\"folder_ids\":[\"10\"]," +
        "\"calendar_ids\":[],\"addressbook_ids\":[],\"recursive\":false}','{\"account_id\":\"2\",\"folder_"
        "ids\":[" +
        (target_folder ? "\"" + std::to_string(target_folder) + "\"" : std::string()) +
        "],\"calendar_ids\":[],\"addressbook_ids\":[],\"recursive\":false}','" + std::string(options) +
        "','" + std::string(state) + "',0,0);";
    for (std::size_t seq = 0; seq < local_ids.size(); ++seq) {
        sql += "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id) VALUES(" +
               std::to_string(job) + "," + std::to_string(seq) + ",'message'," +
               std::to_string(local_ids[seq]) + "," + std::to_string(target_folder) + ");";
    }
    profile.exec(sql);
}

inline void add_transfer_job(const ProfileStore& profile, std::int64_t job, std::string_view kind,
                             std::string_view state, const contracts::TransferPlan& plan) {
    std::vector<std::int64_t> ids;
    for (const auto& source : plan.sources)
        ids.push_back(source.id.value());
    add_transfer_job(profile, job, kind, state, records::to_json(plan), ids);
}

// The job's items as "seq|state|reason|fingerprint bytes|target|attempts|last_error" lines.
inline std::string journal_rows(const ProfileStore& profile, std::int64_t job) {
    return profile.rows(
        "SELECT seq,state,reason,length(fingerprint),target_remote_id,attempts,last_error FROM job_items "
        "WHERE "
        "job_id=" +
        std::to_string(job) + " ORDER BY seq");
}

// Errors by their case and text; a library's own message (Sql, Json) by its case alone, since the
// tests fix the case, not the library's wording.
inline std::string outcome(const StoreError& error) {
    if (error.is<StoreError::Sql>()) return "Sql";
    if (error.is<StoreError::Json>()) return "Json";
    return error.diagnostic();
}
inline std::string outcome(const std::expected<void, StoreError>& value) {
    return value ? "ok" : outcome(value.error());
}

}  // namespace quorvane::store::testing
