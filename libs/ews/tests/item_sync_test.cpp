// Item synchronisation: the SyncFolderItems request and page reader, the checkpoint text, and the page
// loop against the scripted server, whose states remember what each answer reported.
#include <quorvane/ews/item_sync.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using item_sync::Checkpoint;
using item_sync::Delete;
using item_sync::Upsert;
using testing::EwsItem;

// A SyncFolderItems answer around the response message's content.
std::string sync_answer(std::string_view content) {
    return testing::ews_envelope(
        "<m:SyncFolderItemsResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
        "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
        "<m:SyncFolderItemsResponseMessage ResponseClass=\"Success\">" +
        std::string(content) +
        "</m:SyncFolderItemsResponseMessage></m:ResponseMessages></m:SyncFolderItemsResponse>");
}

std::string sync_page_text(std::string_view state, std::string_view last, std::string_view changes) {
    return sync_answer("<m:ResponseCode>NoError</m:ResponseCode><m:SyncState>" + std::string(state) +
                       "</m:SyncState><m:IncludesLastItemInRange>" + std::string(last) +
                       "</m:IncludesLastItemInRange><m:Changes>" + std::string(changes) + "</m:Changes>");
}

TEST(EwsItemSync, RequestCarriesTheStateOnlyWhenThereIsOne) {
    const std::string prefix = soap::envelope("");
    const auto body = [&prefix](const std::string& request) {
        const std::string suffix = "</s:Body></s:Envelope>";
        return request.substr(prefix.size() - suffix.size(), request.size() - prefix.size());
    };
    const std::string shape = "<t:BaseShape>IdOnly</t:BaseShape>";
    EXPECT_EQ(
        body(item_sync::sync_folder_items_request_with_shape("f&1", std::nullopt, shape)),
        "<m:SyncFolderItems><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:SyncFolderId>"
        "<t:FolderId Id=\"f&amp;1\"/></m:SyncFolderId><m:MaxChangesReturned>512</m:MaxChangesReturned>"
        "</m:SyncFolderItems>");
    EXPECT_EQ(item_sync::sync_folder_items_request_with_shape("f", std::string(), shape),
              item_sync::sync_folder_items_request_with_shape("f", std::nullopt, shape));
    EXPECT_EQ(
        body(item_sync::sync_folder_items_request_with_shape("f", "S<1>", shape)),
        "<m:SyncFolderItems><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:SyncFolderId>"
        "<t:FolderId Id=\"f\"/></m:SyncFolderId><m:SyncState>S&lt;1&gt;</m:SyncState>"
        "<m:MaxChangesReturned>512</m:MaxChangesReturned></m:SyncFolderItems>");
}

