/*
 * Gives access to a JSON value held in memory and lets it be read through the same calls as JSON
 * text. Value answers typed questions about its variant, with an empty result or a shared null on
 * a mismatch. ValueReader keeps the value to be read next in current_ and one frame per open
 * container in frames_; stepping through a container sets current_ and a successful read clears
 * it. The strings and keys it returns are views into the tree, which must therefore outlive them.
 */
#include "quorvane/json/value.hpp"

#include <limits>

namespace quorvane::json {
namespace {

using std::unexpected;

const Value& null_value() {
    // One shared object that lives as long as the program, so the lookups below can return a
    // reference even when nothing was found.
    static const Value null;
    return null;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

Kind Value::kind() const {
    // The numbers follow the order of the alternatives in data_: 2 is unsigned, 3 signed, 4
    // double. Value::unexpected relies on the same order, so both must change with it.
    switch (data_.index()) {
        case 0:
            return Kind::null;
        case 1:
            return Kind::boolean;
        case 2:
        case 3:
        case 4:
            return Kind::number;
        case 5:
            return Kind::string;
        case 6:
            return Kind::array;
        default:
            return Kind::object;
    }
}

std::optional<bool> Value::as_bool() const {
    if (const auto* v = std::get_if<bool>(&data_)) return *v;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
    // Exact match only: a number stored as signed gives nothing here, even when it is not
    // negative.
    if (const auto* v = std::get_if<std::uint64_t>(&data_)) return *v;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    if (const auto* v = std::get_if<std::int64_t>(&data_)) return *v;
    // An unsigned value is converted only if it fits: 9223372036854775807 does,
    // 9223372036854775808 gives an empty result. Doubles are never converted.
    if (const auto* v = std::get_if<std::uint64_t>(&data_);
        v != nullptr && *v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(*v);
    }
    return std::nullopt;
}

std::optional<double> Value::as_f64() const {
    if (const auto* v = std::get_if<double>(&data_)) return *v;
    // Every number converts, but integers above 2^53 may be rounded: 9007199254740993 becomes
    // 9007199254740992.
    if (const auto* v = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*v);
    if (const auto* v = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*v);
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    const auto* object = as_object();
    // A null pointer means either that this is not an object or that the key is absent.
    if (object == nullptr) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const {
    const auto* found = find(key);
    // Never inserts. A miss gives null, which is not an object either, so chained lookups such as
    // v["a"]["b"] simply end in null. Use find to tell an absent key from a stored null.
    return found != nullptr ? *found : null_value();
}

const Value& Value::operator[](std::size_t index) const {
    const auto* array = as_array();
    // A value that is not an array and an index past the end both give the shared null.
    return array != nullptr && index < array->size() ? (*array)[index] : null_value();
}

Unexpected Value::unexpected() const {
    switch (data_.index()) {
        case 0:
            return Unexpected::null();
        case 1:
            return Unexpected::boolean(std::get<bool>(data_));
        case 2:
            return Unexpected::integer(std::get<std::uint64_t>(data_));
        case 3:
            return Unexpected::integer(std::get<std::int64_t>(data_));
        case 4:
            return Unexpected::floating(std::get<double>(data_));
        case 5:
            return Unexpected::string(std::get<std::string>(data_));
        case 6:
            return Unexpected::sequence();
        default:
            return Unexpected::map();
    }
}

bool operator==(const Value& a, const Value& b) {
    // Comparing variants compares the alternative first, so an unsigned 1 and a floating 1.0 are
    // not equal.
    return a.data_ == b.data_;
}

// ---------------------------------------------------------------------------------------------
// ValueReader

Error ValueReader::invalid_type(std::string_view expectation) {
    // With no value waiting, the message says null was found. Errors from this reader carry no
    // line or column, since there is no text to point into.
    return json::invalid_type(current_ != nullptr ? current_->unexpected() : Unexpected::null(), expectation,
                              secret_);
}

Error ValueReader::invalid_value(const Unexpected& found, std::string_view expectation) {
    return json::invalid_value(found, expectation, secret_);
}

std::expected<Kind, Error> ValueReader::peek_kind() {
    if (current_ == nullptr) return unexpected(syntax_error(syntax::eof_value));
    return current_->kind();
}

std::expected<void, Error> ValueReader::read_null(std::string_view expectation) {
    if (current_ == nullptr || !current_->is_null()) return unexpected(invalid_type(expectation));
    // Marks the value as consumed. On a mismatch current_ is left as it was, so the value is still
    // waiting.
    current_ = nullptr;
    return {};
}

std::expected<bool, Error> ValueReader::read_bool(std::string_view expectation) {
    const auto value = current_ != nullptr ? current_->as_bool() : std::nullopt;
    if (!value) return unexpected(invalid_type(expectation));
    current_ = nullptr;
    return *value;
}

std::expected<Number, Error> ValueReader::read_number(std::string_view expectation) {
    if (current_ == nullptr || !current_->is_number()) return unexpected(invalid_type(expectation));
    Number number;
    // Unsigned is tried first; whatever remains is stored as signed or double, so the calls below
    // return the stored number without conversion.
    if (auto u = current_->as_u64()) {
        number = Number::of_unsigned(*u);
    } else if (current_->is_i64()) {
        number = Number::of_negative(*current_->as_i64());
    } else {
        number = Number::of_floating(*current_->as_f64());
    }
    current_ = nullptr;
    return number;
}

std::expected<std::string_view, Error> ValueReader::read_string(std::string_view expectation) {
    const auto* text = current_ != nullptr ? current_->as_string() : nullptr;
    if (text == nullptr) return unexpected(invalid_type(expectation));
    current_ = nullptr;
    return std::string_view(*text);
}

std::expected<void, Error> ValueReader::begin_array(std::string_view expectation) {
    const auto* array = current_ != nullptr ? current_->as_array() : nullptr;
    if (array == nullptr) return unexpected(invalid_type(expectation));
    Frame frame;
    frame.array = array;
    frames_.push_back(frame);
    // Nothing can be read until has_next_element picks an element.
    current_ = nullptr;
    return {};
}

std::expected<bool, Error> ValueReader::has_next_element() {
    // A frame must be open and must belong to an array; back() on an empty stack is undefined.
    auto& frame = frames_.back();
    if (frame.index < frame.array->size()) {
        // After the increment, index is the number of elements handed out so far, which
        // finish_array uses as the length the caller wanted.
        current_ = &(*frame.array)[frame.index++];
        return true;
    }
    // The end of the array closes its frame, so finish_array must not be called after a false
    // result.
    frames_.pop_back();
    return false;
}

std::expected<void, Error> ValueReader::finish_array() {
    const auto& frame = frames_.back();
    if (frame.index < frame.array->size()) {
        // For three elements of which two were handed out, kept_content gives "invalid length 3,
        // expected 2 elements in sequence"; otherwise the text is "invalid length 3, expected
        // fewer elements in array".
        if (surplus_ == Surplus::kept_content) {
            return unexpected(
                invalid_length(frame.array->size(),
                               std::to_string(frame.index) +
                                   (frame.index == 1 ? " element in sequence" : " elements in sequence")));
        }
        return unexpected(invalid_length(frame.array->size(), "fewer elements in array"));
    }
    frames_.pop_back();
    return {};
}

std::expected<void, Error> ValueReader::begin_object(std::string_view expectation) {
    const auto* object = current_ != nullptr ? current_->as_object() : nullptr;
    if (object == nullptr) return unexpected(invalid_type(expectation));
    Frame frame;
    // An object frame uses the iterator pair instead of array and index, so it must be advanced
    // with next_key only.
    frame.next = object->begin();
    frame.end = object->end();
    frames_.push_back(frame);
    current_ = nullptr;
    return {};
}

std::expected<std::optional<std::string_view>, Error> ValueReader::next_key() {
    auto& frame = frames_.back();
    if (frame.next != frame.end) {
        // The binding refers to the entry inside the map, so the key view and current_ remain
        // valid after the iterator has moved on.
        const auto& [key, value] = *frame.next++;
        current_ = &value;
        return std::optional<std::string_view>(key);
    }
    frames_.pop_back();
    return std::nullopt;
}

std::expected<void, Error> ValueReader::skip_value() {
    // Dropping the pointer skips the whole subtree, however deep, without visiting it.
    current_ = nullptr;
    return {};
}

std::expected<VariantHead, Error> ValueReader::begin_variant() {
    if (current_ != nullptr && current_->is_string()) {
        const auto* name = current_->as_string();
        current_ = nullptr;
        return VariantHead{*name, false};
    }
    const auto* object = current_ != nullptr ? current_->as_object() : nullptr;
    if (object == nullptr) return unexpected(invalid_type("string or map"));
    // Checked before begin() is dereferenced, because an empty object has no first entry.
    if (object->size() != 1)
        return unexpected(json::invalid_value(Unexpected::map(), "map with a single key"));
    const auto& [name, payload] = *object->begin();
    // The payload becomes the current value without a frame being pushed, so end_variant has
    // nothing to pop.
    current_ = &payload;
    return VariantHead{name, true};
}

std::expected<void, Error> ValueReader::read_unit_variant() {
    // After the string form current_ is empty and this fails, so call it only when begin_variant
    // reported a payload.
    if (current_ == nullptr || !current_->is_null()) return unexpected(invalid_type("unit variant"));
    current_ = nullptr;
    return {};
}

std::expected<void, Error> ValueReader::end_variant() {
    // begin_variant has already made sure that the object has exactly one member, so there is
    // nothing left to check.
    return {};
}

}  // namespace quorvane::json
