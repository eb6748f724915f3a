/*
 * Pins down the contract of a byte buffer whose copies share storage: building it from a moved
 * buffer keeps the original address, it carries arbitrary octets, and equality looks at contents
 * instead of addresses.
 */
#include "quorvane/contracts/bytes.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvane::contracts {
namespace {

TEST(SharedBytes, CopiesShareOneBuffer) {
    Bytes message(64 * 1024, 'x');
    // The address is taken before the move, because message has no dependable contents afterwards.
    // At 64 KiB the data is too long for a small in-object buffer, so equal addresses show that
    // the allocation itself was handed over.
    const char* const original = message.data();
    const SharedBytes shared(std::move(message));
    const SharedBytes copy = shared;  // NOLINT(performance-unnecessary-copy-initialization)
    // Taken over without copying, and copies read the very same bytes.
    EXPECT_EQ(shared.view().data(), original);
    EXPECT_EQ(copy.view().data(), original);
    EXPECT_EQ(copy.size(), 64u * 1024u);
}

TEST(SharedBytes, HoldsOctetsNotText) {
    // NUL, a lone continuation byte and 0xFF are not UTF-8 but are valid MIME content bytes.
    const std::string raw("a\0\x80\xff", 4);
    // raw has an explicit length of 4, so the NUL at index 1 counts as content instead of ending
    // the text.
    const SharedBytes shared = SharedBytes::copy_of(raw);
    EXPECT_EQ(shared.view(), raw);
    ASSERT_EQ(shared.span().size(), 4u);
    EXPECT_EQ(shared.span()[1], std::byte{0x00});
    EXPECT_EQ(shared.span()[3], std::byte{0xff});
}

TEST(SharedBytes, EqualityComparesContents) {
    const struct {
        const char* name;
        SharedBytes a;
        SharedBytes b;
        bool equal;
    } cases[] = {
        {"separate_buffers_same_bytes", SharedBytes::copy_of("Subject: x"),
         SharedBytes::copy_of("Subject: x"), true},
        {"different_bytes", SharedBytes::copy_of("Subject: x"), SharedBytes::copy_of("Subject: y"), false},
        {"default_is_empty", SharedBytes(), SharedBytes::copy_of(""), true},
        {"default_differs_from_content", SharedBytes(), SharedBytes::copy_of("x"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
    EXPECT_TRUE(SharedBytes().empty());
    EXPECT_EQ(SharedBytes().view(), "");
}

}  // namespace
}  // namespace quorvane::contracts
