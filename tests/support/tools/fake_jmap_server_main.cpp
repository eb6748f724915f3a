// The scripted JMAP server as a process of its own, for tests that drive a program from outside: the
// program signs in to it over HTTPS as to any server. The certificate is issued by this process's
// test CA, which is written to a file for the client to trust.
//
//   quorvane_fake_jmap_server --ca-out FILE [--user NAME --password SECRET] [--bearer TOKEN]
//                             [--mailbox NAME:ROLE]... [--refuse-uploads N]
//
// --refuse-uploads N answers the first N blob uploads with 413, as a server whose size limit a
// message exceeds; later uploads of the same bytes are accepted.
//
// Once it listens it prints one line, "origin <origin> session <session URL>", and serves until its
// standard input is closed (so it never outlives the test that started it) or it is terminated.

#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvane::json::Value;

int usage() {
    std::cerr << "usage: quorvane_fake_jmap_server --ca-out FILE [--user NAME --password SECRET] "
                 "[--bearer TOKEN] [--mailbox NAME:ROLE]... [--refuse-uploads N]\n";
    return 2;
}

Value mailbox(std::size_t index, std::string_view spec) {
    const auto colon = spec.find(':');
    const std::string name(spec.substr(0, colon));
    const std::string role = colon == std::string_view::npos ? "" : std::string(spec.substr(colon + 1));
    return Value(Value::Object{{"id", Value("M" + std::to_string(index + 1))},
                               {"name", Value(name)},
                               {"parentId", Value(nullptr)},
                               {"role", role.empty() ? Value(nullptr) : Value(role)},
                               {"sortOrder", Value(0)},
                               {"totalEmails", Value(0)},
                               {"unreadEmails", Value(0)},
                               {"totalThreads", Value(0)},
                               {"unreadThreads", Value(0)},
                               {"isSubscribed", Value(true)}});
}

}  // namespace

int main(int argc, char** argv) {
    std::string ca_out;
    std::string user = "user";
    std::string password = "secret";
    std::string bearer = "token-1";
    std::vector<std::string> mailboxes;
    int refused_uploads = 0;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return usage();
        const std::string value(args[i + 1]);
        if (args[i] == "--ca-out")
            ca_out = value;
        else if (args[i] == "--user")
            user = value;
        else if (args[i] == "--password")
            password = value;
        else if (args[i] == "--bearer")
            bearer = value;
        else if (args[i] == "--mailbox")
            mailboxes.push_back(value);
        else if (args[i] == "--refuse-uploads")
            refused_uploads = std::stoi(value);
        else
            return usage();
        ++i;
    }
    if (ca_out.empty()) return usage();

    std::ofstream(ca_out, std::ios::binary | std::ios::trunc)
        << quorvane::testing::TestCa::instance().certificate_pem();
    auto server = quorvane::testing::FakeJmapServer::start();
    server->script([&](quorvane::testing::JmapScript& s) {
        s.basic = std::pair{user, password};
        s.bearer = bearer;
        for (std::size_t i = 0; i < mailboxes.size(); ++i)
            s.mailboxes.push_back(mailbox(i, mailboxes[i]));
        for (int i = 0; i < refused_uploads; ++i)
            s.faults[quorvane::testing::JmapScript::upload_path].push_back(
                quorvane::testing::JmapFault{.reply = quorvane::testing::FakeReply{.status = 413}});
    });
    std::cout << "origin " << server->origin() << " session " << server->session_url() << std::endl;

    // Serve until the parent closes our standard input.
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    return 0;
}
