#pragma once
// Server-side text search: UID SEARCH TEXT folder by folder, newest first within a folder.

#include <string>
#include <string_view>

namespace quorvane::imap::mail {

// The search key for `query`: TEXT and the query in double quotes, each line feed, carriage
// return, double quote and backslash turned into a space (no CHARSET is sent, so the text cannot
// change what the command does). Other characters, non-ASCII ones included, stay as they are.
[[nodiscard]] std::string text_search_key(std::string_view query);

}  // namespace quorvane::imap::mail
