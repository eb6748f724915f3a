// Message flags, keywords, moves, deletion, emptying the trash and search against the scripted EWS
// server.
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::ews {
namespace {

using contracts::FlagsPatch;
using contracts::ProviderError;
using contracts::RemoteRef;
using testing::EwsItem;

class EwsMessageChangeTest : public EwsServerTest {
  protected:
    RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) const {
        return RemoteRef{.account_id = account(), .remote_id = std::move(id), .remote_rev = std::move(rev)};
    }
    void put(std::string_view folder, EwsItem item) {
        server_->script(
            [&](testing::EwsScript& s) { s.distinguished(folder)->items.push_back(std::move(item)); });
    }
    EwsItem item(std::string_view id) {
        EwsItem found;
        server_->script([&](testing::EwsScript& s) {
            for (const auto& f : s.folders)
                for (const auto& i : f.items)
                    if (i.id == id) found = i;
        });
        return found;
    }
    std::vector<std::string> ids_in(std::string_view folder) {
        std::vector<std::string> ids;
        server_->script([&](testing::EwsScript& s) {
            for (const auto& i : s.distinguished(folder)->items)
                ids.push_back(i.id);
        });
        return ids;
    }
};

TEST_F(EwsMessageChangeTest, FlagPatchesWriteWhatExchangeHasAFieldFor) {
    struct Case {
        std::string name;
        FlagsPatch patch;
        EwsItem before;
        std::vector<std::string> written;  // in order, in the one UpdateItem; empty: none sent
    };
    const Case cases[] = {
        {"nothing present", {}, {}, {}},
        {"deleted and junk false", {.deleted = false, .junk = false}, {}, {}},
        {"draft kept", {.draft = true}, {.draft = true}, {}},
        {"seen then flag", {.seen = true, .flagged = false}, {}, {"<t:IsRead>true</t:IsRead>", "NotFlagged"}},
        {"forwarded wins", {.answered = true}, {.last_verb = "104"}, {"<t:Value>104</t:Value>"}},
        {"answered only",
         {.answered = true, .forwarded = false},
         {.last_verb = "104"},
         {"<t:Value>102</t:Value>"}},
        {"neither", {.answered = false}, {.last_verb = "102"}, {"<t:Value>0</t:Value>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = testing::FakeEwsServer::start();
        EwsItem before = c.before;
        before.id = "m1";
        put("inbox", before);
        auto p = connected();
        auto done = run(p->set_flags({ref("m1")}, c.patch));
        ASSERT_TRUE(done.has_value()) << done.error().message();
        EXPECT_EQ(server_->count("GetItem"), 1U);
        const auto updates = signed_bodies("UpdateItem");
        ASSERT_EQ(updates.size(), c.written.empty() ? 0U : 1U);
        std::size_t at = 0;
        for (const auto& w : c.written) {
            const std::size_t found = updates[0].find(w, at);
            EXPECT_NE(found, std::string::npos) << w;
            at = found;
        }
    }
}

TEST_F(EwsMessageChangeTest, FlagRefusals) {
    put("inbox", EwsItem{.id = "m1", .draft = true});
    put("inbox", EwsItem{.id = "m2"});
    auto p = connected();
    const std::size_t before = server_->requests().size();
    auto deleted = run(p->set_flags({ref("m1")}, FlagsPatch{.deleted = true}));
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(),
              ProviderError::unsupported("Use draft, delete or move operations for these Exchange flags"));
    auto junk = run(p->set_flags({ref("m1")}, FlagsPatch{.junk = true}));
    ASSERT_FALSE(junk.has_value());
    EXPECT_EQ(server_->requests().size(), before);

    // m2 is changed before m1 refuses, and stays changed.
    auto draft = run(p->set_flags({ref("m2"), ref("m1")}, FlagsPatch{.seen = true, .draft = false}));
    ASSERT_FALSE(draft.has_value());
    EXPECT_EQ(draft.error(), ProviderError::unsupported("Draft state changes require saving a draft"));
    EXPECT_TRUE(item("m2").read);
    EXPECT_FALSE(item("m1").read);

    // The caller's change key is used as it is: an old one is a conflict.
    auto stale = run(p->set_flags({ref("m2", "CK-old")}, FlagsPatch{.flagged = true}));
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), ProviderError::conflict());
    EXPECT_FALSE(item("m2").flagged);

    auto gone = run(p->set_flags({ref("m-gone")}, FlagsPatch{.seen = true}));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), ProviderError::not_found());
}

