// The scripted OAuth server as a process of its own, for tests that drive a program from outside: the
// program's browser sign-in is sent to it as to Google's and Microsoft's endpoints, over HTTPS with a
// certificate of this process's test CA, which is written to a file for the client to trust.
//
//   quorvane_fake_oauth_server --ca-out FILE [--port N] [--name HOST]...
//                              [--google-client ID] [--google-secret SECRET | --no-google-secret]
//                              [--microsoft-client ID] [--subject ID] [--email ADDRESS] [--mailbox ADDRESS]
//                              [--no-scope-prefix] [--rotate-refresh-tokens] [--expires-in SECONDS]
//
// --name adds a DNS name to the certificate (the published host names, for a program whose build
// points them here through a namespace's resolver); --port listens on a fixed port instead of one the
// system chooses.
//
// Once it listens it prints one line, "origin <origin>", and serves until its standard input is
// closed (so it never outlives the test that started it) or it is terminated. Standard input takes
// commands, one a line, each answered with one line on standard output:
//   queue <family> <variant>   the next request of the family (google-authorization, google-token,
//                              microsoft-authorize, microsoft-token) answers as the variant
//                              (normal, wrong_state, access_denied, invalid_grant, denied, server_error,
//                              throttled, unavailable, redirect, json_capitals, text_plain, empty_body,
//                              over_bound, expires_in_text, refresh_token_null, no_scope, narrow_scope):
//                              "queued"
//   user <subject> <email>     who signs in from now on: "user"
//   grant google|microsoft <scope...>
//                              a refresh token as a completed sign-in leaves it: "refresh <token>"
//   revoke <token>             revokes a refresh token: "revoked"
//   dump                       "dump <JSON>": token requests answered with success per family,
//                              requests per path, and the refresh tokens with their revocation

#include <quorvane/json/codec.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_oauth_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <signal.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvane::json::Value;
using quorvane::testing::OAuthScript;

int usage() {
    std::cerr << "usage: quorvane_fake_oauth_server --ca-out FILE [--port N] [--name HOST]... "
                 "[--google-client ID] [--google-secret SECRET | --no-google-secret] [--microsoft-client ID] "
                 "[--subject ID] [--email ADDRESS] [--mailbox ADDRESS] [--no-scope-prefix] "
                 "[--rotate-refresh-tokens] [--expires-in SECONDS]\n";
    return 2;
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

Value dump(quorvane::testing::FakeOAuthServer& server) {
    Value::Object granted;
    Value::Object tokens;
    server.script([&](OAuthScript& s) {
        for (const auto& [family, count] : s.tokens_granted)
            granted.emplace(family, Value(count));
        for (const auto& [token, issued] : s.refresh_tokens)
            tokens.emplace(token, Value(Value::Object{{"client", Value(issued.client_id)},
                                                      {"scope", Value(issued.scope)},
                                                      {"revoked", Value(issued.revoked)}}));
    });
    std::map<std::string, std::uint64_t> counts;
    for (const auto& request : server.requests())
        ++counts[request.target.substr(0, request.target.find('?'))];
    Value::Object paths;
    for (const auto& [path, count] : counts)
        paths.emplace(path, Value(count));
    return Value(Value::Object{{"tokens_granted", Value(std::move(granted))},
                               {"requests", Value(std::move(paths))},
                               {"refresh_tokens", Value(std::move(tokens))}});
}

}  // namespace

int main(int argc, char** argv) {
    // A parent that stopped reading must not end the server with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::string ca_out;
    std::uint16_t port = 0;
    std::vector<std::string> names;
    OAuthScript settings;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--no-google-secret") {
            settings.google_client_secret.reset();
            continue;
        }
        if (args[i] == "--no-scope-prefix") {
            settings.microsoft_scope_prefix = false;
            continue;
        }
        if (args[i] == "--rotate-refresh-tokens") {
            settings.rotate_refresh_tokens = true;
            continue;
        }
        if (i + 1 >= args.size()) return usage();
        const std::string value(args[i + 1]);
        if (args[i] == "--ca-out")
            ca_out = value;
        else if (args[i] == "--port") {
            if (!parse_number(value, port)) return usage();
        } else if (args[i] == "--name")
            names.push_back(value);
        else if (args[i] == "--google-client")
            settings.google_client_id = value;
        else if (args[i] == "--google-secret")
            settings.google_client_secret = value;
        else if (args[i] == "--microsoft-client")
            settings.microsoft_client_id = value;
        else if (args[i] == "--subject")
            settings.user.subject = value;
        else if (args[i] == "--email")
            settings.user.email = value;
        else if (args[i] == "--mailbox")
            settings.user.mailbox = value;
        else if (args[i] == "--expires-in") {
            if (!parse_number(value, settings.expires_in)) return usage();
        } else
            return usage();
        ++i;
    }
    if (ca_out.empty()) return usage();

    std::ofstream(ca_out, std::ios::binary | std::ios::trunc)
        << quorvane::testing::TestCa::instance().certificate_pem();
    auto server = quorvane::testing::FakeOAuthServer::start(names, port);
    server->script([&](OAuthScript& s) {
        settings.origin = s.origin;
        s = settings;
    });
    std::cout << "origin " << server->origin() << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "queue") {
            std::string family;
            std::string name;
            const auto variant =
                (words >> family >> name) ? quorvane::testing::oauth_variant_named(name) : std::nullopt;
            if (!variant) {
                std::cout << "error " << line << std::endl;
                continue;
            }
            server->queue(family, *variant);
            std::cout << "queued" << std::endl;
        } else if (command == "user") {
            std::string subject;
            std::string email;
            if (!(words >> subject >> email)) {
                std::cout << "error " << line << std::endl;
                continue;
            }
            server->script([&](OAuthScript& s) {
                s.user.subject = subject;
                s.user.email = email;
            });
            std::cout << "user" << std::endl;
        } else if (command == "grant") {
            std::string provider;
            words >> provider;
            std::string scope;
            for (std::string word; words >> word;)
                scope += (scope.empty() ? "" : " ") + word;
            if (provider != "google" && provider != "microsoft") {
                std::cout << "error " << line << std::endl;
                continue;
            }
            std::string token;
            server->script([&](OAuthScript& s) {
                token = provider == "google" ? s.issue_google_refresh_token(scope)
                                             : s.issue_microsoft_refresh_token(scope);
            });
            std::cout << "refresh " << token << std::endl;
        } else if (command == "revoke") {
            std::string token;
            bool known = false;
            words >> token;
            server->script([&](OAuthScript& s) {
                if (auto found = s.refresh_tokens.find(token); found != s.refresh_tokens.end()) {
                    found->second.revoked = true;
                    known = true;
                }
            });
            std::cout << (known ? "revoked" : "error " + line) << std::endl;
        } else if (command == "dump") {
            std::cout << "dump " << quorvane::json::to_text(dump(*server)) << std::endl;
        } else {
            std::cout << "error " << line << std::endl;
        }
    }
    return 0;
}
