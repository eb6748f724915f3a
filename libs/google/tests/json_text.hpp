#pragma once
// JSON text of a test as a value: a text that does not parse fails the test and reads as null.

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace quorvane::google {

inline json::Value parsed(std::string_view text) {
    auto value = json::from_text<json::Value>(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

}  // namespace quorvane::google
