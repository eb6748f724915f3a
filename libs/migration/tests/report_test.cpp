#include "quorvane/migration/report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorvane/json/codec.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::migration {
namespace {

using contracts::LocalId;
using contracts::RemoteRef;
using model::DataKind;

LocalId id(std::int64_t v) {
    return *LocalId::from_row_id(v);
}

TEST(ReportScope, IsTheFixedNote) {
    EXPECT_EQ(report_scope.size(), 203u);
    EXPECT_TRUE(report_scope.starts_with("Selected collections as enumerated during this run."));
    EXPECT_TRUE(report_scope.ends_with("standalone Drive files are not included."));
}

TEST(IndentJson, TwoSpacesPerLevel) {
    const struct {
        const char* name;
        std::string_view compact;
        std::string_view want;
    } cases[] = {
        {"scalar", "1", "1"},
        {"empty_containers_stay_inline", R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
        {"nested", R"({"a":[1,{"b":null}],"c":"x"})",
         "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": \"x\"\n}"},
        {"structure_inside_strings_untouched", R"(["{[,:]}","q\"{,","\\",":"])",
         "[\n  \"{[,:]}\",\n  \"q\\\"{,\",\n  \"\\\\\",\n  \":\"\n]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(indent_json(c.compact), c.want);
    }
}

// The saved file holds the same members in the same order as the compact answer.
TEST(IndentJson, ReportFileReadsBackAsTheSameReport) {
    model::RunView run{.id = "4",
                       .source = id(3),
                       .target = id(9),
                       .state = "completed_with_errors",
                       .phase = "finished",
                       .source_email = "a@old.test",
                       .target_email = "a@new.test",
                       .created_at = 1,
                       .finished_at = 2,
                       .retry_at = std::nullopt,
                       .detail = std::nullopt,
                       .retry_info = std::nullopt,
                       .current_collection = std::nullopt,
                       .inventory_complete = true,
                       .counts = {},
                       .kinds = {},
                       .collections_done = 1,
                       .collections_total = 1};
    const model::Report report{
        run, {model::Failure{"mail", "m: 1", "Item not found"}}, std::string(report_scope)};
    const std::string indented = to_indented_text(report);
    EXPECT_TRUE(indented.starts_with("{\n  \"run\": {\n    \"id\": \"4\",\n    \"source\": \"3\","))
        << indented;
    EXPECT_TRUE(indented.ends_with("  \"scope\": \"" + std::string(report_scope) + "\"\n}")) << indented;
    auto back = json::from_text<model::Report>(indented);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, report);
    std::string squeezed;
    bool in_string = false;
    for (std::size_t i = 0; i < indented.size(); ++i) {
        const char c = indented[i];
        if (c == '"' && (i == 0 || indented[i - 1] != '\\')) in_string = !in_string;
        if (!in_string && (c == ' ' || c == '\n')) continue;
        squeezed += c;
    }
    EXPECT_EQ(squeezed, json::to_text(report));
}

class ReportBuilder : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.path() / "journal.db";
        auto opened = journal::Journal::open(path_.string());
        ASSERT_TRUE(opened) << opened.error().message();
        journal_ = *opened;
        inbox_ = model::Collection{.key = "mail:INBOX",
                                   .kind = DataKind::Mail,
                                   .remote = RemoteRef{id(3), "INBOX", {}},
                                   .name = "Inbox",
                                   .folder = std::nullopt,
                                   .target = std::nullopt};
        auto run = runtime_.block_on(
            journal::start_run(journal_, Plan{id(3), id(9), "a@old.test", "a@new.test", {inbox_}}));
        ASSERT_TRUE(run) << run.error().message();
        run_ = *run;
    }
    void TearDown() override { journal_.reset(); }

    void add_items(std::vector<std::pair<std::string, std::optional<std::string>>> ids_and_revs) {
        std::vector<journal::PendingItem> items;
        for (auto& [remote_id, rev] : ids_and_revs) {
            items.push_back(journal::PendingItem{.key = "mail:" + remote_id,
                                                 .kind = DataKind::Mail,
                                                 .source = RemoteRef{id(3), remote_id, rev},
                                                 .payload = contracts::SharedBytes(std::string("x")),
                                                 .meta = std::nullopt,
                                                 .uid = std::nullopt,
                                                 .target = std::nullopt,
                                                 .present = false,
                                                 .attachments = 0});
        }
        auto r =
            runtime_.block_on(journal::record_page(journal_, run_, inbox_, std::move(items), std::nullopt));
        ASSERT_TRUE(r) << r.error().message();
    }
    void finish(std::string key, std::optional<std::string> error) {
        auto r = runtime_.block_on(journal::finish_item(journal_, run_, std::move(key), std::move(error)));
        ASSERT_TRUE(r) << r.error().message();
    }
    std::expected<model::Report, Error> report(std::string run) {
        return runtime_.block_on(report_builder(journal_, std::move(run)));
    }

    rt::Runtime runtime_{2, 1};
    // The journal's folder, removed with its files after the journal is closed.
    quorvane::testing::TempDir dir_{"migmodel-report"};
    std::filesystem::path path_;
    journal::JournalHandle journal_;
    model::Collection inbox_{"", DataKind::Mail, RemoteRef{id(1), "", {}}, "", {}, {}};
    std::string run_;
};