TEST(EwsItemSync, PagesAreReadWithTheirTexts) {
    const std::string four_changes =
        "<t:Create><t:Message><t:ItemId Id=\"a\" "
        "ChangeKey=\"k1\"/><t:Subject>x</t:Subject></t:Message></t:Create>"
        "<t:Update><t:Message><t:ItemId Id=\"b&amp;\"/></t:Message></t:Update>"
        "<t:ReadFlagChange><t:ItemId Id=\"c\" ChangeKey=\"k3\"/><t:IsRead>true</t:IsRead></t:ReadFlagChange>"
        "<t:Delete><t:ItemId Id=\"d\" ChangeKey=\"k4\"/></t:Delete>";
    const struct {
        const char* name;
        std::string body;
        std::expected<item_sync::ItemSyncPage, ProviderError> want;
    } cases[] = {
        {"four_kinds", sync_page_text("S1", "false", four_changes),
         item_sync::ItemSyncPage{
             .changes = {Upsert{"a", "k1"}, Upsert{"b&", std::nullopt}, Upsert{"c", "k3"}, Delete{"d"}},
             .sync_state = "S1",
             .includes_last = false}},
        {"later_item_id_replaces",
         sync_page_text(
             "S2", "true",
             "<t:Create><t:Message><t:ItemId Id=\"a\" ChangeKey=\"k\"/><t:ItemId Id=\"b\"/></t:Message>"
             "</t:Create>"),
         item_sync::ItemSyncPage{
             .changes = {Upsert{"b", std::nullopt}}, .sync_state = "S2", .includes_last = true}},
        {"no_changes", sync_page_text("S3", "true", ""),
         item_sync::ItemSyncPage{.changes = {}, .sync_state = "S3", .includes_last = true}},
        {"error_code", sync_answer("<m:ResponseCode>ErrorMailboxMoveInProgress</m:ResponseCode>"),
         std::unexpected(ProviderError::invalid("EWS SyncFolderItems failed: ErrorMailboxMoveInProgress"))},
        {"no_code", sync_answer("<m:SyncState>S</m:SyncState>"),
         std::unexpected(ProviderError::invalid("EWS SyncFolderItems failed: missing response"))},
        {"capitalised_true", sync_page_text("S", "True", ""),
         std::unexpected(ProviderError::invalid("Incomplete EWS item sync response"))},
        {"no_includes_last",
         sync_answer("<m:ResponseCode>NoError</m:ResponseCode><m:SyncState>S</m:SyncState>"),
         std::unexpected(ProviderError::invalid("Incomplete EWS item sync response"))},
        {"empty_state", sync_page_text("", "true", ""),
         std::unexpected(ProviderError::invalid("Incomplete EWS item sync response"))},
        {"change_without_id", sync_page_text("S", "true", "<t:Delete><t:ItemId ChangeKey=\"k\"/></t:Delete>"),
         std::unexpected(ProviderError::invalid("EWS item change has no id"))},
        // The Delete replaces the open Create; the Create's end then closes nothing.
        {"change_inside_change",
         sync_page_text("S", "true", "<t:Create><t:Delete><t:ItemId Id=\"a\"/></t:Delete></t:Create>"),
         std::unexpected(ProviderError::invalid("Invalid EWS item change"))},
        {"malformed", sync_page_text("S", "true", "<t:Create>"),
         std::unexpected(ProviderError::invalid("Invalid EWS item sync XML"))},
        {"doctype", "<!DOCTYPE x []>" + sync_page_text("S", "true", ""),
         std::unexpected(ProviderError::invalid("Invalid EWS item sync XML"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(item_sync::parse_item_sync_page(c.body), c.want);
    }
}

TEST(EwsItemSync, CheckpointTexts) {
    EXPECT_EQ(item_sync::write_checkpoint(Checkpoint{"f\"1", "S/+="}), R"({"folder":"f\"1","state":"S/+="})");
    EXPECT_EQ(item_sync::write_checkpoint(Checkpoint{"f\xff", "S"}), std::nullopt);
    const struct {
        const char* text;
        std::optional<Checkpoint> want;
    } cases[] = {
        {R"({"folder":"f","state":"S"})", Checkpoint{"f", "S"}},
        {R"( {"state":"S", "other":[1,{"x":2}], "folder":"f"} )", Checkpoint{"f", "S"}},
        {R"(["f","S"])", Checkpoint{"f", "S"}},
        {R"({"folder":"","state":""})", Checkpoint{"", ""}},
        {"", std::nullopt},
        {R"({"folder":"f","folder":"g","state":"S"})", std::nullopt},
        {R"({"folder":"f","state":"S"} x)", std::nullopt},
        {R"({"folder":"f"})", std::nullopt},
        {R"({"folder":"f","state":1})", std::nullopt},
        {R"(["f"])", std::nullopt},
        {R"(["f","S","T"])", std::nullopt},
        {R"("f")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(item_sync::read_checkpoint(c.text), c.want);
    }
}

class EwsItemSyncTest : public EwsServerTest {
  protected:
    static RemoteRef sync_inbox() {
        return RemoteRef{.account_id = account(), .remote_id = "AAMk-inbox", .remote_rev = {}};
    }

    void add_items(int count, std::string_view prefix = "i") {
        server_->script([count, prefix](testing::EwsScript& s) {
            for (int i = 0; i < count; ++i)
                s.distinguished("inbox")->items.push_back(
                    EwsItem{.id = std::string(prefix) + std::to_string(i)});
        });
    }

    void change_inbox(const std::function<void(std::vector<EwsItem>&)>& change) {
        server_->script([&change](testing::EwsScript& s) { change(s.distinguished("inbox")->items); });
    }

    std::vector<std::string> sync_request_bodies() const {
        std::vector<std::string> bodies;
        for (const auto& r : server_->requests())
            if (testing::ews_operation(r.body) == "SyncFolderItems") bodies.push_back(r.body);
        return bodies;
    }

    static std::vector<std::string> upsert_ids(const provider::ItemSyncResult& r) {
        std::vector<std::string> ids;
        for (const auto& u : r.upserts)
            ids.push_back(u.id);
        return ids;
    }
};

TEST_F(EwsItemSyncTest, AFirstSynchronisationListsEveryItemAndNamesTheFolder) {
    add_items(3);
    auto p = connected();
    auto result = run(p->sync_items(sync_inbox(), std::nullopt, std::nullopt));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->upserts, (std::vector<Upsert>{{"i0", "CK1"}, {"i1", "CK1"}, {"i2", "CK1"}}));
    EXPECT_TRUE(result->deleted.empty());
    EXPECT_TRUE(result->envelopes.empty());
    const auto stored = item_sync::read_checkpoint(result->checkpoint);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->folder, "AAMk-inbox");
    EXPECT_FALSE(stored->state.empty());
    EXPECT_EQ(server_->count("SyncFolderItems"), 1u);
    for (const auto& body : sync_request_bodies()) {
        EXPECT_EQ(body.find("SyncState"), std::string::npos);
        EXPECT_NE(body.find("<t:BaseShape>IdOnly</t:BaseShape>"), std::string::npos);
    }

    // An empty checkpoint fits every folder and starts from the beginning; the array form reads alike.
    for (const char* empty : {R"({"folder":"","state":""})", R"(["",""])"}) {
        SCOPED_TRACE(empty);
        auto again = run(p->sync_items(sync_inbox(), std::string(empty), std::nullopt));
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(again->upserts, result->upserts);
        EXPECT_EQ(item_sync::read_checkpoint(again->checkpoint)->folder, "AAMk-inbox");
    }
}

TEST_F(EwsItemSyncTest, ACheckpointResumesInAnotherProviderWithTheChangesSinceIt) {
    add_items(1200);
    std::string checkpoint;
    {
        auto first = connected();
        auto all = run(first->sync_items(sync_inbox(), std::nullopt, std::nullopt));
        ASSERT_TRUE(all.has_value()) << all.error().message();
        EXPECT_EQ(all->upserts.size(), 1200u);
        EXPECT_TRUE(std::is_sorted(all->upserts.begin(), all->upserts.end(),
                                   [](const Upsert& a, const Upsert& b) { return a.id < b.id; }));
        checkpoint = all->checkpoint;
    }
    EXPECT_EQ(server_->count("SyncFolderItems"), 3u);  // 512, 512 and 176 changes

    change_inbox([](std::vector<EwsItem>& items) {
        items[5].change_key = "CK2";                        // changed
        items[7].read = true;                               // read elsewhere
        items.erase(items.begin() + 9);                     // deleted
        items.insert(items.begin(), EwsItem{.id = "new"});  // arrived
    });
    // As after a restart: a new provider object, only the checkpoint text carried over.
    auto later = connected();
    auto delta = run(later->sync_items(sync_inbox(), checkpoint, std::nullopt));
    ASSERT_TRUE(delta.has_value()) << delta.error().message();
    EXPECT_EQ(delta->upserts, (std::vector<Upsert>{{"i5", "CK2"}, {"i7", "CK1"}, {"new", "CK1"}}));
    EXPECT_EQ(delta->deleted, std::vector<std::string>{"i9"});
    const auto bodies = sync_request_bodies();
    EXPECT_NE(bodies.back().find("<m:SyncState>" + item_sync::read_checkpoint(checkpoint)->state +
                                 "</m:SyncState>"),
              std::string::npos);

    auto quiet = run(later->sync_items(sync_inbox(), delta->checkpoint, std::nullopt));
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->upserts.empty() && quiet->deleted.empty());
}

