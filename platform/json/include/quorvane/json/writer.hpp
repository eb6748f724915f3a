#pragma once
// The compact JSON writer: appends one JSON text to a std::string, with no whitespace, inserting
// the commas itself. It does not check that begin/end and key/value calls pair up; codecs do.
//
// Strings: `"` and `\` get a backslash; backspace, form feed, line feed, carriage return and tab
// are written \b \f \n \r \t; every other byte below 0x20 as \u00xx (lower-case hex). Nothing else
// is escaped: solidus, DEL and non-ASCII UTF-8 are copied as they are.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvane::json {

// Shortest text that reads back as the same double, always with a '.' or an exponent so that it
// reads back as a floating-point number: 1.0, 0.1, 1e20, 1.5e-7, -0.0. `value` must be finite.
void append_floating(std::string& out, double value);

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void null();
    void boolean(bool value);
    template <std::integral I>
    requires(!std::same_as<I, bool>) void integer(I value) {
        if constexpr (std::is_signed_v<I>) {
            write_signed(static_cast<std::int64_t>(value));
        } else {
            write_unsigned(static_cast<std::uint64_t>(value));
        }
    }
    // A non-finite value has no JSON form and is written as null.
    void floating(double value);
    void string(std::string_view value);

    void begin_array();
    void end_array();
    void begin_object();
    void end_object();
    void key(std::string_view name);

  private:
    void write_signed(std::int64_t value);
    void write_unsigned(std::uint64_t value);
    void separate() {
        if (need_comma_) out_ += ',';
    }

    std::string& out_;
    bool need_comma_ = false;  // a value was completed at the current level
};

}  // namespace quorvane::json
