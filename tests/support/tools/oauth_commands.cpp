#include "oauth_commands.hpp"

#include <quorvane/json/codec.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <sstream>

namespace quorvane::testing::tools {

using json::Value;

bool parse_count(std::string_view text, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

OptionRead read_oauth_option(const std::vector<std::string_view>& args, std::size_t& i,
                             OAuthScript& settings) {
    const std::string_view name = args[i];
    if (name == "--no-google-secret") {
        settings.google_client_secret.reset();
        return OptionRead::taken;
    }
    if (name == "--no-scope-prefix") {
        settings.microsoft_scope_prefix = false;
        return OptionRead::taken;
    }
    if (name == "--rotate-refresh-tokens") {
        settings.rotate_refresh_tokens = true;
        return OptionRead::taken;
    }
    static const std::vector<std::string_view> valued = {
        "--google-client", "--google-secret", "--microsoft-client", "--subject",
        "--email",         "--mailbox",       "--expires-in"};
    if (std::find(valued.begin(), valued.end(), name) == valued.end()) return OptionRead::not_mine;
    if (i + 1 >= args.size()) return OptionRead::bad;
    const std::string value(args[++i]);
    if (name == "--google-client")
        settings.google_client_id = value;
    else if (name == "--google-secret")
        settings.google_client_secret = value;
    else if (name == "--microsoft-client")
        settings.microsoft_client_id = value;
    else if (name == "--subject")
        settings.user.subject = value;
    else if (name == "--email")
        settings.user.email = value;
    else if (name == "--mailbox")
        settings.user.mailbox = value;
    else if (!parse_count(value, settings.expires_in))
        return OptionRead::bad;
    return OptionRead::taken;
}

Value requests_per_path(const std::vector<ReceivedRequest>& requests) {
    std::map<std::string, std::uint64_t> counts;
    for (const auto& request : requests)
        ++counts[request.target.substr(0, request.target.find('?'))];
    Value::Object paths;
    for (const auto& [path, count] : counts)
        paths.emplace(path, Value(count));
    return Value(std::move(paths));
}

Value oauth_dump(FakeOAuthServer& server) {
    Value::Object granted;
    Value::Object tokens;
    Value::Array access;
    Value::Array secrets;
    server.script([&](OAuthScript& s) {
        for (const auto& [family, count] : s.tokens_granted)
            granted.emplace(family, Value(count));
        for (const auto& [token, issued] : s.refresh_tokens)
            tokens.emplace(token, Value(Value::Object{{"client", Value(issued.client_id)},
                                                      {"scope", Value(issued.scope)},
                                                      {"revoked", Value(issued.revoked)}}));
        for (const auto& [token, user] : s.access_tokens)
            access.push_back(Value(token));
        if (s.google_client_secret) secrets.push_back(Value(*s.google_client_secret));
    });
    return Value(Value::Object{{"tokens_granted", Value(std::move(granted))},
                               {"requests", requests_per_path(server.requests())},
                               {"refresh_tokens", Value(std::move(tokens))},
                               {"access_tokens", Value(std::move(access))},
                               {"client_secrets", Value(std::move(secrets))}});
}

std::optional<std::string> oauth_command(FakeOAuthServer& server, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "queue") {
        std::string family;
        std::string name;
        const auto variant = (words >> family >> name) ? oauth_variant_named(name) : std::nullopt;
        if (!variant) return "error " + line;
        server.queue(family, *variant);
        return "queued";
    }
    if (command == "user") {
        std::string subject;
        std::string email;
        if (!(words >> subject >> email)) return "error " + line;
        server.script([&](OAuthScript& s) {
            s.user.subject = subject;
            s.user.email = email;
        });
        return "user";
    }
    if (command == "grant") {
        std::string provider;
        words >> provider;
        std::string scope;
        for (std::string word; words >> word;)
            scope += (scope.empty() ? "" : " ") + word;
        if (provider != "google" && provider != "microsoft") return "error " + line;
        std::string token;
        server.script([&](OAuthScript& s) {
            token = provider == "google" ? s.issue_google_refresh_token(scope)
                                         : s.issue_microsoft_refresh_token(scope);
        });
        return "refresh " + token;
    }
    if (command == "revoke") {
        std::string token;
        bool known = false;
        words >> token;
        server.script([&](OAuthScript& s) {
            if (auto found = s.refresh_tokens.find(token); found != s.refresh_tokens.end()) {
                found->second.revoked = true;
                known = true;
            }
        });
        return known ? std::string("revoked") : "error " + line;
    }
    if (command == "dump") return "dump " + json::to_text(oauth_dump(server));
    return std::nullopt;
}

}  // namespace quorvane::testing::tools
