// The scripted OAuth server as a process of its own, for tests that drive a program from outside: the
// program's browser sign-in is sent to it as to Google's and Microsoft's endpoints, over HTTPS with a
// certificate of this process's test CA, which is written to a file for the client to trust.
//
//   quorvane_fake_oauth_server --ca-out FILE [--port N] [--address ADDRESS] [--name HOST]...
//                              [--google-client ID] [--google-secret SECRET | --no-google-secret]
//                              [--microsoft-client ID] [--subject ID] [--email ADDRESS] [--mailbox ADDRESS]
//                              [--no-scope-prefix] [--rotate-refresh-tokens] [--expires-in SECONDS]
//
// --name adds a DNS name to the certificate (the published host names, for a program whose build
// points them here through a namespace's resolver); --port listens on a fixed port instead of one the
// system chooses, and --address on another loopback address than 127.0.0.1 (where a namespace's
// resolver sends the published names: 127.0.0.2, as fake_cloud_server_main.cpp lists them).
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
//                              requests per path, the refresh tokens with their revocation, the
//                              access tokens issued and the clients' secrets

#include "oauth_commands.hpp"

#include <quorvane/testing/fake_oauth_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <signal.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvane::testing::OAuthScript;
using quorvane::testing::tools::OptionRead;

int usage() {
    std::cerr
        << "usage: quorvane_fake_oauth_server --ca-out FILE [--port N] [--address ADDRESS] [--name HOST]... "
        << quorvane::testing::tools::oauth_options_usage << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A parent that stopped reading must not end the server with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::string ca_out;
    quorvane::testing::FakeListen listen;
    OAuthScript settings;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const OptionRead read = quorvane::testing::tools::read_oauth_option(args, i, settings);
        if (read == OptionRead::bad) return usage();
        if (read == OptionRead::taken) continue;
        if (i + 1 >= args.size()) return usage();
        const std::string value(args[i + 1]);
        std::uint64_t port = 0;
        if (args[i] == "--ca-out")
            ca_out = value;
        else if (args[i] == "--port") {
            if (!quorvane::testing::tools::parse_count(value, port) || port > 65535) return usage();
            listen.port = static_cast<std::uint16_t>(port);
        } else if (args[i] == "--address")
            listen.address = value;
        else if (args[i] == "--name")
            listen.names.push_back(value);
        else
            return usage();
        ++i;
    }
    if (ca_out.empty()) return usage();

    std::ofstream(ca_out, std::ios::binary | std::ios::trunc)
        << quorvane::testing::TestCa::instance().certificate_pem();
    auto server = quorvane::testing::FakeOAuthServer::start(listen);
    server->script([&](OAuthScript& s) {
        settings.origin = s.origin;
        s = settings;
    });
    std::cout << "origin " << server->origin() << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        const auto answer = quorvane::testing::tools::oauth_command(*server, line);
        std::cout << answer.value_or("error " + line) << std::endl;
    }
    return 0;
}
