#include "quorvane/contracts/event_transfer_plan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "quorvane/json/json.hpp"
#include "record_json_support.hpp"

namespace quorvane::contracts::event_transfer_plan_test {
namespace {

using testing::from_text_outcome;
using testing::from_value_outcome;

// An event in its shortest stored form: the 24-element array.
constexpr std::string_view event_array =
    R"(["11","4",{"account_id":"2","remote_id":"ev-1","remote_rev":null},"uid-1",)"
    R"([0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],)"
    R"("Standup","","","2024-03-01T08:00:00Z","2024-03-01T08:15:00Z",false,null,null,null,null,null,[],null,[],)"
    R"("Confirmed","Busy",null,[],null])";

// The same event as the writer puts it.
constexpr std::string_view written_event =
    R"({"id":"11","calendar_id":"4","remote":{"account_id":"2","remote_id":"ev-1","remote_rev":null},"uid":"uid-1",)"
    R"("ical_blob_ref":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],)"
    R"("title":"Standup","description":"","location":"","start":"2024-03-01T08:00:00Z","end":"2024-03-01T08:15:00Z",)"
    R"("all_day":false,"tz":null,"recurrence":null,"recurrence_id":null,"master_id":null,"organizer":null,)"
    R"("attendees":[],"my_partstat":null,"reminders":[],"status":"Confirmed","transparency":"Busy","meet":null,)"
    R"("attachments":[],"etag":null,"os_index_state":null,"os_index_at":null})";

constexpr std::string_view calendar =
    R"({"id":"8","account_id":"3","name":"Team","colour":"#00aa00","remote":{"account_id":"3","remote_id":"cal-9","remote_rev":null},)"
    R"("sync_token":null,"is_default":false,"can_write":true,"is_shared":true,"owner":"lead@example.org"})";

std::string item(std::string_view step, std::string_view target, std::string_view error,
                 std::string_view attempts, std::string_view source = written_event) {
    return R"({"source":)" + std::string(source) + R"(,"step":)" + std::string(step) + R"(,"target":)" +
           std::string(target) + R"(,"error":)" + std::string(error) + R"(,"attempts":)" +
           std::string(attempts) + "}";
}

const std::string staged = item(R"("staged")", "null", "null", "0");

TEST(EventTransferItem, Json) {
    constexpr std::string_view ref = R"({"account_id":"5","remote_id":"copy-1","remote_rev":"7"})";
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } rows[] = {
        {"written_form", staged, staged},
        {"source_as_event_array", item(R"("staged")", "null", "null", "0", event_array), staged},
        {"optionals_left_out",
         R"({"source":)" + std::string(event_array) + R"(,"step":"staged","attempts":0})", staged},
        {"target_and_error", item(R"("imported")", ref, R"("Server busy")", "2"),
         item(R"("imported")", ref, R"("Server busy")", "2")},
        {"target_an_event_is_refused", item(R"("imported")", written_event, "null", "1"),
         "error: missing field `account_id`"},
        {"every_step", item(R"("source_deleted")", "null", "null", "0"),
         item(R"("source_deleted")", "null", "null", "0")},
        {"step_one_key_object", item(R"({"skipped":null})", "null", "null", "0"),
         item(R"("skipped")", "null", "null", "0")},
        {"step_capitalised", item(R"("Done")", "null", "null", "0"),
         "error: unknown variant `Done`, expected one of `staged`, `imported`, `verified`, `source_deleted`, "
         "`done`, "
         "`skipped`"},
        {"attempts_u32_max", item(R"("done")", "null", "null", "4294967295"),
         item(R"("done")", "null", "null", "4294967295")},
        {"attempts_negative", item(R"("done")", "null", "null", "-1"),
         "error: invalid value: integer `-1`, expected u32"},
        {"attempts_fraction", item(R"("done")", "null", "null", "1.5"),
         "error: invalid type: floating point `1.5`, expected u32"},
        {"attempts_beyond_u32", item(R"("done")", "null", "null", "4294967296"),
         "error: invalid value: integer `4294967296`, expected u32"},
        {"attempts_missing", R"({"source":)" + std::string(event_array) + R"(,"step":"staged"})",
         "error: missing field `attempts`"},
        {"array", "[" + std::string(event_array) + R"(,"verified",null,null,3])",
         item(R"("verified")", "null", "null", "3")},
        {"unknown_key_ignored",
         R"({"note":1,"source":)" + std::string(event_array) + R"(,"step":"staged","attempts":0})", staged},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_value_outcome<EventTransferItem>(row.input), row.want);
    }
}

std::string plan(std::string_view version, std::size_t items, std::string_view extra = "") {
    std::string out =
        R"({"version":)" + std::string(version) + R"(,"target":)" + std::string(calendar) + R"(,"sources":[)";
    for (std::size_t i = 0; i < items; ++i) {
        if (i > 0) out += ',';
        out += staged;
    }
    return out + "]" + std::string(extra) + "}";
}

TEST(EventTransferPlan, Json) {
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } rows[] = {
        {"written_form", plan("1", 2), plan("1", 2)},
        {"fourth_key_refused", plan("1", 1, R"(,"kind":"move")"),
         "error: unknown field `kind`, expected one of `version`, `target`, `sources`"},
        {"version_256", plan("256", 1), "error: invalid value: integer `256`, expected u8"},
        {"target_missing", R"({"version":1,"sources":[]})", "error: missing field `target`"},
        {"target_a_remote_ref",
         R"({"version":1,"target":{"account_id":"3","remote_id":"cal-9"},"sources":[]})",
         "error: missing field `id`"},
        {"bad_item_fails_the_plan",
         R"({"version":1,"target":)" + std::string(calendar) + R"(,"sources":[)" + staged + "," +
             item(R"("staged")", "null", "null", "-3") + "]}",
         "error: invalid value: integer `-3`, expected u32"},
        {"array", R"([1,)" + std::string(calendar) + ",[" + staged + "]]", plan("1", 1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_value_outcome<EventTransferPlan>(row.input), row.want);
    }
    // The store reads the plan from its stored text; positions come with the message there.
    EXPECT_EQ(from_text_outcome<EventTransferPlan>(R"({"version":1,"sources":[],"x":0})"),
              "error: unknown field `x`, expected one of `version`, `target`, `sources` at line 1 column 29");
}

TEST(EventTransferPlan, Usability) {
    const struct {
        const char* name;
        std::string_view version;
        std::size_t items;
        bool usable;
    } rows[] = {
        {"version_1_one_item", "1", 1, true}, {"version_1_256_items", "1", 256, true},
        {"no_items", "1", 0, false},          {"257_items", "1", 257, false},
        {"version_2", "2", 1, false},         {"version_0", "0", 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The reader sets no bounds of its own: every one of these plans reads.
        const auto read = json::from_text<EventTransferPlan>(plan(row.version, row.items));
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(read->sources.size(), row.items);
        const auto usable = check_usable(*read);
        EXPECT_EQ(usable.has_value(), row.usable);
        if (!row.usable) {
            ASSERT_FALSE(usable.has_value());
            EXPECT_EQ(usable.error(), "Unsupported calendar transfer");
        }
    }
}

}  // namespace
}  // namespace quorvane::contracts::event_transfer_plan_test
