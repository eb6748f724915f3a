// The item toolkit: fragment builders, the readers of item references, extended properties, MIME
// content and moved items, and batched GetItem against the scripted server.
#include <quorvane/ews/items.hpp>

#include "ews_fixture.hpp"

#include <quorvane/ews/soap.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;

const std::string types = "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"";
const std::string messages = "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\"";

xml::Node node_of(std::string_view inner) {
    auto envelope = xml::parse(
        testing::ews_envelope("<m:Wrap " + messages + " " + types + ">" + std::string(inner) + "</m:Wrap>"));
    EXPECT_TRUE(envelope.has_value()) << envelope.error().message();
    return envelope->child("Body")->child("Wrap")->children.front();
}

TEST(EwsItems, FragmentBuildersEscapeWhatTheyInsert) {
    EXPECT_EQ(provider::field("item:Subject"), "<t:FieldURI FieldURI=\"item:Subject\"/>");
    EXPECT_EQ(provider::id_xml("a&b", std::nullopt), "<t:ItemId Id=\"a&amp;b\"/>");
    EXPECT_EQ(provider::id_xml("a", "k\"1"), "<t:ItemId Id=\"a\" ChangeKey=\"k&quot;1\"/>");
    EXPECT_EQ(
        provider::property("Uid", "<x>"),
        "<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"650580be-b5ef-4f8e-a44c-051b31b07285\" "
        "PropertyName=\"Uid\" PropertyType=\"String\"/><t:Value>&lt;x&gt;</t:Value></t:ExtendedProperty>");
    EXPECT_EQ(provider::set_field("Message", "message:IsRead", "<t:IsRead>true</t:IsRead>"),
              "<t:SetItemField><t:FieldURI FieldURI=\"message:IsRead\"/><t:Message><t:IsRead>true</t:IsRead>"
              "</t:Message></t:SetItemField>");
}

