#pragma once
// Readable test failures for XML events and errors.

#include <quorvane/xml/error.hpp>
#include <quorvane/xml/reader.hpp>

#include <ostream>
#include <variant>

namespace quorvane::xml {

inline void PrintTo(const XmlError& e, std::ostream* os) {
    *os << "{code " << static_cast<int>(e.code) << ", \"" << e.message << "\"}";
}

inline void PrintTo(const Name& n, std::ostream* os) {
    *os << "{" << n.namespace_uri << "}" << n.local;
}

inline void PrintTo(const Event& e, std::ostream* os) {
    if (const auto* s = std::get_if<StartElement>(&e)) {
        *os << "start ";
        PrintTo(s->name, os);
        for (const auto& a : s->attributes) {
            *os << " ";
            PrintTo(a.name, os);
            *os << "=\"" << a.value << "\"";
        }
    } else if (const auto* end = std::get_if<EndElement>(&e)) {
        *os << "end ";
        PrintTo(end->name, os);
    } else {
        *os << "text \"" << std::get<Text>(e).text << "\"";
    }
}

}  // namespace quorvane::xml
