#pragma once
// Reading the commands' arguments. The front end sends one JSON object per call; each argument is
// looked up by its exact key and handed to the reader of its type, which is the record's JSON codec
// (the same one that writes it), so a value the program writes is always a value it reads.
//
// A failed argument ends the call before the command runs, answered with the text
// "invalid args `{key}` for command `{command}`: {detail}" as a JSON string.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/migration/model.hpp"

namespace quorvane::app {

// One argument value read as T by its codec; the error is the reader's message.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_value(const json::Value& value) {
    auto read = json::from_value<T>(value);
    if (!read) return std::unexpected(std::move(read.error().message));
    return std::move(*read);
}

// "invalid args `{key}` for command `{command}`: {detail}"
[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view command,
                                       std::string_view detail);
// The same with the detail "command {command} missing required key {key}".
[[nodiscard]] std::string missing_key(std::string_view key, std::string_view command);

// The arguments of one call of `command`.
class Arguments {
  public:
    Arguments(const json::Value& args, std::string_view command) : args_(args), command_(command) {}

    // Absent (or arguments that are not an object): the missing-key text. Present: read as T,
    // null included (a required argument given as null is a value of the wrong type).
    template <class T>
    [[nodiscard]] std::expected<T, std::string> required(std::string_view key) const {
        const json::Value* value = find(key);
        if (!value) return std::unexpected(missing_key(key, command_));
        auto read = read_value<T>(*value);
        if (!read) return std::unexpected(invalid_args(key, command_, read.error()));
        return read;
    }

    // Absent or null: not given.
    template <class T>
    [[nodiscard]] std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        const json::Value* value = find(key);
        if (!value || value->is_null()) return std::optional<T>();
        auto read = read_value<T>(*value);
        if (!read) return std::unexpected(invalid_args(key, command_, read.error()));
        return std::optional<T>(std::move(*read));
    }

  private:
    [[nodiscard]] const json::Value* find(std::string_view key) const {
        return args_.is_object() ? args_.find(key) : nullptr;
    }

    const json::Value& args_;
    std::string_view command_;
};

}  // namespace quorvane::app
