#pragma once
// The decisions a contacts or tasks synchronisation makes while it writes the server's answer into the
// local tables: which stored items the answer removes, what a body that cannot be parsed becomes, and
// the sort text of a task's due value.

#include <quorvane/store/error.hpp>
#include <quorvane/store/records/enumerations.hpp>

#include <set>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::store::collaboration {

inline constexpr std::string_view cannot_parse_vtodo = "Cannot parse remote VTODO";
inline constexpr std::string_view cannot_parse_vcard = "Cannot parse remote vCard";

// Whether the stored item `remote_id` goes. An update removes what it names as removed (compared byte for
// byte); a complete listing (`complete_listing`) also removes every item it no longer lists.
[[nodiscard]] bool removed_by_update(std::span<const std::string> removed, bool complete_listing,
                                     const std::set<std::string, std::less<>>& listed,
                                     std::string_view remote_id);

// The parser's own failure is dropped on purpose: its detail may quote the server's body.
template <class ParseError>
[[nodiscard]] StoreError invalid_vtodo(const ParseError& /*dropped*/) {
    return StoreError::invalid(cannot_parse_vtodo);
}
template <class ParseError>
[[nodiscard]] StoreError invalid_vcard(const ParseError& /*dropped*/) {
    return StoreError::invalid(cannot_parse_vcard);
}

// The `due_sort` text: a date as given; an instant as RFC 3339 in UTC with the offset "+00:00" and a
// fraction of 3, 6 or 9 digits only when there is one, so that dates and instants sort together by their
// leading date.
[[nodiscard]] std::string due_sort_text(const records::TaskDate& due);

}  // namespace quorvane::store::collaboration
