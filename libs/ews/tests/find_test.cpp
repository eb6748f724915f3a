// The paged searches and listings: FindItem pages, the search by one of the program's properties,
// the deep folder listing's paging, and the folders of one class with their rights.
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using provider::FolderEntry;

// A scripted FindItem or FindFolder answer: RootFolder with `attributes`, its Items or Folders.
testing::FakeReply find_answer(std::string_view operation, std::string_view attributes,
                               std::string_view listed) {
    const std::string op(operation);
    const std::string list = op == "FindFolder" ? "Folders" : "Items";
    return testing::FakeReply{
        .body = testing::ews_envelope(
            "<m:" + op +
            "Response xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
            "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages><m:" +
            op +
            "ResponseMessage "
            "ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode><m:RootFolder " +
            std::string(attributes) + "><t:" + list + ">" + std::string(listed) + "</t:" + list +
            "></m:RootFolder></m:" + op + "ResponseMessage></m:ResponseMessages></m:" + op + "Response>")};
}

std::string found_messages(std::initializer_list<std::string_view> ids) {
    std::string out;
    for (auto id : ids)
        out += "<t:Message><t:ItemId Id=\"" + std::string(id) + "\" ChangeKey=\"k\"/></t:Message>";
    return out;
}

std::string class_folder(std::string_view id_attributes, std::string_view folder_class,
                         std::string_view rest) {
    std::string out = "<t:Folder>";
    if (!id_attributes.empty()) out += "<t:FolderId " + std::string(id_attributes) + "/>";
    return out + "<t:FolderClass>" + std::string(folder_class) + "</t:FolderClass>" + std::string(rest) +
           "</t:Folder>";
}

std::string rights(std::string_view create, std::string_view modify, std::string_view remove) {
    std::string out = "<t:EffectiveRights>";
    if (!create.empty()) out += "<t:CreateContents>" + std::string(create) + "</t:CreateContents>";
    if (!remove.empty()) out += "<t:Delete>" + std::string(remove) + "</t:Delete>";
    if (!modify.empty()) out += "<t:Modify>" + std::string(modify) + "</t:Modify>";
    return out + "<t:Read>true</t:Read></t:EffectiveRights>";
}

class EwsFindTest : public EwsServerTest {
  protected:
    std::shared_ptr<const provider::Session> current(provider::EwsProvider& p) {
        auto s = run(p.session());
        EXPECT_TRUE(s.has_value());
        return *s;
    }

    std::string last_body(std::string_view operation) const {
        std::string body;
        for (const auto& r : server_->requests())
            if (testing::ews_operation(r.body) == operation) body = r.body;
        return body;
    }
};

TEST_F(EwsFindTest, FoldersOfOneClassWithTheirRights) {
    auto p = connected();
    auto calendars = run(p->folders_of_class("IPF.Appointment"));
    ASSERT_TRUE(calendars.has_value()) << calendars.error().message();
    EXPECT_EQ(*calendars,
              (std::vector<FolderEntry>{
                  {RemoteRef{.account_id = account(), .remote_id = "AAMk-calendar", .remote_rev = "FCK1"},
                   "Calendar", true}}));

    server_->queue(
        "FindFolder",
        find_answer(
            "FindFolder", "IncludesLastItemInRange=\"true\"",
            class_folder("Id=\"all\" ChangeKey=\"c1\"", "IPF.Task",
                         "<t:DisplayName>All</t:DisplayName>" + rights("true", "true", "true")) +
                class_folder("Id=\"no-delete\" ChangeKey=\"c2\"", "IPF.Task",
                             "<t:DisplayName>Read</t:DisplayName>" + rights("true", "true", "")) +
                class_folder("Id=\"capital\" ChangeKey=\"c3\"", "IPF.Task", rights("true", "True", "true")) +
                class_folder("Id=\"bare\"", "IPF.Task", "") +
                class_folder("Id=\"case\" ChangeKey=\"c5\"", "ipf.task", rights("true", "true", "true")) +
                class_folder("", "IPF.Note", "")));
    auto tasks = run(p->folders_of_class("IPF.Task"));
    ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
    const auto ref = [](std::string id, std::string key) {
        return RemoteRef{.account_id = account(), .remote_id = std::move(id), .remote_rev = std::move(key)};
    };
    EXPECT_EQ(*tasks, (std::vector<FolderEntry>{{ref("all", "c1"), "All", true},
                                                {ref("no-delete", "c2"), "Read", false},
                                                {ref("capital", "c3"), "", false},
                                                {ref("bare", ""), "", false}}));

    server_->queue("FindFolder", find_answer("FindFolder", "IncludesLastItemInRange=\"true\"",
                                             class_folder("", "IPF.Task", "")));
    EXPECT_EQ(run(p->folders_of_class("IPF.Task")),
              std::unexpected(ProviderError::invalid("EWS response lacks FolderId")));
}

