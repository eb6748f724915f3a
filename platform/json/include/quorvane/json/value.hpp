#pragma once
// A generic JSON value, for records that arrive already parsed (command arguments, answers kept
// as values) and for the few records that are assembled as a tree before being written; plus
// ValueReader, which offers the codecs' source interface over a Value so that a record is decoded
// from a Value by the same codec that decodes it from text.
//
// Numbers: a non-negative integer is held as u64, a negative one as i64, anything else as a
// double, so two values that read from the same number compare equal. Objects keep their keys in
// ascending byte order (and are written so); a key given twice keeps its last value.

#include "quorvane/json/errors.hpp"
#include "quorvane/json/reader.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::json {

class Value {
  public:
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;

    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool value) : data_(value) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) Value(I value) {
        if constexpr (std::is_signed_v<I>) {
            if (value < 0) {
                data_ = static_cast<std::int64_t>(value);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(value);
    }
    Value(double value) : data_(value) {}
    Value(std::string value) : data_(std::move(value)) {}
    Value(std::string_view value) : data_(std::string(value)) {}
    Value(const char* value) : data_(std::string(value)) {}
    Value(Array value) : data_(std::move(value)) {}
    Value(Object value) : data_(std::move(value)) {}

    [[nodiscard]] Kind kind() const;
    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
    [[nodiscard]] bool is_bool() const { return std::holds_alternative<bool>(data_); }
    [[nodiscard]] bool is_number() const { return is_u64() || is_i64() || is_f64(); }
    [[nodiscard]] bool is_u64() const { return std::holds_alternative<std::uint64_t>(data_); }
    [[nodiscard]] bool is_i64() const { return std::holds_alternative<std::int64_t>(data_); }
    [[nodiscard]] bool is_f64() const { return std::holds_alternative<double>(data_); }
    [[nodiscard]] bool is_string() const { return std::holds_alternative<std::string>(data_); }
    [[nodiscard]] bool is_array() const { return std::holds_alternative<Array>(data_); }
    [[nodiscard]] bool is_object() const { return std::holds_alternative<Object>(data_); }

    // Each as_* answers nothing (nullopt or nullptr) when the value is of another type.
    [[nodiscard]] std::optional<bool> as_bool() const;
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const;  // non-negative integers
    [[nodiscard]] std::optional<std::int64_t> as_i64() const;   // integers within i64
    [[nodiscard]] std::optional<double> as_f64() const;         // any number
    [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&data_); }
    [[nodiscard]] Array* as_array() { return std::get_if<Array>(&data_); }
    [[nodiscard]] const Object* as_object() const { return std::get_if<Object>(&data_); }
    [[nodiscard]] Object* as_object() { return std::get_if<Object>(&data_); }

    // The member `key` of an object; nullptr when absent or when this is not an object.
    [[nodiscard]] const Value* find(std::string_view key) const;
    // Reading shorthands: a null value when the member or element does not exist.
    [[nodiscard]] const Value& operator[](std::string_view key) const;
    [[nodiscard]] const Value& operator[](std::size_t index) const;

    // What this value is, for the {found} part of an error message.
    [[nodiscard]] Unexpected unexpected() const;

    friend bool operator==(const Value& a, const Value& b);

  private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

// The source interface of reader.hpp over a Value. Messages carry no position. Where a Value
// differs from text the messages are those of a parsed value: an array with elements left over
// fails with "invalid length {n}, expected fewer elements in array"; an enumeration that is
// neither string nor object with "invalid type: {found}, expected string or map", an object of
// zero or several members with "invalid value: map, expected map with a single key", and a
// non-null payload of a case without data with "invalid type: {found}, expected unit variant".
class ValueReader {
  public:
    // How an array with elements left over is refused: as a parsed value ("invalid length 4,
    // expected fewer elements in array"), or as a value a text reader kept aside until it knew how
    // to read it, which names the elements taken ("invalid length 4, expected 3 elements in
    // sequence").
    enum class Surplus : std::uint8_t { parsed_value, kept_content };

    // `root` must outlive the reader.
    explicit ValueReader(const Value& root, Surplus surplus = Surplus::parsed_value)
        : current_(&root), surplus_(surplus) {}

    [[nodiscard]] std::expected<Kind, Error> peek_kind();
    [[nodiscard]] std::expected<void, Error> read_null(std::string_view expectation = "null");
    [[nodiscard]] std::expected<bool, Error> read_bool(std::string_view expectation);
    [[nodiscard]] std::expected<Number, Error> read_number(std::string_view expectation);
    [[nodiscard]] std::expected<std::string_view, Error> read_string(std::string_view expectation);

    [[nodiscard]] std::expected<void, Error> begin_array(std::string_view expectation);
    [[nodiscard]] std::expected<bool, Error> has_next_element();
    [[nodiscard]] std::expected<void, Error> finish_array();

    [[nodiscard]] std::expected<void, Error> begin_object(std::string_view expectation);
    [[nodiscard]] std::expected<std::optional<std::string_view>, Error> next_key();

    [[nodiscard]] std::expected<void, Error> skip_value();

    [[nodiscard]] std::expected<VariantHead, Error> begin_variant();
    [[nodiscard]] std::expected<void, Error> read_unit_variant();
    [[nodiscard]] std::expected<void, Error> end_variant();

    [[nodiscard]] Error invalid_type(std::string_view expectation);
    [[nodiscard]] Error invalid_value(const Unexpected& found, std::string_view expectation);
    [[nodiscard]] Error fail(Error error) const { return error; }

    [[nodiscard]] bool secret() const { return secret_; }
    void set_secret(bool secret) { secret_ = secret; }

  private:
    struct Frame {
        const Value::Array* array = nullptr;  // else an object
        std::size_t index = 0;
        Value::Object::const_iterator next;
        Value::Object::const_iterator end;
    };

    const Value* current_;  // the value the next read takes; null once taken
    std::vector<Frame> frames_;
    Surplus surplus_;
    bool secret_ = false;
};

}  // namespace quorvane::json
