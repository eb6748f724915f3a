#include "quorvane/imap/message_ref.hpp"

#include <gtest/gtest.h>

namespace quorvane::imap::mail {
namespace {

TEST(MessageRef, Writes) {
    EXPECT_EQ(message_id("INBOX", 1700000000, 42), R"(["INBOX",1700000000,42])");
    EXPECT_EQ(message_id("a\"b\\c", 1, 2), R"(["a\"b\\c",1,2])");
    EXPECT_EQ(message_id("Entwürfe", 4294967295u, 4294967295u), "[\"Entwürfe\",4294967295,4294967295]");
}

TEST(MessageRef, RoundTrips) {
    for (const auto& ref : {MessageRef{"INBOX", 1700000000, 42}, MessageRef{"a\"b\\c", 1, 2},
                            MessageRef{"台北/日本語", 7, 9}, MessageRef{"&U,BTFw-", 4294967295u, 1}}) {
        SCOPED_TRACE(ref.folder);
        const auto back = parse_message_id(message_id(ref.folder, ref.uidvalidity, ref.uid));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, ref);
    }
    EXPECT_EQ(parse_message_id(R"( [ "INBOX" , 1700000000 , 42 ] )").value(),
              (MessageRef{"INBOX", 1700000000, 42}));
}

TEST(MessageRef, Refusals) {
    const char* cases[] = {
        R"(["INBOX",0,42])",
        R"(["INBOX",1,0])",
        R"(["",1,1])",
        R"(["INBOX",1,42,7])",
        R"(["INBOX",1])",
        R"(["INBOX",-1,42])",
        R"(["INBOX",4294967296,42])",
        R"(["INBOX",1.0,42])",
        R"(["INBOX",1e3,42])",
        "INBOX",
        R"(["INBOX",1,42] x)",
        R"(["INBOX",1,42][])",
        R"({"f":"INBOX"})",
        "[\"a\u0085b\",1,1]",
        R"(["a\u0001b",1,1])",
        R"([1,1,1])",
        R"(["INBOX","1",1])",
        "",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const auto got = parse_message_id(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), contracts::ProviderError::invalid("Invalid IMAP message reference"));
    }
}

}  // namespace
}  // namespace quorvane::imap::mail
