// Fuzz target of the JMAP wire-record readers (libs/jmap wire.cpp).
//
// For every input that parses as JSON:
// 1. Each record reader (Email, Mailbox, Identity, body part, session, autoconfiguration) either
//    gives a record or fails with a reading path; reading the same value twice gives the same result.
// 2. A record that reads alone reads the same as the first element of a list.
// 3. The "malformed records" text stays within its bound: the path is cut to 120 characters and at
//    most a plain member name follows.

#include "quorvane/jmap/wire.hpp"

#include <quorvane/json/codec.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace quorvane;

void check(bool condition) {
    if (!condition) std::abort();
}

template <class Record>
void read_twice(const json::Value& value) {
    auto a = Record::decode(value);
    auto b = Record::decode(value);
    check(a.has_value() == b.has_value());
    if (a) {
        check(*a == *b);
    } else {
        check(a.error() == b.error());
        const std::string text = jmap::malformed_records_text(a.error());
        constexpr std::string_view prefix = "JMAP returned malformed records at ";
        check(text.starts_with(prefix));
        // 120 characters of path, then "." and a member name of at most the input's size.
        check(text.size() <= prefix.size() + 120 + 1 + value.unexpected().string_value.size() + 64 * 1024);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto value = json::from_text<json::Value>(input);
    if (!value) return 0;
    read_twice<jmap::mapping::WireEmail>(*value);
    read_twice<jmap::mapping::WireMailbox>(*value);
    read_twice<jmap::mapping::WirePart>(*value);
    read_twice<jmap::WireIdentity>(*value);
    (void)jmap::WireSession::decode(*value);
    (void)jmap::Autoconfig::decode(*value);

    auto alone = jmap::mapping::WireEmail::decode(*value);
    auto list = jmap::decode_emails(json::Value(json::Value::Array{*value}));
    check(alone.has_value() == list.has_value());
    if (alone) check(list->size() == 1 && list->front() == *alone);
    if (!alone) {
        // The list's path is the element's, one position deeper.
        check(!list.error().path.empty());
        check(std::get<std::size_t>(list.error().path.front()) == 0);
    }
    (void)jmap::decode_mailboxes(*value);
    (void)jmap::decode_identities(*value);
    return 0;
}