TEST_F(EwsMessageChangeTest, ChangesThatReadTheMessageNeedItsReceivedDate) {
    put("inbox", EwsItem{.id = "m1", .received = "not a date"});
    auto p = connected();
    const auto no_date = ProviderError::invalid("EWS message has no valid received date");
    EXPECT_EQ(run(p->set_flags({ref("m1")}, FlagsPatch{.answered = true})).error(), no_date);
    EXPECT_EQ(run(p->set_keywords({ref("m1")}, {"a"}, {})).error(), no_date);
    // Seen and flagged do not read the message's state.
    EXPECT_TRUE(run(p->set_flags({ref("m1")}, FlagsPatch{.seen = true, .flagged = true})).has_value());
    EXPECT_EQ(server_->count("UpdateItem"), 1U);
}

TEST_F(EwsMessageChangeTest, KeywordsAreRewrittenAsASortedSet) {
    put("inbox", EwsItem{.id = "m1", .categories = {"b", "a"}});
    put("inbox", EwsItem{.id = "m2", .categories = {"only"}});
    put("inbox", EwsItem{.id = "m3", .categories = {"z", "y"}});
    auto p = connected();
    ASSERT_TRUE(run(p->set_keywords({ref("m1")}, {"c", "a"}, {"b"})).has_value());
    EXPECT_EQ(item("m1").categories, (std::vector<std::string>{"a", "c"}));
    ASSERT_TRUE(run(p->set_keywords({ref("m2")}, {}, {"only"})).has_value());
    EXPECT_TRUE(item("m2").categories.empty());
    EXPECT_NE(signed_bodies("UpdateItem")
                  .back()
                  .find("<t:DeleteItemField><t:FieldURI FieldURI=\"item:Categories\"/></t:DeleteItemField>"),
              std::string::npos);
    // Nothing to change still writes, in ascending order.
    ASSERT_TRUE(run(p->set_keywords({ref("m3")}, {}, {})).has_value());
    EXPECT_EQ(item("m3").categories, (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(server_->count("UpdateItem"), 3U);

    auto control = run(p->set_keywords({ref("m1")}, {std::string("bad\x02")}, {}));
    ASSERT_FALSE(control.has_value());
    EXPECT_EQ(control.error(), ProviderError::invalid("Text contains characters Exchange cannot store"));
}

TEST_F(EwsMessageChangeTest, MovesAndCopiesAnswerTheServersNewIdsInOrder) {
    for (const char* id : {"m1", "m2", "m3"})
        put("inbox", EwsItem{.id = id});
    auto p = connected();
    auto moved = run(p->move_messages({ref("m3"), ref("m1"), ref("m2")}, ref("AAMk-junkemail")));
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    ASSERT_EQ(moved->size(), 3U);
    EXPECT_EQ(ids_in("junkemail"), (std::vector<std::string>{(*moved)[0].remote_id, (*moved)[1].remote_id,
                                                             (*moved)[2].remote_id}));
    for (const auto& r : *moved) {
        EXPECT_EQ(r.remote_id.rfind("AAMk-moved-", 0), 0U);
        EXPECT_TRUE(r.remote_rev.has_value());
    }
    EXPECT_TRUE(ids_in("inbox").empty());

    auto copied = run(p->copy_messages({(*moved)[0]}, ref("AAMk-inbox")));
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(ids_in("junkemail").size(), 3U);
    EXPECT_EQ(ids_in("inbox"), (std::vector<std::string>{copied->at(0).remote_id}));

    // A message that is gone stops the move; the one before it stays moved.
    auto partly = run(p->move_messages({(*moved)[1], ref("m-gone"), (*moved)[2]}, ref("AAMk-inbox")));
    ASSERT_FALSE(partly.has_value());
    EXPECT_EQ(partly.error(), ProviderError::not_found());
    EXPECT_EQ(ids_in("inbox").size(), 2U);
    EXPECT_EQ(ids_in("junkemail").size(), 2U);
}

TEST_F(EwsMessageChangeTest, DeletionGoesOnPastMessagesAlreadyGone) {
    for (const char* id : {"m1", "m2", "m3"})
        put("inbox", EwsItem{.id = id});
    auto p = connected();
    ASSERT_TRUE(run(p->delete_messages({ref("m1"), ref("m-gone"), ref("m2")}, false)).has_value());
    EXPECT_EQ(ids_in("deleteditems"), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_NE(signed_bodies("DeleteItem").front().find("DeleteType=\"MoveToDeletedItems\""),
              std::string::npos);
    ASSERT_TRUE(run(p->delete_messages({ref("m3")}, true)).has_value());
    EXPECT_TRUE(ids_in("inbox").empty());
    EXPECT_EQ(ids_in("deleteditems").size(), 2U);
    EXPECT_NE(signed_bodies("DeleteItem").back().find("DeleteType=\"HardDelete\""), std::string::npos);
}

TEST_F(EwsMessageChangeTest, OnlyDeletedItemsIsEmptied) {
    put("inbox", EwsItem{.id = "m1"});
    put("deleteditems", EwsItem{.id = "d1"});
    auto p = connected();
    const std::size_t before = server_->requests().size();
    auto inbox = run(p->empty_trash(ref("AAMk-inbox")));
    ASSERT_FALSE(inbox.has_value());
    EXPECT_EQ(inbox.error(), ProviderError::auth(contracts::AuthKind::PermissionDenied));
    EXPECT_EQ(server_->requests().size(), before);
    ASSERT_TRUE(run(p->empty_trash(ref("AAMk-deleteditems"))).has_value());
    EXPECT_TRUE(ids_in("deleteditems").empty());
    EXPECT_EQ(ids_in("inbox"), (std::vector<std::string>{"m1"}));
}

TEST_F(EwsMessageChangeTest, ForeignReferencesAreRefusedBeforeAnyRequest) {
    auto p = connected();
    RemoteRef foreign = ref("m1");
    foreign.account_id = *contracts::LocalId::from_row_id(99);
    const std::size_t before = server_->requests().size();
    const auto denied = ProviderError::auth(contracts::AuthKind::PermissionDenied);
    EXPECT_EQ(run(p->set_flags({ref("m1"), foreign}, FlagsPatch{.seen = true})).error(), denied);
    EXPECT_EQ(run(p->set_keywords({foreign}, {"a"}, {})).error(), denied);
    EXPECT_EQ(run(p->move_messages({ref("m1")}, foreign)).error(), denied);
    EXPECT_EQ(run(p->copy_messages({ref("")}, ref("AAMk-inbox"))).error(), denied);
    EXPECT_EQ(run(p->delete_messages({foreign}, true)).error(), denied);
    EXPECT_EQ(run(p->empty_trash(foreign)).error(), denied);
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(EwsMessageChangeTest, SearchSkipsAndLimitsAcrossFolders) {
    server_->script([](testing::EwsScript& s) {
        for (int i = 0; i < 280; ++i)
            s.distinguished("inbox")->items.push_back(
                EwsItem{.id = "a" + std::to_string(i), .mime = "x needle"});
        for (int i = 0; i < 50; ++i)
            s.distinguished("sentitems")
                ->items.push_back(EwsItem{.id = "b" + std::to_string(i), .mime = "needle"});
        s.distinguished("sentitems")->items.push_back(EwsItem{.id = "other", .mime = "hay"});
    });
    auto p = connected();
    auto found = run(p->search(contracts::SearchQuery{
        .text = "Needle", .folders = {"AAMk-inbox", "AAMk-sentitems"}, .offset = 300, .limit = 10}));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    std::vector<std::string> ids;
    for (const auto& r : *found)
        ids.push_back(r.remote_id);
    std::vector<std::string> expected;
    for (int i = 20; i < 30; ++i)
        expected.push_back("b" + std::to_string(i));
    EXPECT_EQ(ids, expected);
    EXPECT_NE(signed_bodies("FindItem").front().find("<m:QueryString>Needle</m:QueryString>"),
              std::string::npos);

    auto blank =
        run(p->search(contracts::SearchQuery{.text = "   ", .folders = {"AAMk-sentitems"}, .limit = 100}));
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->size(), 51U);
    EXPECT_EQ(signed_bodies("FindItem").back().find("QueryString"), std::string::npos);

    const std::size_t pages = server_->count("FindItem");
    auto none = run(p->search(contracts::SearchQuery{.text = "", .folders = {"AAMk-inbox"}, .limit = 0}));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(server_->count("FindItem"), pages + 1);
}

TEST_F(EwsMessageChangeTest, SearchPageThatDoesNotMoveOn) {
    auto p = connected();
    const auto page = [](bool last) {
        return testing::ews_envelope(
            "<m:FindItemResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
            "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
            "<m:FindItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
            "<m:RootFolder IndexedPagingOffset=\"0\" TotalItemsInView=\"1\" IncludesLastItemInRange=\"" +
            std::string(last ? "true" : "false") +
            "\"><t:Items><t:Message><t:ItemId Id=\"q1\" "
            "ChangeKey=\"k\"/></t:Message></t:Items></m:RootFolder>"
            "</m:FindItemResponseMessage></m:ResponseMessages></m:FindItemResponse>");
    };
    server_->queue("FindItem", testing::FakeReply{.body = page(false)});
    auto stuck = run(p->search(contracts::SearchQuery{.text = "x", .folders = {"AAMk-inbox"}, .limit = 5}));
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error(), ProviderError::invalid("Exchange search did not advance"));
    server_->queue("FindItem", testing::FakeReply{.body = page(true)});
    auto ended = run(p->search(contracts::SearchQuery{.text = "x", .folders = {"AAMk-inbox"}, .limit = 5}));
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    ASSERT_EQ(ended->size(), 1U);
    EXPECT_EQ(ended->front().remote_id, "q1");
}

}  // namespace
}  // namespace quorvane::ews
