#pragma once
// Small fixtures shared by the record encoding tests.

#include "quorvane/contracts/identity.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/text/instant.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::store::records::testing {

inline contracts::LocalId id(std::int64_t value) {
    return *contracts::LocalId::from_row_id(value);
}

// A digest whose byte i is `first + i`, and its stored text.
inline contracts::Fingerprint digest(std::uint8_t first = 0) {
    contracts::Fingerprint f;
    for (std::size_t i = 0; i < f.bytes.size(); ++i)
        f.bytes[i] = static_cast<std::uint8_t>(first + i);
    return f;
}
inline std::string digest_text(std::uint8_t first = 0) {
    std::string out = "[";
    for (std::size_t i = 0; i < 32; ++i) {
        if (i > 0) out += ',';
        out += std::to_string(first + i);
    }
    return out + "]";
}

inline text::Instant at(std::string_view rfc3339) {
    return *text::parse_rfc3339(rfc3339);
}

// The message of a refused read, or a marker when the text was read.
template <class T>
std::string refusal(std::string_view text) {
    auto value = from_json<T>(text);
    if (value) return "<read>";
    return value.error().message;
}

// Reads `text`, writes the value back and expects the same bytes.
template <class T>
void expect_round_trip(std::string_view text) {
    SCOPED_TRACE(std::string(text));
    auto value = from_json<T>(text);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(to_json(*value), text);
}

}  // namespace quorvane::store::records::testing

namespace quorvane::store::records::testing {

// One row of a reading table: the text and either the value it reads as or the exact refusal.
// Both texts are owned, so a row may be built from a computed string.
template <class T>
struct ReadCase {
    const char* name;
    std::string text;
    std::optional<T> want;
    std::string error = {};
};

template <class T, std::size_t N>
void check_reads(const ReadCase<T> (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = from_json<T>(c.text);
        if (c.want) {
            ASSERT_TRUE(value) << value.error().message;
            EXPECT_TRUE(*value == *c.want);
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().message, c.error);
        }
    }
}

}  // namespace quorvane::store::records::testing
