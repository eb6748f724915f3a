// The scripted JMAP server as a process of its own, for tests that drive a program from outside: the
// program signs in to it over HTTPS as to any server. The certificate is issued by this process's
// test CA, which is written to a file for the client to trust.
//
//   quorvane_fake_jmap_server --ca-out FILE [--user NAME --password SECRET] [--bearer TOKEN]
//                             [--mailbox NAME:ROLE]... [--refuse-uploads N] [--already-exists] [--quiet]
//                             [--calendar NAME]... [--addressbook NAME]... [--task-list NAME]...
//                             [--dav-forward URL --dav-user NAME --dav-password SECRET]
//
// --refuse-uploads N answers the first N blob uploads with 413, as a server whose size limit a
// message exceeds; later uploads of the same bytes are accepted.
//
// --calendar adds a writable calendar (JMAP for Calendars). --addressbook and --task-list add a
// writable CardDAV address book or CalDAV task list on the same origin, as the workspace account
// keeps its contacts and tasks: the n-th of each at /dav/home/book-<n>/ and /dav/home/tasks-<n>/.
// --dav-forward passes every DAV request on to a real CardDAV/CalDAV server (a plain HTTP root) with
// that server's own credentials instead.
//
// Once it listens it prints one line, "origin <origin> session <session URL>", and serves until its
// standard input is closed (so it never outlives the test that started it) or it is terminated.
// `--already-exists` makes "Email/import" recognise a message it already stores (same bytes) and
// answer "alreadyExists" instead of storing it again.
//
// Its store lives as long as the process, so a program under test can be killed and started again
// against the same destination. Standard input takes commands, one a line; each is answered with
// one line on standard output:
//   kill <pid> after <n>   SIGKILL process <pid> right after the n-th write from now has been
//                          committed, before its answer leaves ("armed"); n = 0 disarms
//   kill <pid> after <n> already-exists
//                          the same, counting only the answers that name a message the server
//                          stored already ("alreadyExists", below)
//   hold <name> after <n>  keeps back the answer to the import that makes n imports into the mailbox
//                          called <name> from now, once that import is in the store ("armed"), and
//                          says so then, even with --quiet ("held <name>"): the client waits for the
//                          answer while the test changes its surroundings; the server answers no
//                          other request meanwhile
//   release                lets a held answer go ("released"); closing standard input does too
//   destroy <name>         destroys the mailbox called <name> with the messages only in it, as
//                          "Mailbox/set" with "onDestroyRemoveEmails" does for another client
//                          ("destroyed <name>"); also while an answer is held
//   dump                   "dump <JSON>": mailboxes, messages (digest of their bytes, mailboxes,
//                          keywords), every import answer in order ("imports", below), each
//                          kill it made ("kills": {"write": the write it followed, "alreadyExists":
//                          whether that write was such an answer}), the calendar events as stored
//                          ("events") and the resources of each DAV collection by path ("dav":
//                          path -> resource name -> text)
//   origin <origin>        the session names URLs under this origin from now on, for a client
//                          that reaches the server through a relay ("origin <origin>")
//   counts                 "counts <connections> <requests>": the TCP connections accepted and
//                          the HTTP requests received so far (a benchmark's per-message table)
//   methods                "methods <name>=<count> ...": the requests so far by what they asked,
//                          in name order: each JMAP method call by its method name, "api" for the
//                          API requests that carried them, "upload", "download", "session" and
//                          "other" for the rest (requests a queued fault took are not counted)
// and, unless `--quiet`, the server reports each committed write as it happens: "write <count>".
//
// An "Email/import" answered "alreadyExists" counts as a write here although the store stays as it
// was: the server has named a message that the client has not recorded yet, and a kill right after
// it is one a client must survive as much as a kill after a created message. Each entry of
// "imports" tells what one answer named: {"id": the created message, or the existing one that
// "alreadyExists" named; "alreadyPresent": true for "alreadyExists"; "blobId", "sha256" and "size":
// the uploaded blob the import asked for and its bytes; "mailboxIds": the mailboxes it asked for}.
// Answers that refused an import for another reason name no message and are not listed.

#include <quorvane/json/codec.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_jmap_mail.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/text/sha256.hpp>

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using quorvane::json::Value;

