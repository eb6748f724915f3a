// What a response holds in memory, for the bounds that count it: the blocks its members own, as the
// allocator hands them out.

#include "quorvane/imap/response.hpp"

#include <algorithm>
#include <type_traits>

namespace quorvane::imap::protocol {
namespace {

// The block glibc's malloc takes for a request of `bytes`: a size word before it, 16-byte steps,
// 32 bytes at least.
std::uint64_t block(std::uint64_t bytes) {
    if (bytes == 0) return 0;
    return std::max<std::uint64_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// A string within the small-string buffer owns no block.
std::uint64_t held(const std::string& text) {
    return text.capacity() > std::string().capacity() ? block(text.capacity() + 1) : 0;
}

std::uint64_t held(const Value& value);
std::uint64_t held(const data::FetchItem& item);
std::uint64_t held(const std::pair<std::string, std::uint64_t>& item);

template <class T>
std::uint64_t held(const std::vector<T>& items) {
    std::uint64_t bytes = block(items.capacity() * sizeof(T));
    if constexpr (!std::is_arithmetic_v<T> && !std::is_same_v<T, UidRange>) {
        for (const auto& item : items)
            bytes += held(item);
    }
    return bytes;
}

std::uint64_t held(const std::optional<std::string>& text) {
    return text ? held(*text) : 0;
}

std::uint64_t held(const Value& value) {
    return held(value.text) + held(value.items);
}

std::uint64_t held(const data::FetchItem& item) {
    return held(item.name) + held(item.value);
}

std::uint64_t held(const std::pair<std::string, std::uint64_t>& item) {
    return held(item.first);
}

std::uint64_t held(const ResponseCode& code) {
    return std::visit(
        [](const auto& c) -> std::uint64_t {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, code::Capability>) return held(c.atoms);
            if constexpr (std::is_same_v<C, code::AppendUid>) return held(c.uids);
            if constexpr (std::is_same_v<C, code::CopyUid>) return held(c.source) + held(c.destination);
            if constexpr (std::is_same_v<C, code::Number>) return held(c.name);
            if constexpr (std::is_same_v<C, code::PermanentFlags>) return held(c.flags);
            if constexpr (std::is_same_v<C, code::Other>) return held(c.name) + held(c.text);
        },
        code);
}

std::uint64_t held(const Status& status) {
    return (status.code ? held(*status.code) : 0) + held(status.text);
}

}  // namespace

std::uint64_t held_bytes(const Response& response) {
    return std::visit(
        [](const auto& r) -> std::uint64_t {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Tagged>) return held(r.tag) + held(r.status);
            if constexpr (std::is_same_v<R, Continuation>) return held(r.text);
            if constexpr (std::is_same_v<R, Status>) return held(r);
            if constexpr (std::is_same_v<R, data::Capability> || std::is_same_v<R, data::Enabled>)
                return held(r.atoms);
            if constexpr (std::is_same_v<R, data::List>)
                return held(r.flags) + held(r.delimiter) + held(r.mailbox) + held(r.extended);
            if constexpr (std::is_same_v<R, data::MailboxStatus>) return held(r.mailbox) + held(r.items);
            if constexpr (std::is_same_v<R, data::Search>) return held(r.numbers);
            if constexpr (std::is_same_v<R, data::ESearch>) return held(r.tag) + held(r.all);
            if constexpr (std::is_same_v<R, data::Flags>) return held(r.flags);
            if constexpr (std::is_same_v<R, data::Exists> || std::is_same_v<R, data::Recent> ||
                          std::is_same_v<R, data::Expunge>)
                return 0;
            if constexpr (std::is_same_v<R, data::Fetch>) return held(r.items);
            if constexpr (std::is_same_v<R, data::Vanished>) return held(r.uids);
            if constexpr (std::is_same_v<R, data::Other>) return held(r.name) + held(r.values);
        },
        response);
}

}  // namespace quorvane::imap::protocol