TEST_F(EwsItemSyncTest, ChangesOfOneItemOnSeveralPagesAreFolded) {
    add_items(600);
    auto p = connected();
    // Before the second page: i0 (listed on the first) is deleted, i1 changed, i2 read.
    server_->script([](testing::EwsScript& s) {
        s.before_answer = [](testing::EwsScript& script, const std::string& operation, const std::string&) {
            if (operation != "SyncFolderItems" || script.operations["SyncFolderItems"] != 2) return;
            auto& items = script.distinguished("inbox")->items;
            items[1].change_key = "CK2";
            items[2].read = true;
            items.erase(items.begin());
        };
    });
    auto result = run(p->sync_items(sync_inbox(), std::nullopt, std::nullopt));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->deleted, std::vector<std::string>{"i0"});
    EXPECT_EQ(result->upserts.size(), 599u);
    const auto ids = upsert_ids(*result);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "i1"), 1);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "i0"), ids.end());
    EXPECT_EQ(result->upserts[std::find(ids.begin(), ids.end(), "i1") - ids.begin()].change_key, "CK2");
}

TEST_F(EwsItemSyncTest, RefusedCheckpointsAndReferencesSendNothing) {
    add_items(2);
    auto p = connected();
    auto foreign = sync_inbox();
    foreign.account_id = *contracts::LocalId::from_row_id(99);
    auto unnamed = sync_inbox();
    unnamed.remote_id.clear();
    const struct {
        const char* name;
        RemoteRef folder;
        std::optional<std::string> checkpoint;
        ProviderError want;
    } cases[] = {
        {"other_folder", sync_inbox(), R"({"folder":"AAMk-drafts","state":"S"})",
         ProviderError::invalid("EWS checkpoint belongs to another folder")},
        {"empty_text", sync_inbox(), "", ProviderError::invalid("Invalid EWS sync checkpoint")},
        {"twice", sync_inbox(), R"({"folder":"AAMk-inbox","state":"S","state":"T"})",
         ProviderError::invalid("Invalid EWS sync checkpoint")},
        {"trailing", sync_inbox(), R"({"folder":"AAMk-inbox","state":"S"}})",
         ProviderError::invalid("Invalid EWS sync checkpoint")},
        {"foreign_account", foreign, std::nullopt,
         ProviderError::auth(contracts::AuthKind::PermissionDenied)},
        {"no_id", unnamed, std::nullopt, ProviderError::auth(contracts::AuthKind::PermissionDenied)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(p->sync_items(c.folder, c.checkpoint, std::nullopt)), std::unexpected(c.want));
    }
    EXPECT_EQ(server_->count("SyncFolderItems"), 0u);
}

