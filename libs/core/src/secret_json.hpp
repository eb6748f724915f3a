#pragma once
// Writing a keychain payload that holds a secret. The text is written into a buffer reserved
// large enough up front, so the writer never grows it: a grown std::string frees its old buffer
// unwiped, leaving a partial copy of the secret in freed memory.

#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/json/writer.hpp"

namespace quorvane::core::detail {

// Room for `text` as a JSON string: each byte takes at most six ("\u001f"), plus the quotes, the
// key before it and its separators.
constexpr std::size_t json_string_room(std::string_view text) {
    return 6 * text.size() + 64;
}

// Room for the record's fixed parts (braces, keys, the version) on top of its strings.
inline constexpr std::size_t record_room = 128;

// Writes through `write(json::Writer&)` into a buffer of `room` bytes and hands the buffer over.
template <class Write>
contracts::SecretString write_secret_json(std::size_t room, Write&& write) {
    std::string out;
    out.reserve(room);
    const std::size_t capacity = out.capacity();
    json::Writer writer(out);
    std::forward<Write>(write)(writer);
    // A grown buffer would mean `room` was reckoned too small and a copy was left behind.
    assert(out.capacity() == capacity);
    (void)capacity;
    return contracts::SecretString(std::move(out));
}

}  // namespace quorvane::core::detail