TEST_F(ReportBuilder, RunWithoutFailures) {
    add_items({{"m1", std::nullopt}});
    finish("mail:m1", std::nullopt);
    auto built = report(run_);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->failures, std::vector<model::Failure>{});
    EXPECT_EQ(built->scope, report_scope);
    auto view = runtime_.block_on(journal::run_view(journal_, run_));
    ASSERT_TRUE(view);
    EXPECT_EQ(built->run, *view);
    EXPECT_NE(json::to_text(*built).find(R"("failures":[],"scope":"Selected collections)"),
              std::string::npos);
}

TEST_F(ReportBuilder, FailuresByItemKeyWithRemoteIdOnly) {
    add_items({{"m3", std::nullopt}, {"m1", "rev-7"}, {"m2", std::nullopt}, {"m4", std::nullopt}});
    finish("mail:m3", "Item not found");
    finish("mail:m1", "");
    finish("mail:m2", std::nullopt);
    auto built = report(run_);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->failures,
              (std::vector<model::Failure>{{"mail", "m1", ""}, {"mail", "m3", "Item not found"}}));
    EXPECT_EQ(built->run.counts.failed, 2u);
}

TEST_F(ReportBuilder, RetriedItemsAreNotListed) {
    add_items({{"m1", std::nullopt}, {"m2", std::nullopt}});
    finish("mail:m1", "Item not found");
    finish("mail:m2", "Item not found");
    ASSERT_TRUE(runtime_.block_on(journal::control_run(journal_, run_, "retry_failed")));
    finish("mail:m2", "Still missing");
    auto built = report(run_);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->failures, (std::vector<model::Failure>{{"mail", "m2", "Still missing"}}));
}

TEST_F(ReportBuilder, Refusals) {
    add_items({{"m1", std::nullopt}, {"m2", std::nullopt}});
    finish("mail:m1", "bad");
    finish("mail:m2", "bad");
    const struct {
        const char* name;
        std::string run;
        std::string sql;  // applied before the report
        std::string want;
    } cases[] = {
        {"unknown_run", "999", "",
         "Migration journal is unavailable: Could not commit or read local migration progress"},
        {"source_not_a_reference", run_,
         "UPDATE items SET source='{\"remote_id\":\"m2\"}' WHERE key='mail:m2'", "Invalid migration record"},
        {"source_with_trailing_text", run_,
         "UPDATE items SET source='{\"account_id\":\"3\",\"remote_id\":\"m2\",\"remote_rev\":null} x' "
         "WHERE key='mail:m2'",
         "Invalid migration record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.sql.empty()) {
            auto apply = [&](journal::Locked& locked) -> journal::Result<void> {
                if (auto r = locked.connection.execute_batch(c.sql); !r)
                    return std::unexpected(from_sqlite(r.error()));
                return {};
            };
            ASSERT_TRUE(journal_->with_connection(apply));
        }
        auto built = report(c.run);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), c.want);
    }
}

}  // namespace
}  // namespace quorvane::migration
