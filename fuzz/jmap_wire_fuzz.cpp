// Fuzz target of the JMAP wire-record readers (libs/jmap wire.cpp).
//
// For every input that parses as JSON:
// 1. Each record reader (Email, Mailbox, Identity, body part, session, autoconfiguration) either
//    gives a record or fails with a reading path. A record that reads is written back by its codec
//    and reads again to the same record.
// 2. A record read below a path fails at that path followed by the failure's own; one read alone
//    reads the same as the only element of a list, whose failure is one position deeper.
// 3. The "malformed records" text is exactly the prefix, the path cut to 120 characters and, for a
//    missing member only, "." and the member's plain name.

#include "property.hpp"
#include "quorvane/jmap/wire.hpp"

#include <quorvane/json/codec.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using quorvane::fuzzing::require;

using namespace quorvane;
using jmap::PathStep;

bool plain(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

void check_text(const jmap::WireError& error) {
    const std::string text = jmap::malformed_records_text(error);
    constexpr std::string_view prefix = "JMAP returned malformed records at ";
    require(text.starts_with(prefix));
    const std::string path = error.path_text().substr(0, 120);
    std::string_view rest = std::string_view(text).substr(prefix.size());
    require(rest.starts_with(path));
    rest.remove_prefix(path.size());
    if (rest.empty()) return;
    // Only a missing member names itself, after a dot; member names are the records' own.
    require(error.error.kind == json::ErrorKind::missing_field && rest.front() == '.');
    rest.remove_prefix(1);
    require(plain(rest) && rest.size() <= 64);
    require(error.error.message == "missing field `" + std::string(rest) + "`");
}

template <class Record>
void read_and_write_back(const json::Value& value) {
    auto read = Record::decode(value);
    if (!read) {
        check_text(read.error());
        const std::vector<PathStep> below{std::string("list"), std::size_t{7}};
        auto deeper = Record::decode(value, below);
        require(!deeper.has_value());
        require(deeper.error().error == read.error().error);
        require(deeper.error().path.size() == read.error().path.size() + 2);
        require(std::equal(below.begin(), below.end(), deeper.error().path.begin()));
        require(
            std::equal(read.error().path.begin(), read.error().path.end(), deeper.error().path.begin() + 2));
        return;
    }
    auto again = Record::decode(json::to_value(*read));
    require(again.has_value() && *again == *read);
}

// The session and autoconfiguration records have no comparison: what they write is compared.
template <class Record>
void read_and_write_back_plain(const json::Value& value) {
    auto read = Record::decode(value);
    if (!read) return;
    const std::string written = json::to_text(*read);
    auto again = Record::decode(json::to_value(*read));
    require(again.has_value() && json::to_text(*again) == written);
}

template <class Record, class List>
void alone_and_in_a_list(const json::Value& value, List decode_list) {
    auto alone = Record::decode(value);
    auto list = decode_list(json::Value(json::Value::Array{value}));
    require(alone.has_value() == list.has_value());
    if (alone) {
        require(list->size() == 1 && list->front() == *alone);
        return;
    }
    require(!list.error().path.empty());
    require(list.error().path.front() == PathStep{std::size_t{0}});
    require(std::equal(alone.error().path.begin(), alone.error().path.end(), list.error().path.begin() + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto value = json::from_text<json::Value>(input);
    if (!value) return 0;
    read_and_write_back<jmap::mapping::WireEmail>(*value);
    read_and_write_back<jmap::mapping::WireMailbox>(*value);
    read_and_write_back<jmap::mapping::WirePart>(*value);
    read_and_write_back<jmap::WireIdentity>(*value);
    read_and_write_back_plain<jmap::WireSession>(*value);
    read_and_write_back_plain<jmap::Autoconfig>(*value);
    alone_and_in_a_list<jmap::mapping::WireEmail>(*value, &jmap::decode_emails);
    alone_and_in_a_list<jmap::mapping::WireMailbox>(*value, &jmap::decode_mailboxes);
    alone_and_in_a_list<jmap::WireIdentity>(*value, &jmap::decode_identities);
    return 0;
}
