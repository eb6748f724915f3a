// What a response holds in memory, as the bounds on untagged data count it.
#include "quorvane/imap/response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::imap::protocol {
namespace {

TEST(ResponseHeldBytes, CountsTheBlocksItsMembersOwn) {
    const std::string long_name(31, 'n');  // beyond the small-string buffer: a block of 48 bytes
    const struct {
        const char* name;
        Response response;
        std::uint64_t held;
    } cases[] = {
        {"numbers only", data::Exists{.count = 3}, 0},
        {"short texts stay in their record", data::List{.delimiter = "/", .mailbox = "INBOX"}, 0},
        {"one flag: a list block of one string",
         data::List{.flags = {"\\HasNoChildren"}, .delimiter = "/", .mailbox = "INBOX"}, 48},
        {"and a long name", data::List{.flags = {"\\HasNoChildren"}, .delimiter = "/", .mailbox = long_name},
         96},
        {"eight search numbers", data::Search{.numbers = {1, 2, 3, 4, 5, 6, 7, 8}}, 48},
        {"a status text", Status{.text = std::string(100, 't')}, 112},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(held_bytes(c.response), c.held);
    }

    // A body held in a FETCH item: the item list's block and the body's own, 1,024 bytes for 1,000.
    const Response body = data::Fetch{
        .sequence = 4,
        .items = {data::FetchItem{
            .name = "BODY[]", .value = Value{.kind = Value::Kind::string, .text = std::string(1000, 'b')}}}};
    EXPECT_GE(held_bytes(body), sizeof(data::FetchItem) + 1024);
    EXPECT_LE(held_bytes(body), sizeof(data::FetchItem) + 1024 + 32);
}

}  // namespace
}  // namespace quorvane::imap::protocol