TEST_F(EwsFindTest, FolderPagesThatAreNotTheLastMustMoveForward) {
    auto p = connected();
    const struct {
        const char* name;
        testing::FakeReply page;
        ProviderError want;
    } cases[] = {
        {"no_offset",
         find_answer("FindFolder", "IncludesLastItemInRange=\"false\"",
                     class_folder("Id=\"a\"", "IPF.Note", "")),
         ProviderError::invalid("Missing EWS folder page offset")},
        {"unreadable_offset",
         find_answer("FindFolder", "IndexedPagingOffset=\"-1\" IncludesLastItemInRange=\"false\"",
                     class_folder("Id=\"a\"", "IPF.Note", "")),
         ProviderError::invalid("Missing EWS folder page offset")},
        {"offset_moved_without_folders",
         find_answer("FindFolder", "IndexedPagingOffset=\"5\" IncludesLastItemInRange=\"false\"", ""),
         ProviderError::invalid("EWS folder pagination did not advance")},
        {"offset_stayed",
         find_answer("FindFolder", "IndexedPagingOffset=\"0\" IncludesLastItemInRange=\"false\"",
                     class_folder("Id=\"a\"", "IPF.Note", "")),
         ProviderError::invalid("EWS folder pagination did not advance")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->queue("FindFolder", c.page);
        EXPECT_EQ(run(provider::EwsProvider::find_all_folders(current(*p))), std::unexpected(c.want));
    }
}

TEST_F(EwsFindTest, ItemPagesAdvanceByTheirOffsetOrTheirItems) {
    auto p = connected();
    const struct {
        const char* name;
        testing::FakeReply page;
        std::expected<std::uint32_t, ProviderError> next_offset;
    } cases[] = {
        {"offset_given",
         find_answer("FindItem", "IndexedPagingOffset=\"40\" IncludesLastItemInRange=\"false\"",
                     found_messages({"a"})),
         40},
        {"no_offset_counts_items",
         find_answer("FindItem", "IncludesLastItemInRange=\"false\"", found_messages({"a", "b", "c"})), 13},
        {"empty_not_last", find_answer("FindItem", "IncludesLastItemInRange=\"false\"", ""),
         std::unexpected(ProviderError::invalid("EWS item pagination did not advance"))},
        {"offset_back",
         find_answer("FindItem", "IndexedPagingOffset=\"9\" IncludesLastItemInRange=\"false\"",
                     found_messages({"a"})),
         std::unexpected(ProviderError::invalid("EWS item pagination did not advance"))},
        {"empty_last", find_answer("FindItem", "IncludesLastItemInRange=\"true\"", ""), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->queue("FindItem", c.page);
        auto page =
            run(provider::EwsProvider::find_item_page(current(*p), "AAMk-inbox", std::nullopt, 10, 5));
        std::expected<std::uint32_t, ProviderError> next = std::unexpected(ProviderError::conflict());
        if (page) {
            next = page->next_offset;
        } else {
            next = std::unexpected(page.error());
        }
        EXPECT_EQ(next, c.next_offset);
    }
    for (const auto& [asked, sent] :
         {std::pair<std::uint32_t, const char*>{0, "1"}, {1000, "512"}, {7, "7"}}) {
        SCOPED_TRACE(asked);
        EXPECT_TRUE(
            run(provider::EwsProvider::find_item_page(current(*p), "AAMk-inbox", std::nullopt, 0, asked))
                .has_value());
        EXPECT_NE(last_body("FindItem").find("MaxEntriesReturned=\"" + std::string(sent) + "\" Offset=\"0\""),
                  std::string::npos);
    }
}

TEST_F(EwsFindTest, SearchByPropertyCollectsEveryPageInServerOrder) {
    auto p = connected();
    const std::string uid = provider::extended("Uid");
    server_->queue("FindItem", find_answer("FindItem", "IncludesLastItemInRange=\"true\"", ""));
    auto none = run(provider::EwsProvider::find_by_extended(current(*p), "AAMk-inbox", uid, "u<1>"));
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(server_->count("FindItem"), 1u);
    EXPECT_NE(last_body("FindItem")
                  .find("<m:Restriction><t:IsEqualTo>" + uid +
                        "<t:FieldURIOrConstant><t:Constant Value=\"u&lt;1&gt;\"/>"
                        "</t:FieldURIOrConstant></t:IsEqualTo></m:Restriction>"),
              std::string::npos);

    server_->queue("FindItem",
                   find_answer("FindItem", "IndexedPagingOffset=\"256\" IncludesLastItemInRange=\"false\"",
                               found_messages({"second-copy"})));
    server_->queue("FindItem",
                   find_answer("FindItem", "IncludesLastItemInRange=\"true\"", found_messages({"first"})));
    auto two = run(provider::EwsProvider::find_by_extended(current(*p), "AAMk-inbox", uid, "u1"));
    ASSERT_TRUE(two.has_value()) << two.error().message();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ(*(*two)[0].child("ItemId")->attribute("Id"), "second-copy");
    EXPECT_EQ(*(*two)[1].child("ItemId")->attribute("Id"), "first");
    EXPECT_NE(last_body("FindItem").find("MaxEntriesReturned=\"256\" Offset=\"256\""), std::string::npos);
}

}  // namespace
}  // namespace quorvane::ews