TEST_F(EwsItemSyncTest, AStateTheServerForgotIsAConflict) {
    add_items(2);
    auto p = connected();
    auto first = run(p->sync_items(sync_inbox(), std::nullopt, std::nullopt));
    ASSERT_TRUE(first.has_value());
    server_->script([](testing::EwsScript& s) { s.sync_states.clear(); });
    EXPECT_EQ(run(p->sync_items(sync_inbox(), first->checkpoint, std::nullopt)),
              std::unexpected(ProviderError::conflict()));
    // Starting over without the checkpoint still works.
    EXPECT_TRUE(run(p->sync_items(sync_inbox(), std::nullopt, std::nullopt)).has_value());
}

TEST_F(EwsItemSyncTest, AFailedCallLeavesTheCheckpointItWasGivenUsable) {
    add_items(2);
    auto p = connected();
    auto first = run(p->sync_items(sync_inbox(), std::nullopt, std::nullopt));
    ASSERT_TRUE(first.has_value());
    add_items(600, "n");
    // The server is busy when the second page is asked for: the whole call fails, nothing is returned.
    server_->script([](testing::EwsScript& s) {
        s.before_answer = [](testing::EwsScript& script, const std::string& operation, const std::string&) {
            if (operation == "SyncFolderItems" && script.operations["SyncFolderItems"] == 3)
                script.queued["SyncFolderItems"].push_back(
                    testing::ews_error("SyncFolderItems", "ErrorServerBusy"));
        };
    });
    auto busy = run(p->sync_items(sync_inbox(), first->checkpoint, std::nullopt));
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(std::holds_alternative<ProviderError::Throttled>(busy.error().value()));
    auto again = run(p->sync_items(sync_inbox(), first->checkpoint, std::nullopt));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->upserts.size(), 600u);
    EXPECT_TRUE(again->deleted.empty());
}

TEST_F(EwsItemSyncTest, APageThatRepeatsTheStateMustBeTheLast) {
    auto p = connected();
    const std::string checkpoint = R"({"folder":"AAMk-inbox","state":"S1"})";
    server_->queue("SyncFolderItems", testing::FakeReply{.body = sync_page_text("S1", "false", "")});
    EXPECT_EQ(run(p->sync_items(sync_inbox(), checkpoint, std::nullopt)),
              std::unexpected(ProviderError::invalid("EWS sync checkpoint did not advance")));
    server_->queue("SyncFolderItems", testing::FakeReply{.body = sync_page_text("S1", "true", "")});
    auto ended = run(p->sync_items(sync_inbox(), checkpoint, std::nullopt));
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    EXPECT_EQ(item_sync::read_checkpoint(ended->checkpoint), (Checkpoint{"AAMk-inbox", "S1"}));
}

TEST_F(EwsItemSyncTest, WithAShapeTheItemsOfCreatesAreKeptAndAReadChangeDropsThem) {
    add_items(600);
    auto p = connected();
    server_->script([](testing::EwsScript& s) {
        s.before_answer = [](testing::EwsScript& script, const std::string& operation, const std::string&) {
            if (operation == "SyncFolderItems" && script.operations["SyncFolderItems"] == 2)
                script.distinguished("inbox")->items[3].read = true;
        };
    });
    const std::string shape =
        "<t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties><t:FieldURI "
        "FieldURI=\"item:DateTimeReceived\"/>"
        "<t:FieldURI FieldURI=\"item:Size\"/><t:FieldURI "
        "FieldURI=\"message:IsRead\"/></t:AdditionalProperties>";
    auto result = run(p->sync_items(sync_inbox(), std::nullopt, shape));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->upserts.size(), 600u);
    EXPECT_EQ(result->envelopes.size(), 599u);
    EXPECT_FALSE(result->envelopes.contains("i3"));
    ASSERT_TRUE(result->envelopes.contains("i4"));
    EXPECT_EQ(result->envelopes.at("i4").name, "Message");
    EXPECT_EQ(result->envelopes.at("i4").child("DateTimeReceived")->text, "2024-03-01T09:30:00Z");
}

}  // namespace
}  // namespace quorvane::ews
