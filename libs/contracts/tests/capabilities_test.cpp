/*
 * Fixes the JSON form of a capability set: 24 keys in a set order, of which 22 are required
 * booleans and two are optional numeric limits. A helper builds an object with the flags off and
 * applies a few changes, and the tests feed the result to the reader and compare the outcome.
 * Objects are read from a parsed value, whose errors carry no position, while the array form is
 * read from text and reports line and column.
 */
#include "quorvane/contracts/capabilities.hpp"

#include <gtest/gtest.h>

#include "quorvane/json/json.hpp"
#include "record_json_support.hpp"

namespace quorvane::contracts {
namespace {

using testing::from_text_outcome;
using testing::from_value_outcome;

// The 22 boolean keys. keyword_limit and max_message_size are left out because they may be
// missing, so a flag added to the record has to be added here as well to be covered by the
// required-field test.
constexpr std::string_view flag_names[] = {
    "mail",
    "mail_import",
    "mail_push",
    "server_threads",
    "server_search",
    "arbitrary_keywords",
    "folder_hierarchy",
    "multi_folder_message",
    "move_within_account",
    "drafts_on_server",
    "sent_on_server",
    "vacation_response",
    "server_rules",
    "shared_mailboxes",
    "calendar",
    "calendar_ical_native",
    "freebusy",
    "scheduling",
    "tasks",
    "contacts",
    "directory_search",
    "oauth",
};

// A set as a JSON object with every flag false, then `changes` applied (a null value removes the key).
std::string capabilities_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
    // The word "absent" erases a key, while "null" is parsed like other JSON text and stays in the
    // object as a null. Rows that need a missing key and rows that need a null therefore use
    // different words.
    json::Value::Object object;
    for (auto name : flag_names)
        object.insert_or_assign(std::string(name), json::Value(false));
    for (auto [key, value] : changes) {
        if (value == "absent") {
            object.erase(std::string(key));
        } else {
            // The parse result is dereferenced without a check, so a value passed in changes must
            // be valid JSON text.
            object.insert_or_assign(std::string(key), *json::from_text<json::Value>(value));
        }
    }
    return json::to_text(json::Value(std::move(object)));
}

TEST(CapabilitySet, WritesAll24KeysInOrder) {
    // 18446744073709551615 is the largest 64-bit unsigned number; a detour through a double would
    // round it, so the exact digits below prove that it stays an integer. Members not named here
    // are expected as false, or as null for keyword_limit.
    const CapabilitySet set{.mail = true, .max_message_size = 18446744073709551615u, .oauth = true};
    EXPECT_EQ(
        json::to_text(set),
        R"({"mail":true,"mail_import":false,"mail_push":false,"server_threads":false,"server_search":false,)"
        R"("arbitrary_keywords":false,"keyword_limit":null,"max_message_size":18446744073709551615,)"
        R"("folder_hierarchy":false,"multi_folder_message":false,"move_within_account":false,)"
        R"("drafts_on_server":false,"sent_on_server":false,"vacation_response":false,"server_rules":false,)"
        R"("shared_mailboxes":false,"calendar":false,"calendar_ical_native":false,"freebusy":false,)"
        R"("scheduling":false,"tasks":false,"contacts":false,"directory_search":false,"oauth":true})");
    EXPECT_EQ(json::from_text<CapabilitySet>(json::to_text(set)), set);
}

TEST(CapabilitySet, Json) {
    const struct {
        const char* name;
        std::string input;
        std::string want;  // "ok", or "error: <message>" read from a parsed value
    } rows[] = {
        {"limits_missing_read_as_absent", capabilities_object({}), "ok"},
        {"keyword_limit_u32_max", capabilities_object({{"keyword_limit", "4294967295"}}), "ok"},
        {"keyword_limit_above_u32", capabilities_object({{"keyword_limit", "4294967296"}}),
         "error: invalid value: integer `4294967296`, expected u32"},
        {"keyword_limit_negative", capabilities_object({{"keyword_limit", "-1"}}),
         "error: invalid value: integer `-1`, expected u32"},
        {"max_message_size_u64_max", capabilities_object({{"max_message_size", "18446744073709551615"}}),
         "ok"},
        {"max_message_size_fraction", capabilities_object({{"max_message_size", "1.5"}}),
         "error: invalid type: floating point `1.5`, expected u64"},
        {"limits_null", capabilities_object({{"keyword_limit", "null"}, {"max_message_size", "null"}}), "ok"},
        {"flag_as_number", capabilities_object({{"mail", "1"}}),
         "error: invalid type: integer `1`, expected a boolean"},
        {"flag_null", capabilities_object({{"oauth", "null"}}),
         "error: invalid type: null, expected a boolean"},
        {"unknown_key_ignored", capabilities_object({{"future_feature", "true"}}), "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string got = from_value_outcome<CapabilitySet>(row.input);
        // A successful outcome is collapsed to "ok", so these rows test acceptance and the error
        // wording, not the values read.
        EXPECT_EQ(got.starts_with("error: ") ? got : "ok", row.want);
    }
}

// A stored set that lacks any flag cannot be read back: no flag defaults silently.
TEST(CapabilitySet, EveryFlagIsRequired) {
    // Removing one flag at a time makes the message name exactly that flag; with several gone,
    // only one of them could be checked.
    for (auto name : flag_names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(from_value_outcome<CapabilitySet>(capabilities_object({{name, "absent"}})),
                  "error: missing field `" + std::string(name) + "`");
    }
}

TEST(CapabilitySet, ArrayFormHasExactly24Values) {
    // Eight values are written here: six flags, keyword_limit 7 and a null max_message_size. The
    // loop adds 16 more flags, which makes 24.
    std::string values = "[true,false,false,false,false,false,7,null";
    for (int i = 0; i < 16; ++i)
        values += ",false";
    EXPECT_EQ(json::from_text<CapabilitySet>(values + "]"),
              (CapabilitySet{.mail = true, .keyword_limit = 7}));
    // The 24 values without a closing bracket take 138 characters, so the extra comma is column
    // 139 and the surplus value starts at column 140.
    EXPECT_EQ(from_text_outcome<CapabilitySet>(values + ",true]"),
              "error: trailing characters at line 1 column 140");
    // Cutting 6 characters removes the last ",false" and leaves 132, so the closing bracket that
    // reveals the short array is column 133.
    const std::string short_by_one = values.substr(0, values.size() - 6) + "]";
    EXPECT_EQ(
        from_text_outcome<CapabilitySet>(short_by_one),
        "error: invalid length 23, expected struct CapabilitySet with 24 elements at line 1 column 133");
}

}  // namespace
}  // namespace quorvane::contracts
