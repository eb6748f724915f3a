// Fuzz target of the JSON reader (platform/json).
//
// For every input:
// 1. Parse it as a generic Value. When that succeeds, writing the value and parsing the text again
//    must give an equal value, and writing that gives the same bytes (the written form is
//    canonical).
// 2. Differential check of the verdict against nlohmann::json::accept, on the inputs where both
//    readers are meant to agree. Legitimate differences are left out:
//    - numbers beyond the range of double: we refuse them ("number out of range"), nlohmann reads
//      them as infinity;
//    - nesting of 128 levels or more: we refuse it ("recursion limit exceeded"), nlohmann has no
//      limit;
//    - bytes that are not UTF-8: left out as the comparison is about JSON grammar;
//    - a leading UTF-8 byte order mark, which nlohmann skips and RFC 8259 section 8.1 lets a
//      reader refuse;
//    - a NUL byte, which nlohmann takes for the end of the input ("1\0x" is accepted there).
// 3. Decode a message-like record from the text; when that succeeds, the record decoded from the
//    parsed Value must be written identically (a repeated key can make only the text fail).

#include "quorvane/json/json.hpp"
#include "quorvane/text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fuzz {

enum class Importance { low, normal, high };

struct Address {
    std::optional<std::string> name;
    std::string email;
};

struct Flags {
    bool seen = false;
    bool flagged = false;
};

struct Offline {};
struct Failed {
    std::string detail;
};
using Status = std::variant<Offline, Failed>;

struct Message {
    std::optional<std::string> subject;
    std::vector<Address> to;
    Flags flags;
    std::map<std::string, std::string> headers;
    quorvane::text::Instant date;
    std::uint32_t size = 0;
    Importance importance = Importance::normal;
    std::optional<Status> status;
    std::vector<std::int64_t> numbers;
    double score = 0;
};

}  // namespace fuzz

namespace quorvane::json {

template <>
struct Codec<fuzz::Importance> : EnumCodec<fuzz::Importance> {
    static constexpr EnumCase<fuzz::Importance> cases[] = {{fuzz::Importance::low, "Low"},
                                                           {fuzz::Importance::normal, "Normal"},
                                                           {fuzz::Importance::high, "High"}};
};

template <>
struct Codec<fuzz::Address> : RecordCodec<fuzz::Address> {
    static constexpr std::string_view name = "Address";
    static constexpr auto fields =
        std::tuple{field("name", &fuzz::Address::name), field("email", &fuzz::Address::email)};
};

template <>
struct Codec<fuzz::Flags> : RecordCodec<fuzz::Flags> {
    static constexpr std::string_view name = "Flags";
    static constexpr auto fields =
        std::tuple{field("seen", &fuzz::Flags::seen), field("flagged", &fuzz::Flags::flagged)};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};

template <>
struct Codec<fuzz::Status> : VariantCodec<fuzz::Status> {
    static constexpr auto cases =
        std::tuple{unit_case<fuzz::Offline>("Offline"), newtype_case("Error", &fuzz::Failed::detail)};
};

template <>
struct Codec<fuzz::Message> : RecordCodec<fuzz::Message> {
    static constexpr std::string_view name = "Message";
    static constexpr auto fields = std::tuple{
        field("subject", &fuzz::Message::subject),
        field("to", &fuzz::Message::to),
        field("flags", &fuzz::Message::flags),
        field("headers", &fuzz::Message::headers, {.default_if_missing = true, .skip_if_absent = true}),
        field("date", &fuzz::Message::date),
        field("size", &fuzz::Message::size, {.secret = true}),
        field("importance", &fuzz::Message::importance),
        field("status", &fuzz::Message::status),
        field("numbers", &fuzz::Message::numbers, {.default_if_missing = true}),
        field("score", &fuzz::Message::score, {.default_if_missing = true}),
    };
};

}  // namespace quorvane::json

namespace {

using quorvane::json::Value;

// Deepest nesting of arrays and objects, brackets inside strings not counted.
std::size_t nesting_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

bool nlohmann_accepts(std::string_view text) {
    try {
        return nlohmann::json::accept(text);
    } catch (const std::exception&) {
        return false;
    }
}

void check_round_trip(const Value& value) {
    const std::string written = quorvane::json::to_text(value);
    auto again = quorvane::json::from_text<Value>(written);
    if (!again || !(*again == value)) std::abort();
    if (quorvane::json::to_text(*again) != written) std::abort();
}

void check_against_nlohmann(std::string_view text, const std::expected<Value, quorvane::json::Error>& ours) {
    if (!quorvane::text::is_valid_utf8(text)) return;
    if (text.starts_with("\xEF\xBB\xBF")) return;
    if (text.find('\0') != std::string_view::npos) return;
    if (nesting_depth(text) >= 128) return;
    if (!ours && ours.error().message.starts_with("number out of range")) return;
    if (nlohmann_accepts(text) != ours.has_value()) std::abort();
}

void check_record(std::string_view text, const std::expected<Value, quorvane::json::Error>& value) {
    auto from_text = quorvane::json::from_text<fuzz::Message>(text);
    if (!from_text) return;
    const std::string written = quorvane::json::to_text(*from_text);
    auto reread = quorvane::json::from_text<fuzz::Message>(written);
    if (!reread || quorvane::json::to_text(*reread) != written) std::abort();
    if (!value) return;  // the record skipped a member nested beyond the limit of a Value
    auto from_value = quorvane::json::from_value<fuzz::Message>(*value);
    if (!from_value || quorvane::json::to_text(*from_value) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = quorvane::json::from_text<Value>(text);
    if (value) check_round_trip(*value);
    check_against_nlohmann(text, value);
    check_record(text, value);
    return 0;
}
