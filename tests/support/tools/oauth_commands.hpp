#pragma once
// What the scripted OAuth server takes from its command line and standard input when it runs as a
// process: on its own (fake_oauth_server_main.cpp) and beside the scripted cloud services
// (fake_cloud_server_main.cpp), which must accept the access tokens it issues.

#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_oauth_server.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing::tools {

// The options below, for a usage text.
inline constexpr std::string_view oauth_options_usage =
    "[--google-client ID] [--google-secret SECRET | --no-google-secret] [--microsoft-client ID] "
    "[--subject ID] [--email ADDRESS] [--mailbox ADDRESS] [--no-scope-prefix] "
    "[--rotate-refresh-tokens] [--expires-in SECONDS]";

enum class OptionRead { taken, not_mine, bad };

// Reads the option at args[i] into `settings` when it is one of the OAuth server's, moving `i` past
// its value.
OptionRead read_oauth_option(const std::vector<std::string_view>& args, std::size_t& i,
                             OAuthScript& settings);

// Parses a whole number, all of `text`.
bool parse_count(std::string_view text, std::uint64_t& out);

// Answers one line of standard input (queue, user, grant, revoke, dump) with the line to write back;
// nullopt when the line is no command of the OAuth server.
std::optional<std::string> oauth_command(FakeOAuthServer& server, const std::string& line);

// What the server did: token requests answered with success per family, requests per path, the
// refresh tokens with their client, scope and revocation, the access tokens it issued, and its
// clients' secrets.
json::Value oauth_dump(FakeOAuthServer& server);

// Requests per path (the target without its query), as every scripted process's dump counts them.
json::Value requests_per_path(const std::vector<ReceivedRequest>& requests);

}  // namespace quorvane::testing::tools
