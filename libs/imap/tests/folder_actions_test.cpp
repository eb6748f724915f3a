#include "quorvane/imap/folder_actions.hpp"

#include <gtest/gtest.h>

namespace quorvane::imap::folder_actions {
namespace {

using contracts::ProviderError;

const std::string move_text =
    R"({"version":1,"source":"Projects","target":"Trash/Projects_quorvane_0123456789abcdef0123456789abcdef",)"
    R"("trash":"Trash","delimiter":"/","witnesses":[["Projects","Trash/Projects_quorvane_0123456789abcdef)"
    R"(0123456789abcdef",1700000001],["Projects/2024","Trash/Projects_quorvane_0123456789abcdef0123456789abcdef/)"
    R"(2024",1700000002]]})";

TEST(MovePlan, WritesAndReadsTheCompactForm) {
    auto plan = read_plan(move_text);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->version, 1);
    EXPECT_EQ(plan->witnesses.size(), 2u);
    EXPECT_EQ(plan->witnesses[1].uidvalidity, 1700000002u);
    EXPECT_EQ(write_plan(*plan), move_text);
    EXPECT_TRUE(check_plan(*plan, "Projects"));

    // The same six values as an array, with whitespace around.
    auto array = read_plan(R"( [2,"Old","New","","/",[["Old","New",7]]] )");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->target, "New");
    EXPECT_TRUE(check_plan(*array, "Old"));
}

TEST(MovePlan, ReaderRefusals) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty_object", "{}"},
        {"unknown_member", R"({"version":2,"source":"a","target":"b","trash":"","delimiter":"/",)"
                           R"("witnesses":[["a","b",1]],"extra":1})"},
        {"repeated_member", R"({"version":2,"version":2,"source":"a","target":"b","trash":"",)"
                            R"("delimiter":"/","witnesses":[["a","b",1]]})"},
        {"missing_member",
         R"({"version":2,"source":"a","target":"b","delimiter":"/","witnesses":[["a","b",1]]})"},
        {"version_too_big", R"([256,"a","b","","/",[["a","b",1]]])"},
        {"negative_validity", R"([2,"a","b","","/",[["a","b",-1]]])"},
        {"validity_too_big", R"([2,"a","b","","/",[["a","b",4294967296]]])"},
        {"witness_of_four", R"([2,"a","b","","/",[["a","b",1,2]]])"},
        {"seventh_value", R"([2,"a","b","","/",[["a","b",1]],0])"},
        {"trailing_text", R"([2,"a","b","","/",[["a","b",1]]] x)"},
        {"not_json", "plan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_plan(c.text).error(), ProviderError::conflict());
    }
}

TEST(MovePlan, Invariants) {
    const auto rename = [](std::string source, std::string target, std::vector<Witness> w) {
        return MovePlan{.version = 2, .source = source, .target = target, .delimiter = "/", .witnesses = w};
    };
    const auto trash_move = [](std::string target, std::vector<Witness> w) {
        return MovePlan{.version = 1,
                        .source = "P",
                        .target = target,
                        .trash = "Trash",
                        .delimiter = "/",
                        .witnesses = w};
    };
    const std::string in_trash = "Trash/P_quorvane_00000000000000000000000000000001";
    const struct {
        const char* name;
        MovePlan plan;
        std::string remote_id;
        bool ok;
    } cases[] = {
        {"top_level_rename", rename("Old", "New", {{"Old", "New", 5}}), "Old", true},
        {"rename_within_parent", rename("A/Old", "A/New", {{"A/Old", "A/New", 5}, {"A/Old/x", "A/New/x", 6}}),
         "A/Old", true},
        {"rename_into_other_parent", rename("Old", "B/New", {{"Old", "B/New", 5}}), "Old", false},
        {"rename_out_of_parent", rename("A/Old", "New", {{"A/Old", "New", 5}}), "A/Old", false},
        {"other_source", rename("Old", "New", {{"Old", "New", 5}}), "Other", false},
        {"version_3",
         [&] {
             auto p = rename("Old", "New", {{"Old", "New", 5}});
             p.version = 3;
             return p;
         }(),
         "Old", false},
        {"empty_delimiter",
         [&] {
             auto p = rename("Old", "New", {{"Old", "New", 5}});
             p.delimiter = "";
             return p;
         }(),
         "Old", false},
        {"no_witnesses", rename("Old", "New", {}), "Old", false},
        {"control_in_target", rename("Old", "N\tew", {{"Old", "N\tew", 5}}), "Old", false},
        {"pairing_witness_missing", rename("Old", "New", {{"Other", "New", 5}}), "Old", false},
        {"zero_validity_is_stale", rename("Old", "New", {{"Old", "New", 0}}), "Old", false},
        {"sub_witness_wrong_target", rename("Old", "New", {{"Old", "New", 5}, {"Old/x", "New/y", 6}}), "Old",
         false},
        {"sub_witness_zero", rename("Old", "New", {{"Old", "New", 5}, {"Old/x", "New/x", 0}}), "Old", false},
        {"sibling_with_longer_name", rename("Old", "New", {{"Old", "New", 5}, {"Older", "Newr", 6}}), "Old",
         false},
        {"trash_move", trash_move(in_trash, {{"P", in_trash, 9}}), "P", true},
        {"beside_trash", trash_move("Trash_P_quorvane_1", {{"P", "Trash_P_quorvane_1", 9}}), "P", false},
        {"without_marker", trash_move("Trash/P", {{"P", "Trash/P", 9}}), "P", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_plan(c.plan, c.remote_id);
        EXPECT_EQ(checked.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(checked.error(), ProviderError::conflict());
        }
        // What is written reads back the same.
        EXPECT_EQ(read_plan(write_plan(c.plan)), c.plan);
    }
}

TEST(FolderActions, BeneathAndLeaf) {
    EXPECT_TRUE(beneath("INBOX/a", "INBOX", "/"));
    EXPECT_TRUE(beneath("INBOX/", "INBOX", "/"));
    EXPECT_FALSE(beneath("INBOX", "INBOX", "/"));
    EXPECT_FALSE(beneath("INBOXa", "INBOX", "/"));
    EXPECT_TRUE(beneath("a::b", "a", "::"));
    EXPECT_EQ(leaf("INBOX.Projects", "."), "Projects");
    EXPECT_EQ(leaf("Projects", "."), "Projects");
    EXPECT_EQ(leaf("a/", "/"), "");
}

}  // namespace
}  // namespace quorvane::imap::folder_actions
