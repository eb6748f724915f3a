#pragma once
// One iCalendar property as the reader gives it (RFC 5545 section 3.1): a name, its parameters and
// a value. Names keep the letter case in which they were written and are compared exactly.

#include <optional>
#include <string>
#include <vector>

namespace quorvane::ical {

struct Parameter {
    std::string name;
    std::optional<std::string> value;  // as written, double quotes included; absent for "NAME" alone
    friend bool operator==(const Parameter&, const Parameter&) = default;
};

struct Property {
    std::string name;
    std::vector<Parameter> parameters;  // in the order written; a name may repeat
    std::string value;                  // TEXT escapes already decoded
    friend bool operator==(const Property&, const Property&) = default;
};

}  // namespace quorvane::ical
