#pragma once
// What an IMAP server says, as values: the responses of RFC 3501 and RFC 9051 that this system
// reads (status responses with their codes, CAPABILITY, LIST and LSUB, STATUS, SEARCH and ESEARCH,
// FLAGS, EXISTS, RECENT, EXPUNGE, FETCH, VANISHED, ENABLED), continuation requests, and a generic
// form for everything else. No parsing here: see response_reader.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::imap::protocol {

enum class Condition { ok, no, bad, preauth, bye };

// Both ends included; "3:1" is read as 1 to 3 (RFC 9051 section 9, seq-range).
struct UidRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    friend bool operator==(const UidRange&, const UidRange&) = default;
};
using UidSet = std::vector<UidRange>;

// A value of the generic grammar: NIL, an atom (flags and bare words included), a number, a string
// (quoted or literal: the difference carries no meaning) or a parenthesised list.
struct Value {
    enum class Kind : std::uint8_t { nil, atom, number, string, list };
    Kind kind = Kind::nil;
    std::string text;          // atom, string; a number's digits
    std::uint64_t number = 0;  // number
    std::vector<Value> items;  // list
    friend bool operator==(const Value&, const Value&) = default;
};

// Response codes ("[...]" after OK, NO, BAD, PREAUTH, BYE).
namespace code {
struct Capability {  // CAPABILITY in a greeting or a LOGIN answer
    std::vector<std::string> atoms;
    friend bool operator==(const Capability&, const Capability&) = default;
};
struct AppendUid {  // RFC 4315
    std::uint32_t uidvalidity = 0;
    UidSet uids;
    friend bool operator==(const AppendUid&, const AppendUid&) = default;
};
struct CopyUid {  // RFC 4315
    std::uint32_t uidvalidity = 0;
    UidSet source;
    UidSet destination;
    friend bool operator==(const CopyUid&, const CopyUid&) = default;
};
struct Number {  // UIDVALIDITY, UIDNEXT, UNSEEN, HIGHESTMODSEQ
    std::string name;
    std::uint64_t value = 0;
    friend bool operator==(const Number&, const Number&) = default;
};
struct PermanentFlags {
    std::vector<std::string> flags;
    friend bool operator==(const PermanentFlags&, const PermanentFlags&) = default;
};
struct Other {  // ALERT, TRYCREATE, READ-ONLY, NOMODSEQ, ...: the name upper-cased, the rest raw
    std::string name;
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace code
using ResponseCode = std::variant<code::Capability, code::AppendUid, code::CopyUid, code::Number,
                                  code::PermanentFlags, code::Other>;

struct Status {
    Condition condition = Condition::ok;
    std::optional<ResponseCode> code;
    std::string text;  // the human-readable rest; never shown to the user
    friend bool operator==(const Status&, const Status&) = default;
};

struct Tagged {
    std::string tag;
    Status status;
    friend bool operator==(const Tagged&, const Tagged&) = default;
};

struct Continuation {
    std::string text;
    friend bool operator==(const Continuation&, const Continuation&) = default;
};

// Untagged data.
namespace data {
struct Capability {
    std::vector<std::string> atoms;
    friend bool operator==(const Capability&, const Capability&) = default;
};
struct List {
    bool lsub = false;
    std::vector<std::string> flags;
    std::optional<std::string> delimiter;  // absent for NIL (a flat namespace)
    std::string mailbox;                   // byte for byte as the server sent it
    std::vector<Value> extended;           // RFC 5258 extended data, unread
    friend bool operator==(const List&, const List&) = default;
};
struct MailboxStatus {
    std::string mailbox;
    std::vector<std::pair<std::string, std::uint64_t>> items;  // names upper-cased
    friend bool operator==(const MailboxStatus&, const MailboxStatus&) = default;
};
struct Search {
    std::vector<std::uint32_t> numbers;
    std::optional<std::uint64_t> modseq;
    friend bool operator==(const Search&, const Search&) = default;
};
struct ESearch {  // RFC 4731
    std::optional<std::string> tag;
    bool uid = false;
    std::optional<std::uint32_t> min;
    std::optional<std::uint32_t> max;
    std::optional<std::uint32_t> count;
    UidSet all;
    std::optional<std::uint64_t> modseq;
    friend bool operator==(const ESearch&, const ESearch&) = default;
};
struct Flags {
    std::vector<std::string> flags;
    friend bool operator==(const Flags&, const Flags&) = default;
};
struct Exists {
    std::uint32_t count = 0;
    friend bool operator==(const Exists&, const Exists&) = default;
};
struct Recent {
    std::uint32_t count = 0;
    friend bool operator==(const Recent&, const Recent&) = default;
};
struct Expunge {
    std::uint32_t sequence = 0;
    friend bool operator==(const Expunge&, const Expunge&) = default;
};
struct FetchItem {
    // Upper-cased, section and partial included as sent: "UID", "FLAGS", "BODY[]",
    // "BODY[HEADER.FIELDS (DATE FROM)]", "BODY[]<0>", "BINARY[1]".
    std::string name;
    Value value;
    friend bool operator==(const FetchItem&, const FetchItem&) = default;
};
struct Fetch {
    std::uint32_t sequence = 0;
    std::vector<FetchItem> items;
    // The item of that (upper-case) name, or nullptr.
    [[nodiscard]] const FetchItem* find(std::string_view name) const;
    // The UID item's value when it is a number from 1 to 2^32 - 1 (nz-number); nullopt otherwise.
    [[nodiscard]] std::optional<std::uint32_t> uid() const;
    friend bool operator==(const Fetch&, const Fetch&) = default;
};
struct Vanished {  // RFC 7162
    bool earlier = false;
    UidSet uids;
    friend bool operator==(const Vanished&, const Vanished&) = default;
};
struct Enabled {
    std::vector<std::string> atoms;
    friend bool operator==(const Enabled&, const Enabled&) = default;
};
struct Other {  // NAMESPACE, ID, and whatever a server adds: name upper-cased, values unread
    std::string name;
    std::vector<Value> values;
    friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace data

// One response. A bare Status is an untagged status response ("* OK ...", "* BYE ...").
using Response = std::variant<Tagged, Continuation, Status, data::Capability, data::List, data::MailboxStatus,
                              data::Search, data::ESearch, data::Flags, data::Exists, data::Recent,
                              data::Expunge, data::Fetch, data::Vanished, data::Enabled, data::Other>;

// True when the capability list holds `atom`; IMAP atoms compare case-insensitively.
[[nodiscard]] bool has_capability(const std::vector<std::string>& atoms, std::string_view atom);

// The heap memory a response holds beyond its own record: every block its strings, lists and values
// own, each as the allocator rounds it (glibc's malloc: 8 bytes of header, 16-byte steps, 32 at
// least). A short `* LIST` line costs far more here than its bytes on the wire or its record's size.
[[nodiscard]] std::uint64_t held_bytes(const Response& response);

}  // namespace quorvane::imap::protocol