TEST(EwsItems, ExtendedPropertyValues) {
    const auto property = [](std::string_view set, std::string_view name, std::string_view value) {
        return "<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"" + std::string(set) +
               "\" PropertyName=\"" + std::string(name) + "\" PropertyType=\"String\"/>" +
               std::string(value) + "</t:ExtendedProperty>";
    };
    const struct {
        const char* name;
        std::string properties;
        std::optional<std::string> want;
    } cases[] = {
        {"upper_case_set", property("650580BE-B5EF-4F8E-A44C-051B31B07285", "Uid", "<t:Value>u1</t:Value>"),
         "u1"},
        {"name_differs_in_case",
         property("650580be-b5ef-4f8e-a44c-051b31b07285", "uid", "<t:Value>u1</t:Value>"), std::nullopt},
        {"no_value", property("650580be-b5ef-4f8e-a44c-051b31b07285", "Uid", ""), ""},
        {"other_set", property("00000000-b5ef-4f8e-a44c-051b31b07285", "Uid", "<t:Value>u1</t:Value>"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = node_of("<t:Message>" + c.properties + "</t:Message>");
        EXPECT_EQ(provider::extended_property_value(item.children, "Uid"), c.want);
    }
}

TEST(EwsItems, MimeResponsesDecodeLineBrokenBase64) {
    const auto answer = [](std::string_view items) {
        return testing::ews_envelope(
            "<m:GetItemResponse " + messages + " " + types +
            "><m:ResponseMessages><m:GetItemResponseMessage ResponseClass=\"Success\">"
            "<m:ResponseCode>NoError</m:ResponseCode><m:Items>" +
            std::string(items) +
            "</m:Items></m:GetItemResponseMessage></m:ResponseMessages></m:GetItemResponse>");
    };
    const struct {
        const char* name;
        std::string body;
        std::expected<std::string, ProviderError> want;
    } cases[] = {
        {"broken_lines",
         answer("<t:Message><t:MimeContent>U3ViamVj\r\ndDogaGk=\n</t:MimeContent></t:Message>"),
         "Subject: hi"},
        {"none", answer("<t:Message/>"),
         std::unexpected(ProviderError::invalid("EWS item has no unique MIME content"))},
        {"two",
         answer("<t:Message><t:MimeContent>QQ==</t:MimeContent></t:Message><t:Message><t:MimeContent>QQ==</"
                "t:MimeContent>"
                "</t:Message>"),
         std::unexpected(ProviderError::invalid("EWS item has no unique MIME content"))},
        {"empty", answer("<t:Message><t:MimeContent/></t:Message>"),
         std::unexpected(ProviderError::invalid("EWS item has no MIME content"))},
        {"not_base64", answer("<t:Message><t:MimeContent>*!</t:MimeContent></t:Message>"),
         std::unexpected(ProviderError::invalid("Invalid EWS MIME encoding"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(items::parse_mime_response(c.body), c.want);
    }
    EXPECT_EQ(items::get_mime_request(""), std::unexpected(ProviderError::invalid("EWS item id is empty")));
}

TEST(EwsItems, MovedItemIds) {
    const auto answer = [](std::string_view items) {
        return testing::ews_envelope(
            "<m:MoveItemResponse " + messages + " " + types +
            "><m:ResponseMessages><m:MoveItemResponseMessage ResponseClass=\"Success\">"
            "<m:ResponseCode>NoError</m:ResponseCode><m:Items>" +
            std::string(items) +
            "</m:Items></m:MoveItemResponseMessage></m:ResponseMessages></m:MoveItemResponse>");
    };
    const struct {
        const char* name;
        std::string body;
        std::expected<items::ItemId, ProviderError> want;
    } cases[] = {
        {"one", answer("<t:Message><t:ItemId Id=\"n&amp;1\" ChangeKey=\"k\"/></t:Message>"),
         items::ItemId{"n&1", "k"}},
        {"no_change_key", answer("<t:Message><t:ItemId Id=\"n1\"/></t:Message>"),
         items::ItemId{"n1", std::nullopt}},
        {"empty_id", answer("<t:Message><t:ItemId Id=\"\"/></t:Message>"),
         std::unexpected(ProviderError::invalid("EWS returned an empty item id"))},
        {"two",
         answer("<t:Message><t:ItemId Id=\"a\"/></t:Message><t:Message><t:ItemId Id=\"b\"/></t:Message>"),
         std::unexpected(ProviderError::invalid("EWS returned multiple item ids"))},
        {"none", answer(""), std::unexpected(ProviderError::invalid("EWS did not return the item id"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(items::parse_item_response(c.body, "MoveItemResponseMessage"), c.want);
    }
    EXPECT_EQ(items::move_or_copy_request("a", "", false),
              std::unexpected(ProviderError::invalid("EWS move or copy needs item and folder ids")));
    EXPECT_NE(items::delete_item_request("a", true)->find("DeleteType=\"HardDelete\""), std::string::npos);
}

class EwsItemsTest : public EwsServerTest {};

TEST_F(EwsItemsTest, ReferencesOfItemsAndResponseMessages) {
    auto p = connected();
    const struct {
        const char* name;
        std::string node;
        std::expected<contracts::RemoteRef, ProviderError> want;
    } cases[] = {
        {"item", "<t:Message><t:ItemId Id=\"i\" ChangeKey=\"k\"/></t:Message>",
         contracts::RemoteRef{.account_id = account(), .remote_id = "i", .remote_rev = "k"}},
        {"empty_change_key", "<t:Message><t:ItemId Id=\"i\" ChangeKey=\"\"/></t:Message>",
         contracts::RemoteRef{.account_id = account(), .remote_id = "i", .remote_rev = std::nullopt}},
        {"two_items", "<m:M><m:Items><t:Message/><t:Message/></m:Items></m:M>",
         std::unexpected(ProviderError::invalid("Expected one EWS response item"))},
        {"no_id", "<t:Message><t:ItemId/></t:Message>",
         std::unexpected(ProviderError::invalid("Expected one EWS item reference"))},
        {"no_item_id", "<t:Message/>", std::unexpected(ProviderError::invalid("EWS response lacks ItemId"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p->reference(node_of(c.node)), c.want);
    }
}

TEST_F(EwsItemsTest, GetItemBatches) {
    server_->script([](testing::EwsScript& s) {
        for (int i = 0; i < 40; ++i)
            s.distinguished("inbox")->items.push_back(testing::EwsItem{.id = "m" + std::to_string(i)});
    });
    auto p = connected();
    auto session = *run(p->session());
    const std::string shape = "<t:BaseShape>IdOnly</t:BaseShape>";
    const std::size_t before = server_->count("GetItem");

    EXPECT_EQ(run(provider::EwsProvider::get_items(session, {}, shape)),
              std::vector<std::optional<xml::Node>>{});
    std::vector<std::string> ids;
    for (int i = 0; i < 33; ++i)
        ids.push_back("m" + std::to_string(i));
    EXPECT_EQ(run(provider::EwsProvider::get_items(session, ids, shape)),
              std::unexpected(ProviderError::invalid("Exchange GetItem batch exceeds 32 items")));
    EXPECT_EQ(server_->count("GetItem"), before);

    ids.resize(32);
    ids[5] = "gone";
    auto items = run(provider::EwsProvider::get_items(session, ids, shape));
    ASSERT_TRUE(items.has_value()) << items.error().message();
    ASSERT_EQ(items->size(), 32u);
    EXPECT_FALSE((*items)[5].has_value());
    ASSERT_TRUE((*items)[6].has_value());
    EXPECT_EQ(*(*items)[6]->child("ItemId")->attribute("Id"), "m6");
    EXPECT_EQ(server_->count("GetItem"), before + 1);

    // An answer with fewer messages than ids fails as a whole.
    server_->queue("GetItem", testing::ews_error("GetItem", "ErrorItemNotFound"));
    EXPECT_EQ(run(provider::EwsProvider::get_items(session, {"m1", "m2"}, shape)),
              std::unexpected(ProviderError::invalid("Incomplete Exchange GetItem batch")));
}

TEST_F(EwsItemsTest, UpdateWithoutChangeKeyAndForeignReferencesSendNothing) {
    auto p = connected();
    auto session = *run(p->session());
    const std::size_t before = server_->requests().size();
    EXPECT_EQ(run(provider::EwsProvider::update_item(
                  session, contracts::RemoteRef{.account_id = account(), .remote_id = "i", .remote_rev = {}},
                  "", false)),
              std::unexpected(ProviderError::conflict()));
    const auto foreign =
        contracts::RemoteRef{.account_id = *contracts::LocalId::from_row_id(8), .remote_id = "i"};
    const auto denied = std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
    EXPECT_EQ(run(p->current_reference(foreign)), denied);
    EXPECT_EQ(run(p->delete_item_to_trash("Message", foreign, false)), denied);
    EXPECT_EQ(run(p->delete_item_to_trash(
                  "Message", contracts::RemoteRef{.account_id = account(), .remote_id = ""}, false)),
              denied);
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(EwsItemsTest, DeleteToTrashNamesWhatItsKindNeeds) {
    auto p = connected();
    const struct {
        const char* kind;
        bool notify;
        const char* attribute;  // expected in the request; nullptr: neither attribute
    } cases[] = {
        {"CalendarItem", true, " SendMeetingCancellations=\"SendToAllAndSaveCopy\""},
        {"Task", false, " AffectedTaskOccurrences=\"AllOccurrences\""},
        {"Message", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        server_->queue("DeleteItem", testing::ews_error("DeleteItem", "ErrorItemNotFound"));
        EXPECT_EQ(
            run(p->delete_item_to_trash(
                c.kind, contracts::RemoteRef{.account_id = account(), .remote_id = "i", .remote_rev = "k"},
                c.notify)),
            std::unexpected(ProviderError::not_found()));
        const std::string body = server_->requests().back().body;
        if (c.attribute != nullptr) {
            EXPECT_NE(
                body.find(std::string("<m:DeleteItem DeleteType=\"MoveToDeletedItems\"") + c.attribute + ">"),
                std::string::npos)
                << body;
        } else {
            EXPECT_NE(
                body.find("<m:DeleteItem DeleteType=\"MoveToDeletedItems\"><m:ItemIds><t:ItemId Id=\"i\" "
                          "ChangeKey=\"k\"/>"),
                std::string::npos)
                << body;
        }
    }
}

}  // namespace
}  // namespace quorvane::ews
