#include "quorvane/json/codec.hpp"

#include <limits>

namespace quorvane::json {

void Codec<Value>::write(Writer& w, const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            w.null();
            return;
        case Kind::boolean:
            w.boolean(*v.as_bool());
            return;
        case Kind::number:
            if (v.is_u64()) {
                w.integer(*v.as_u64());
            } else if (v.is_i64()) {
                w.integer(*v.as_i64());
            } else {
                w.floating(*v.as_f64());
            }
            return;
        case Kind::string:
            w.string(*v.as_string());
            return;
        case Kind::array:
            w.begin_array();
            for (const auto& element : *v.as_array())
                write(w, element);
            w.end_array();
            return;
        case Kind::object:
            w.begin_object();
            for (const auto& [key, member] : *v.as_object()) {
                w.key(key);
                write(w, member);
            }
            w.end_object();
            return;
    }
}

namespace detail {

Value value_of_own_text(std::string_view text) {
    // Strings written from std::string may hold any bytes, and the value existed in memory at
    // whatever depth: neither limit applies. Our writer's output is well-formed JSON otherwise,
    // so this cannot fail.
    TextReader reader(text, std::numeric_limits<std::size_t>::max(), false);
    auto value = Codec<Value>::read(reader);
    return value ? std::move(*value) : Value();
}

}  // namespace detail
}  // namespace quorvane::json
