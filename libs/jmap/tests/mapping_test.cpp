#include "quorvane/jmap/mapping.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

namespace quorvane::jmap::mapping_test {
namespace {

using contracts::ProviderError;
using mapping::WireEmail;
using mapping::WireMailbox;

const contracts::LocalId account = *contracts::LocalId::from_row_id(7);

WireEmail email(std::map<std::string, bool> keywords) {
    WireEmail e;
    e.id = "e1";
    e.threadId = "t1";
    e.keywords = std::move(keywords);
    return e;
}

TEST(Mapping, FlagsAndCustomKeywords) {
    auto a = email({{"$seen", true}, {"$junk", false}});
    EXPECT_TRUE(a.flags().seen);
    EXPECT_FALSE(a.flags().junk);
    EXPECT_TRUE(a.custom_keywords().empty());
    auto b = email({{"$Seen", true}, {"$label", true}});
    EXPECT_FALSE(b.flags().seen);
    EXPECT_EQ(b.custom_keywords(), (std::vector<std::string>{"$Seen", "$label"}));
    contracts::RemoteRef folder{account, "m1", std::nullopt};
    auto high = email({{"$qv_importance_high", true}}).envelope(folder);
    EXPECT_EQ(high.importance, contracts::Importance::High);
    EXPECT_EQ(high.keywords, (std::vector<std::string>{"$qv_importance_high"}));
    EXPECT_EQ(email({{"$qv_importance_high", false}}).envelope(folder).importance,
              contracts::Importance::Normal);
}

TEST(Mapping, Envelope) {
    auto e = email({});
    e.messageId = std::vector<std::string>{"<a@x>", "<b@x>"};
    e.attachments = std::vector<mapping::WirePart>{
        {.partId = std::nullopt, .size = 1, .type = "a/b"},
        {.partId = "2", .size = 3, .name = "f.txt", .type = "text/plain", .cid = "c"}};
    auto env = e.envelope({account, "m1", std::nullopt});
    EXPECT_EQ(env.message_id, "<a@x>");
    EXPECT_EQ(env.subject, "");
    ASSERT_EQ(env.attachments.size(), 1u);
    EXPECT_EQ(env.attachments[0].part_id, "2");
    EXPECT_EQ(env.attachments[0].content_id, "c");
    EXPECT_EQ(env.remote.remote_id, "e1");
    e.messageId.reset();
    EXPECT_FALSE(e.envelope({account, "m1", std::nullopt}).message_id);
}

TEST(Mapping, Keywords) {
    contracts::Flags flags;
    flags.seen = true;
    auto k = mapping::keywords(flags, {"Work", "$draft"});
    ASSERT_TRUE(k);
    EXPECT_EQ(json::to_text(*k), R"({"$seen":true,"work":true})");
    const struct {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"255", std::string(255, 'a'), true},
        {"256", std::string(256, 'a'), false},
        {"empty", "", false},
        {"space", "a b", false},
        {"bracket", "a]", false},
        {"non_ascii", "\xC3\xA9", false},
        {"brace_open", "a{", false},
        {"close_brace_ok", "a}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = mapping::keyword(c.text);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_EQ(r.error(), ProviderError::invalid("Invalid mail keyword"));
        }
    }
    EXPECT_EQ(mapping::keywords({}, {"ok", "a b"}).error(), ProviderError::invalid("Invalid mail keyword"));
}

TEST(Mapping, FolderNameAndPointerAndRole) {
    const auto bad = ProviderError::invalid("Enter a valid folder name of at most 255 bytes");
    EXPECT_EQ(mapping::folder_name("   ").error(), bad);
    EXPECT_EQ(mapping::folder_name("a\tb").error(), bad);
    EXPECT_EQ(mapping::folder_name("a\xC2\x85").error(), bad);
    EXPECT_TRUE(mapping::folder_name(std::string(255, 'a')));
    EXPECT_EQ(mapping::folder_name(std::string(256, 'a')).error(), bad);
    std::string accented;
    for (int i = 0; i < 128; ++i)
        accented += "\xC3\xA9";  // 128 characters, 256 bytes
    EXPECT_EQ(mapping::folder_name(accented).error(), bad);
    EXPECT_EQ(mapping::pointer("a/b~c"), "a~1b~0c");
    EXPECT_EQ(mapping::pointer("~1"), "~01");
    EXPECT_EQ(mapping::role(std::string("inbox")), contracts::FolderRole::Inbox);
    EXPECT_FALSE(mapping::role(std::string("flagged")));
    EXPECT_FALSE(mapping::role(std::string("outbox")));
    EXPECT_FALSE(mapping::role(std::string("Inbox")));
}

TEST(Mapping, CheckReference) {
    const auto denied = ProviderError::auth(contracts::AuthKind::PermissionDenied);
    const auto bad = ProviderError::invalid("Invalid remote item ID");
    const auto other = *contracts::LocalId::from_row_id(8);
    EXPECT_TRUE(check_reference(account, {account, std::string(255, 'i'), std::nullopt}));
    EXPECT_TRUE(check_reference(account, {account,
                                          "a\xC2\xA0"
                                          "b",
                                          std::nullopt}));
    EXPECT_EQ(check_reference(account, {account, std::string(256, 'i'), std::nullopt}).error(), bad);
    EXPECT_EQ(check_reference(account, {account, "", std::nullopt}).error(), bad);
    EXPECT_EQ(check_reference(account, {account, "a\tb", std::nullopt}).error(), bad);
    EXPECT_EQ(check_reference(account, {account, "a\xC2\x85", std::nullopt}).error(), bad);
    EXPECT_EQ(check_reference(account, {other, "", std::nullopt}).error(), denied);
}

std::map<std::string, WireMailbox, std::less<>> index(const std::vector<WireMailbox>& list) {
    std::map<std::string, WireMailbox, std::less<>> out;
    for (const auto& m : list)
        out.emplace(m.id, m);
    return out;
}

TEST(Mapping, FolderPaths) {
    std::vector<WireMailbox> boxes{{.id = "a", .name = "Top"},
                                   {.id = "b", .name = "x/y", .parentId = "a", .role = "sent"}};
    auto folders = mapping::folders(boxes, index(boxes), account);
    ASSERT_TRUE(folders);
    EXPECT_EQ((*folders)[1].full_path, "Top/x/y");
    EXPECT_EQ((*folders)[1].parent->remote_id, "a");
    EXPECT_EQ((*folders)[1].role, contracts::FolderRole::Sent);

    std::vector<WireMailbox> self{{.id = "s", .name = "S", .parentId = "s"}};
    EXPECT_EQ(mapping::folders(self, index(self), account).error(),
              ProviderError::invalid("Remote folder hierarchy is cyclic or too deep"));
    std::vector<WireMailbox> orphan{{.id = "o", .name = "O", .parentId = "gone"}};
    EXPECT_EQ(mapping::folders(orphan, index(orphan), account).error(),
              ProviderError::invalid("Remote folder parent is missing"));

    const auto chain = [](int ancestors) {
        std::vector<WireMailbox> out;
        out.push_back({.id = "0", .name = "n"});
        for (int i = 1; i <= ancestors; ++i)
            out.push_back({.id = std::to_string(i), .name = "n", .parentId = std::to_string(i - 1)});
        return out;
    };
    auto deep = chain(255);
    std::vector<WireMailbox> leaf255{deep.back()};
    EXPECT_TRUE(mapping::folders(leaf255, index(deep), account));
    auto deeper = chain(256);
    std::vector<WireMailbox> leaf256{deeper.back()};
    EXPECT_EQ(mapping::folders(leaf256, index(deeper), account).error(),
              ProviderError::invalid("Remote folder hierarchy is cyclic or too deep"));
}

TEST(Mapping, TextStringsRecordId) {
    auto v = json::from_text<json::Value>(R"({"s":"x","n":1,"ids":["a","b"],"mixed":["a",1]})");
    EXPECT_EQ(*mapping::text(*v, "s"), "x");
    EXPECT_EQ(mapping::text(*v, "n").error(), ProviderError::invalid("JMAP result field is missing"));
    EXPECT_EQ(*mapping::strings(*v, "ids"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mapping::strings(*v, "none").error(), ProviderError::invalid("JMAP ID list is missing"));
    EXPECT_EQ(mapping::strings(*v, "mixed").error(), ProviderError::invalid("Malformed JMAP ID list"));
    EXPECT_EQ(mapping::record_id(json::Value(1)).error(),
              ProviderError::invalid("JMAP result field is missing"));
}

}  // namespace
}  // namespace quorvane::jmap::mapping_test