int usage() {
    std::cerr << "usage: quorvane_fake_jmap_server --ca-out FILE [--user NAME --password SECRET] "
                 "[--bearer TOKEN] [--mailbox NAME:ROLE]... [--refuse-uploads N] [--already-exists] "
                 "[--quiet] [--calendar NAME]... [--addressbook NAME]... [--task-list NAME]... "
                 "[--dav-forward URL --dav-user NAME --dav-password SECRET]\n";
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

std::string text_of(const Value& value) {
    const std::string* text = value.as_string();
    return text != nullptr ? *text : std::string();
}

// One import answer of the server: the message it names, whether it was already stored, and what
// the import asked for.
struct ImportAnswer {
    std::string id;
    bool already_present = false;
    std::string blob_id;
    std::string sha256;  // of the blob's bytes; empty when the blob is unknown
    std::uint64_t size = 0;
    Value::Array mailbox_ids;
};

// What the process keeps beside the script: the writes it counted, the kill it was asked to make,
// the import answers it gave. Guarded by its own mutex; lines to standard output go under it too.
struct Watch {
    std::mutex mutex;
    bool quiet = false;
    std::uint64_t writes = 0;
    pid_t victim = 0;
    std::uint64_t already_exists = 0;  // the writes that were "alreadyExists" answers
    // The value of `writes` (or of `already_exists`) that kills `victim`; 0 when disarmed.
    std::uint64_t kill_at = 0;
    bool kill_counts_already_exists = false;
    std::vector<ImportAnswer> imports;
    // The write each kill followed, and whether it was an "alreadyExists" answer.
    std::vector<std::pair<std::uint64_t, bool>> kills;
    // The armed hold: the mailbox name, how many more imports into it, and whether an answer is held.
    std::string hold_mailbox;
    std::uint64_t hold_after = 0;
    bool holding = false;
    std::condition_variable released;
};

// The mailboxes that the import answers from `first` on name, by their names, counted towards the
// armed hold; true when they reached it (the hold is then taken and disarmed).
bool reaches_hold(Watch& watch, const quorvane::testing::JmapScript& s, std::size_t first) {
    if (watch.hold_after == 0) return false;
    std::string held_id;
    for (const auto& m : s.mailboxes)
        if (text_of(m["name"]) == watch.hold_mailbox) held_id = text_of(m["id"]);
    if (held_id.empty()) return false;
    for (std::size_t i = first; i < watch.imports.size() && watch.hold_after != 0; ++i) {
        for (const auto& id : watch.imports[i].mailbox_ids)
            if (text_of(id) == held_id) --watch.hold_after;
    }
    if (watch.hold_after != 0) return false;
    watch.holding = true;
    return true;
}

// A fingerprint of everything a write can change: the Email state moves with every message change,
// and mailboxes are compared whole.
std::string write_mark(const quorvane::testing::JmapScript& s) {
    return std::to_string(s.mail_store.state) + "/" +
           quorvane::json::to_text(Value(Value::Array(s.mailboxes)));
}

// Notes the import answers of one API request in `watch`; true when one of them named a message the
// server held already ("alreadyExists").
bool note_imports(Watch& watch, const quorvane::testing::JmapScript& s,
                  const quorvane::testing::ReceivedRequest& request,
                  const quorvane::testing::FakeReply& reply) {
    auto body = quorvane::json::from_text<Value>(reply.body);
    if (!body || !(*body)["methodResponses"].is_array()) return false;
    auto asked = quorvane::json::from_text<Value>(request.body);
    // The imports' "emails" arguments by call id, to name the blob and mailboxes of each answer.
    std::map<std::string, Value> emails_of_call;
    if (asked && (*asked)["methodCalls"].is_array()) {
        for (const auto& call : *(*asked)["methodCalls"].as_array()) {
            if (text_of(call[0]) == "Email/import") emails_of_call[text_of(call[2])] = call[1]["emails"];
        }
    }
    const auto answer = [&](const std::string& call, const std::string& creation, std::string id,
                            bool already_present) {
        ImportAnswer noted{.id = std::move(id), .already_present = already_present};
        const auto emails = emails_of_call.find(call);
        if (emails != emails_of_call.end()) {
            const Value& spec = emails->second[creation];
            noted.blob_id = text_of(spec["blobId"]);
            if (const auto blob = s.blobs.find(noted.blob_id); blob != s.blobs.end()) {
                noted.sha256 = quorvane::text::to_hex_lower(quorvane::text::sha256(blob->second));
                noted.size = blob->second.size();
            }
            if (const auto* mailboxes = spec["mailboxIds"].as_object()) {
                for (const auto& [mailbox, _] : *mailboxes)
                    noted.mailbox_ids.push_back(Value(mailbox));
            }
        }
        watch.imports.push_back(std::move(noted));
    };
    bool named_existing = false;
    for (const auto& response : *(*body)["methodResponses"].as_array()) {
        if (text_of(response[0]) != "Email/import") continue;
        const std::string call = text_of(response[2]);
        const Value& result = response[1];
        if (const auto* created = result["created"].as_object()) {
            for (const auto& [creation, email] : *created)
                answer(call, creation, text_of(email["id"]), false);
        }
        if (const auto* refused = result["notCreated"].as_object()) {
            for (const auto& [creation, error] : *refused) {
                if (text_of(error["type"]) != "alreadyExists") continue;
                answer(call, creation, text_of(error["existingId"]), true);
                named_existing = true;
            }
        }
    }
    return named_existing;
}

// The requests received, by what each asked for: a benchmark compares two clients' exchanges by it.
class Tally {
  public:
    void note(const quorvane::testing::ReceivedRequest& request) {
        using quorvane::testing::JmapScript;
        const std::string path = request.target.substr(0, request.target.find('?'));
        std::vector<std::string> names;
        if (path == JmapScript::api_path) {
            names.emplace_back("api");
            auto body = quorvane::json::from_text<Value>(request.body);
            if (body && (*body)["methodCalls"].is_array()) {
                for (const auto& call : *(*body)["methodCalls"].as_array())
                    names.push_back(text_of(call[0]));
            }
        } else if (path == JmapScript::upload_path) {
            names.emplace_back("upload");
        } else if (path == JmapScript::download_path) {
            names.emplace_back("download");
        } else if (path == JmapScript::session_path) {
            names.emplace_back("session");
        } else {
            names.emplace_back("other");
        }
        std::lock_guard lock(mutex_);
        for (auto& name : names)
            ++counts_[std::move(name)];
    }

    [[nodiscard]] std::string line() {
        std::lock_guard lock(mutex_);
        std::string text = "methods";
        for (const auto& [name, count] : counts_)
            text += " " + name + "=" + std::to_string(count);
        return text;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> counts_;
};

// Destroys the mailbox called `name` with the messages only in it, as another client of the account
// would, by the server's own destruction of a mailbox. True when the server destroyed it.
bool destroy_named_mailbox(quorvane::testing::JmapScript& s, const std::string& name) {
    for (const auto& m : s.mailboxes)
        if (text_of(m["name"]) == name)
            return !quorvane::testing::destroy_mailbox(s, text_of(m["id"]), true).has_value();
    return false;
}

Value dump(const quorvane::testing::JmapScript& s, const Watch& watch) {
    Value::Array messages;
    for (const auto& email : s.mail_store.emails) {
        const auto blob = s.blobs.find(email.blob_id);
        const std::string bytes = blob == s.blobs.end() ? std::string() : blob->second;
        Value::Array mailboxes;
        for (const auto& [id, _] : email.mailbox_ids)
            mailboxes.push_back(Value(id));
        Value::Array keywords;
        for (const auto& [keyword, _] : email.keywords)
            keywords.push_back(Value(keyword));
        messages.push_back(Value(
            Value::Object{{"id", Value(email.id)},
                          {"sha256", Value(quorvane::text::to_hex_lower(quorvane::text::sha256(bytes)))},
                          {"size", Value(bytes.size())},
                          {"mailboxIds", Value(std::move(mailboxes))},
                          {"keywords", Value(std::move(keywords))}}));
    }
    Value::Array imports;
    for (const auto& answer : watch.imports)
        imports.push_back(Value(Value::Object{{"id", Value(answer.id)},
                                              {"alreadyPresent", Value(answer.already_present)},
                                              {"blobId", Value(answer.blob_id)},
                                              {"sha256", Value(answer.sha256)},
                                              {"size", Value(answer.size)},
                                              {"mailboxIds", Value(answer.mailbox_ids)}}));
    Value::Array kills;
    for (const auto& [write, already_exists] : watch.kills)
        kills.push_back(
            Value(Value::Object{{"write", Value(write)}, {"alreadyExists", Value(already_exists)}}));
    Value::Array events;
    for (const auto& [_, event] : s.calendar_store.events)
        events.push_back(event);
    Value::Object dav;
    for (const auto& [path, collection] : s.dav_store.collections) {
        Value::Object resources;
        for (const auto& [name, resource] : collection.resources)
            resources.emplace(name, Value(resource.text));
        dav.emplace(path, Value(std::move(resources)));
    }
    return Value(Value::Object{{"mailboxes", Value(Value::Array(s.mailboxes))},
                               {"messages", Value(std::move(messages))},
                               {"imports", Value(std::move(imports))},
                               {"kills", Value(std::move(kills))},
                               {"events", Value(std::move(events))},
                               {"dav", Value(std::move(dav))}});
}

}  // namespace

int main(int argc, char** argv) {
    // A parent that stopped reading our reports must not end the server with SIGPIPE: the failed
    // write is ignored and the server goes on serving.
    ::signal(SIGPIPE, SIG_IGN);
    std::string ca_out;
    std::string user = "user";
    std::string password = "secret";
    std::string bearer = "token-1";
    std::vector<std::string> mailboxes;
    std::vector<std::string> calendars;
    std::vector<std::string> addressbooks;
    std::vector<std::string> task_lists;
    quorvane::testing::DavUpstream upstream;
    bool already_exists = false;
    auto watch = std::make_shared<Watch>();
    int refused_uploads = 0;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--already-exists") {
            already_exists = true;
            continue;
        }
        if (args[i] == "--quiet") {
            watch->quiet = true;
            continue;
        }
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
        else if (args[i] == "--calendar")
            calendars.push_back(value);
        else if (args[i] == "--addressbook")
            addressbooks.push_back(value);
        else if (args[i] == "--task-list")
            task_lists.push_back(value);
        else if (args[i] == "--dav-forward")
            upstream.base_url = value;
        else if (args[i] == "--dav-user")
            upstream.user = value;
        else if (args[i] == "--dav-password")
            upstream.password = value;
        else
            return usage();
        ++i;
    }
    if (ca_out.empty()) return usage();

    std::ofstream(ca_out, std::ios::binary | std::ios::trunc)
        << quorvane::testing::TestCa::instance().certificate_pem();
    auto server = quorvane::testing::FakeJmapServer::start();
    server->script([&](quorvane::testing::JmapScript& s) {
        s.username = user;
        for (std::size_t i = 0; i < mailboxes.size(); ++i)
            s.mailboxes.push_back(mailbox(i, mailboxes[i]));
        s.mail_store.report_already_exists = already_exists;
        if (!calendars.empty())
            s.extra_capabilities["urn:ietf:params:jmap:calendars"] = Value(Value::Object{});
        for (std::size_t i = 0; i < calendars.size(); ++i)
            s.calendar_store.calendars.push_back(quorvane::testing::JmapCalendarStore::calendar(
                "C" + std::to_string(i + 1), calendars[i], true));
        // The account finds its contacts and tasks on DAV only when the session names contacts.
        if (!addressbooks.empty() || !task_lists.empty() || !upstream.base_url.empty())
            s.extra_capabilities["urn:ietf:params:jmap:contacts"] = Value(Value::Object{});
        const auto collection = [&](const std::string& name, std::size_t index, bool addressbook) {
            quorvane::testing::FakeDavCollection made;
            made.displayname = name;
            made.addressbook = addressbook;
            if (!addressbook) made.components = {"VTODO"};
            s.dav_store.enabled = true;
            s.dav_store.collections[std::string(quorvane::testing::JmapDavStore::home) +
                                    (addressbook ? "book-" : "tasks-") + std::to_string(index + 1) + "/"] =
                std::move(made);
        };
        for (std::size_t i = 0; i < addressbooks.size(); ++i)
            collection(addressbooks[i], i, true);
        for (std::size_t i = 0; i < task_lists.size(); ++i)
            collection(task_lists[i], i, false);
        if (!upstream.base_url.empty()) s.dav_store.forward_to(upstream);
    });
    server->http().require_basic(user, password);
    server->http().require_bearer(bearer);
    for (int i = 0; i < refused_uploads; ++i)
        server->http().queue_fault(
            quorvane::testing::JmapScript::upload_path,
            quorvane::testing::FakeFault{.reply = quorvane::testing::FakeReply{.status = 413}});
    // Every request goes through the sign-in, the faults and the script as before; API calls are also
    // watched for writes, and the armed kill happens after the write is in the store but before the
    // client hears of it.
    auto* raw = server.get();
    auto tally = std::make_shared<Tally>();
    auto watched = [raw, watch, tally](const quorvane::testing::ReceivedRequest& request) {
        tally->note(request);
        quorvane::testing::FakeReply reply;
        bool held = false;
        raw->script([&](quorvane::testing::JmapScript& s) {
            const std::string before = write_mark(s);
            reply = s.answer(request);
            std::lock_guard lock(watch->mutex);
            const std::size_t answered = watch->imports.size();
            const bool named_existing = note_imports(*watch, s, request, reply);
            held = reaches_hold(*watch, s, answered);
            if (write_mark(s) == before && !named_existing) return;
            ++watch->writes;
            if (named_existing) ++watch->already_exists;
            if (!watch->quiet) std::cout << "write " << watch->writes << std::endl;
            const std::uint64_t counted =
                watch->kill_counts_already_exists ? watch->already_exists : watch->writes;
            if (watch->kill_at != 0 && counted >= watch->kill_at) {
                ::kill(watch->victim, SIGKILL);
                watch->kills.emplace_back(watch->writes, named_existing);
                watch->kill_at = 0;
            }
        });
        // Held outside the script, so that the test can read the store meanwhile.
        if (held) {
            std::unique_lock lock(watch->mutex);
            std::cout << "held " << watch->hold_mailbox << std::endl;
            watch->released.wait(lock, [&] { return !watch->holding; });
        }
        return reply;
    };
    server->http().route("POST", quorvane::testing::JmapScript::api_path, watched);
    // The other requests are answered by the script as before, and counted.
    auto counted = [raw, tally](const quorvane::testing::ReceivedRequest& request) {
        tally->note(request);
        quorvane::testing::FakeReply reply;
        raw->script([&](quorvane::testing::JmapScript& s) { reply = s.answer(request); });
        return reply;
    };
    for (const char* path :
         {quorvane::testing::JmapScript::session_path, quorvane::testing::JmapScript::download_path,
          quorvane::testing::JmapScript::events_path})
        server->http().route("GET", path, counted);
    server->http().route("POST", quorvane::testing::JmapScript::upload_path, counted);
    server->http().fallback(counted);
    std::cout << "origin " << server->origin() << " session " << server->session_url() << std::endl;

    // Serve, and take commands, until the parent closes our standard input.
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "kill") {
            long long pid = 0;
            std::string after;
            std::uint64_t count = 0;
            std::string counting;
            if (!(words >> pid >> after >> count) || after != "after" || pid <= 0 ||
                ((words >> counting) && counting != "already-exists")) {
                std::cout << "error " << line << std::endl;
                continue;
            }
            std::lock_guard lock(watch->mutex);
            watch->victim = static_cast<pid_t>(pid);
            watch->kill_counts_already_exists = counting == "already-exists";
            watch->kill_at =
                count == 0
                    ? 0
                    : (watch->kill_counts_already_exists ? watch->already_exists : watch->writes) + count;
            std::cout << "armed" << std::endl;
        } else if (command == "hold") {
            std::string name;
            std::string after;
            std::uint64_t count = 0;
            if (!(words >> name >> after >> count) || after != "after" || count == 0) {
                std::cout << "error " << line << std::endl;
                continue;
            }
            std::lock_guard lock(watch->mutex);
            watch->hold_mailbox = name;
            watch->hold_after = count;
            std::cout << "armed" << std::endl;
        } else if (command == "release") {
            std::lock_guard lock(watch->mutex);
            watch->holding = false;
            watch->released.notify_all();
            std::cout << "released" << std::endl;
        } else if (command == "destroy") {
            std::string name;
            if (!(words >> name)) {
                std::cout << "error " << line << std::endl;
                continue;
            }
            bool destroyed = false;
            server->script(
                [&](quorvane::testing::JmapScript& s) { destroyed = destroy_named_mailbox(s, name); });
            std::cout << (destroyed ? "destroyed " : "error ") << name << std::endl;
        } else if (command == "origin") {
            std::string origin;
            if (!(words >> origin)) {
                std::cout << "error " << line << std::endl;
                continue;
            }
            server->script([&](quorvane::testing::JmapScript& s) { s.origin = origin; });
            std::cout << "origin " << origin << std::endl;
        } else if (command == "counts") {
            std::cout << "counts " << server->http().connections() << " " << server->http().request_count()
                      << std::endl;
        } else if (command == "methods") {
            std::cout << tally->line() << std::endl;
        } else if (command == "dump") {
            std::string text;
            server->script([&](quorvane::testing::JmapScript& s) {
                std::lock_guard lock(watch->mutex);
                text = quorvane::json::to_text(dump(s, *watch));
            });
            std::cout << "dump " << text << std::endl;
        } else {
            std::cout << "error " << line << std::endl;
        }
    }
    {
        std::lock_guard lock(watch->mutex);
        watch->holding = false;
        watch->released.notify_all();
    }
    return 0;
}
