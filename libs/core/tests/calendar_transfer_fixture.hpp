#pragma once
// A calendar transfer job as the store's appointment journal finds it. Nothing in the system creates one,
// so the job row, its plan (the source events as the store records them, each with a staged reference on
// its text) and its item rows are written here.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/contracts/event_transfer_plan.hpp"
#include "quorvane/store/blob.hpp"
#include "quorvane/store/collections.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::testing {

// Statements outside the store's operations, to set up rows.
inline void store_sql(const store::Store& store, const std::string& sql) {
    auto connection = store.write_connection();
    ASSERT_TRUE(connection) << connection.error().diagnostic();
    auto ran = (*connection)->execute_batch(sql);
    ASSERT_TRUE(ran) << ran.error().message;
}

inline contracts::Calendar add_calendar(const store::Store& store, std::int64_t id,
                                        contracts::LocalId account, const std::string& remote_id) {
    store_sql(store, "INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(" +
                         std::to_string(id) + "," + account.to_string() + ",'Calendar " + std::to_string(id) +
                         "','#000000','" + remote_id + "')");
    return contracts::Calendar{.id = *contracts::LocalId::from_row_id(id),
                               .account_id = account,
                               .name = "Calendar " + std::to_string(id),
                               .colour = "#000000",
                               .remote = {account, remote_id, std::nullopt}};
}

// `text` as local event `id` of `calendar`, kept at the server as `remote_id` in its revision
// `remote_rev`; the row holds one reference on the text's blob.
inline void add_event(const store::Store& store, std::int64_t id, const contracts::Calendar& calendar,
                      const std::string& remote_id, const std::string& uid, std::string_view text,
                      const std::optional<std::string>& remote_rev = std::nullopt) {
    auto blob = store::blobs::put_blob(store, text);
    ASSERT_TRUE(blob) << blob.error().diagnostic();
    store_sql(store,
              "INSERT INTO events(id,calendar_id,uid,remote_id,remote_rev,ical_blob_hash,start_utc,end_utc) "
              "VALUES(" +
                  std::to_string(id) + "," + calendar.id.to_string() + ",'" + uid + "','" + remote_id + "'," +
                  (remote_rev ? "'" + *remote_rev + "'" : std::string("NULL")) + ",X'" + blob->hex() +
                  "',0,1)");
}

// Job `job` of `kind` ("CopyEvents", "MoveEvents") in `state` carrying the local events `events`, in
// order, into `target`: the plan holds each event as the store reads it, every item staged with a
// reference of its own on the event's text.
inline void add_calendar_job(const store::Store& store, std::int64_t job, std::string_view kind,
                             const contracts::Calendar& target, const std::vector<contracts::LocalId>& events,
                             std::string_view state = "queued") {
    contracts::EventTransferPlan plan{.version = 1, .target = target, .sources = {}};
    std::string items;
    for (std::size_t seq = 0; seq < events.size(); ++seq) {
        auto event = store::collections::event(store, events[seq]);
        ASSERT_TRUE(event) << event.error().diagnostic();
        auto text = store::blobs::read_blob(store, event->ical_blob_ref);
        ASSERT_TRUE(text) << text.error().diagnostic();
        auto staged = store::blobs::put_blob(store, *text);
        ASSERT_TRUE(staged) << staged.error().diagnostic();
        items += "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) VALUES(" +
                 std::to_string(job) + "," + std::to_string(seq) + ",'event'," + events[seq].to_string() +
                 ",X'" + staged->hex() + "','staged');";
        plan.sources.push_back(contracts::EventTransferItem{.source = std::move(*event)});
    }
    const auto scope = [](contracts::LocalId account) {
        return "{\"account_id\":\"" + account.to_string() +
               "\",\"folder_ids\":[],\"calendar_ids\":[],\"addressbook_ids\":[],\"recursive\":false}";
    };
    const auto source =
        plan.sources.empty() ? target.account_id : plan.sources.front().source.remote.account_id;
    std::string options = store::records::to_json(plan);
    // The plan is an SQL literal here.
    for (std::size_t at = options.find('\''); at != std::string::npos; at = options.find('\'', at + 2))
        options.insert(at, "'");
    store_sql(
        store,
        "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,created_at,updated_at) VALUES(" +
            std::to_string(job) + ",'\"" + std::string(kind) + "\"','" + scope(source) + "','" +
            scope(target.account_id) + "','" + options + "','" + std::string(state) + "',0,0);" + items);
}

}  // namespace quorvane::core::testing
