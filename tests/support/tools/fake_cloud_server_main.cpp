// The scripted cloud services as one process, for tests that drive a program from outside: the
// scripted OAuth server (Google's and Microsoft's sign-in), Microsoft Graph, Google's REST services
// (Gmail, Calendar, Tasks, People: one server, one account) and Exchange Web Services, each over HTTPS
// with a certificate of this process's test CA, which is written to a file for the client to trust.
// The sign-in lives in the same process as the services so that Graph and Google accept exactly the
// access tokens the sign-in issued, as the real services accept only their issuer's tokens.
//
//   quorvane_fake_cloud_server --ca-out FILE [--published | [--port N] [--address SERVICE=ADDRESS]...]
//                              [--name SERVICE=HOST]... [--token TOKEN]...
//                              [--folders N] [--messages N] [--events N] [--contacts N] [--tasks N]
//                              [--ews-user NAME] [--ews-password PASSWORD] [--ntlm]
//                              [the scripted OAuth server's options: --email ADDRESS, ...]
//
// SERVICE is oauth, graph, google or ews. --published puts every service on port 443 of its own
// loopback address, under the published host names, where the resolver of a network namespace
// (tests/peers/dnsmasq.sh with standard ports) sends them; the table is published_services below. Else
// each service listens on 127.0.0.1 (or --address) and --port (0, the default, lets the system choose
// one per service), and --name adds a DNS name to a service's certificate. --token adds a bearer token
// that Graph and Google accept besides the ones the sign-in issues.
//
// The account (--email, the OAuth server's option, also names the Gmail profile, Graph's user and the
// Exchange mailbox) is seeded from the command line: --folders mail folders besides the inbox (Gmail:
// user labels), each holding --messages messages, and --events calendar events; Google and Exchange
// also --contacts contacts and --tasks tasks in one task list (Exchange: its standard calendar,
// contacts and tasks folders). Message texts and event ids follow a fixed pattern, so that two runs
// seed the same account.
//
// Once every service listens it prints "origin <service> <url>" for each (the Graph and EWS lines name
// the API's base URL and the EWS endpoint) and then "ready", and serves until its standard input is
// closed (so it never outlives the test that started it) or it is terminated. Standard input takes the
// scripted OAuth server's commands (fake_oauth_server_main.cpp: queue, user, grant, revoke) and:
//   token <token>   Graph and Google accept this bearer token from now on: "token"
//   dump            "dump <JSON>": {"oauth": the OAuth server's dump, "graph", "google", "ews": each
//                   service's requests per path, the requests that were no reads ("writes"; EWS, whose
//                   reads are POSTs too, counts its operations instead) and what it holds: messages
//                   (id, folder or label ids, sha256 of the bytes served, Graph's isRead as "read"),
//                   Gmail's label names by id,
//                   events (id, iCalUID), contacts and tasks}

#include "oauth_commands.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_ews_server.hpp>
#include <quorvane/testing/fake_google_server.hpp>
#include <quorvane/testing/fake_graph_server.hpp>
#include <quorvane/testing/fake_oauth_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/text/sha256.hpp>
#include <quorvane/xml/tree.hpp>

#include <fmt/format.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvane::json::Value;
using quorvane::testing::FakeListen;
using quorvane::testing::FakeReply;
using quorvane::testing::ReceivedRequest;
namespace testing = quorvane::testing;
namespace tools = quorvane::testing::tools;

struct Published {
    std::string_view service;
    std::string_view address;
    std::vector<std::string> names;
};

// Where the published host names lead inside a test's network namespace: tests/peers/dnsmasq.sh
// answers these names with these addresses when it runs as the namespace's resolver.
const std::vector<Published> published_services = {
    {"oauth",
     "127.0.0.2",
     {"accounts.google.com", "oauth2.googleapis.com", "openidconnect.googleapis.com",
      "login.microsoftonline.com"}},
    {"graph", "127.0.0.3", {"graph.microsoft.com"}},
    {"google",
     "127.0.0.4",
     {"gmail.googleapis.com", "www.googleapis.com", "people.googleapis.com", "tasks.googleapis.com"}},
    {"ews", "127.0.0.5", {"ews.exchange.test"}},
};

int usage() {
    std::cerr << "usage: quorvane_fake_cloud_server --ca-out FILE [--published | [--port N] "
                 "[--address SERVICE=ADDRESS]...] [--name SERVICE=HOST]... [--token TOKEN]... [--folders N] "
                 "[--messages N] [--events N] [--contacts N] [--tasks N] [--ews-user NAME] "
                 "[--ews-password PASSWORD] [--ntlm] "
              << tools::oauth_options_usage << "\n";
    return 2;
}

struct Seed {
    std::uint64_t folders = 2;
    std::uint64_t messages = 5;
    std::uint64_t events = 5;
    std::uint64_t contacts = 5;
    std::uint64_t tasks = 5;
};

std::string text_of(const Value& value) {
    const std::string* text = value.as_string();
    return text != nullptr ? *text : std::string();
}

std::string digest(std::string_view bytes) {
    const auto sum = quorvane::text::sha256(bytes);
    return quorvane::text::to_hex_lower(sum);
}

// Message `n` of a folder, with a body whose length varies as a real mailbox's do.
std::string message_text(std::string_view service, std::string_view email, std::uint64_t folder,
                         std::uint64_t n) {
    return fmt::format(
        "From: Bob Sender <bob@fabrikam.example>\r\nTo: <{0}>\r\nSubject: {1} folder {2} message {3}\r\n"
        "Date: Mon, {4} Jan 2024 10:{5:02}:00 +0000\r\nMessage-ID: <{1}-{2}-{3}@fabrikam.example>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of message {3}.\r\n{6}\r\n",
        email, service, folder, n, 1 + n % 28, n % 60, std::string(n * 37 % 400, '.'));
}

// A name that is also a valid mail keyword, since Gmail hands a message's user labels on as keywords.
std::string folder_name(std::uint64_t folder) {
    return "Folder-" + std::to_string(folder);
}

// ---- the services ---------------------------------------------------------------------------------

struct Cloud {
    std::unique_ptr<testing::FakeOAuthServer> oauth;
    std::unique_ptr<testing::FakeGraphServer> graph;
    std::unique_ptr<testing::FakeGoogleServer> google;
    std::unique_ptr<testing::FakeEwsServer> ews;
    // Bearer tokens accepted besides the sign-in's; under its own lock, read from the servers' threads.
    std::shared_ptr<std::mutex> tokens_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::set<std::string>> tokens = std::make_shared<std::set<std::string>>();
};

std::optional<std::string> bearer_of(const ReceivedRequest& request) {
    const auto authorization = request.header("Authorization");
    if (!authorization || authorization->size() <= 7 || authorization->substr(0, 7) != "Bearer ")
        return std::nullopt;
    return authorization->substr(7);
}

// Whether the sign-in issued `token` (and has not revoked it), or a test gave it.
bool accepted_token(Cloud& cloud, const std::string& token) {
    {
        std::lock_guard lock(*cloud.tokens_mutex);
        if (cloud.tokens->contains(token)) return true;
    }
    bool issued = false;
    cloud.oauth->script([&](testing::OAuthScript& s) { issued = s.access_tokens.contains(token); });
    return issued;
}

// Graph and Google answer only tokens the sign-in issued: the scripts keep their own token checks,
// and a request whose token the sign-in issued is let through them.
template <class Server, class Script>
void accept_issued_tokens(Cloud& cloud, Server& server) {
    server.http().fallback([&cloud, &server](const ReceivedRequest& request) {
        const auto token = bearer_of(request);
        const bool known = token && accepted_token(cloud, *token);
        FakeReply reply;
        server.script([&](Script& s) {
            if (known) s.tokens.insert(*token);
            reply = s.answer(request);
        });
        return reply;
    });
}

void share_tokens(Cloud& cloud) {
    accept_issued_tokens<testing::FakeGraphServer, testing::GraphScript>(cloud, *cloud.graph);
    accept_issued_tokens<testing::FakeGoogleServer, testing::GmailScript>(cloud, *cloud.google);
    // Gmail takes any token while it knows none; this one is never issued.
    cloud.google->script([](testing::GmailScript& s) { s.tokens.insert("no token is this one"); });
}

void seed_graph(testing::GraphScript& s, const Seed& seed, const std::string& email) {
    s.mail = email;
    s.user_principal_name = email;
    s.tokens.clear();
    s.add_folder("AAMk-inbox", "Inbox", {}, "inbox");
    for (std::uint64_t f = 1; f <= seed.folders; ++f)
        s.add_folder(fmt::format("AAMk-folder-{}", f), folder_name(f));
    for (std::uint64_t f = 0; f <= seed.folders; ++f)
        for (std::uint64_t n = 0; n < seed.messages; ++n) {
            auto properties = testing::GraphScript::message_properties(
                fmt::format("graph folder {} message {}", f, n),
                fmt::format("2024-01-{:02}T10:{:02}:00Z", 1 + n % 28, n % 60));
            properties["isRead"] = Value(n % 3 == 0);
            properties["internetMessageId"] = Value(fmt::format("<graph-{}-{}@fabrikam.example>", f, n));
            s.add_message(f == 0 ? "AAMk-inbox" : fmt::format("AAMk-folder-{}", f),
                          fmt::format("AAMkAGI2-{}-{:05}", f, n), message_text("graph", email, f, n),
                          std::move(properties));
        }
    s.calendars = {Value(Value::Object{{"id", Value("AAMkCal")},
                                       {"name", Value("Calendar")},
                                       {"hexColor", Value("#40e0d0")},
                                       {"isDefaultCalendar", Value(true)},
                                       {"canEdit", Value(true)}})};
    const auto when = [](std::uint64_t n, int hour) {
        return Value(Value::Object{
            {"dateTime", Value(fmt::format("2024-03-{:02}T{:02}:00:00.0000000", 1 + n % 28, hour))},
            {"timeZone", Value("UTC")}});
    };
    for (std::uint64_t n = 0; n < seed.events; ++n) {
        const auto person = [](std::string_view name, std::string_view address) {
            return Value(Value::Object{
                {"emailAddress", Value(Value::Object{{"name", Value(name)}, {"address", Value(address)}})}});
        };
        s.put_event(
            "AAMkCal",
            Value(Value::Object{
                {"id", Value(fmt::format("AAMkAGEv-{:05}", n))},
                {"changeKey", Value(fmt::format("DwAAABYAAA{}", n))},
                {"iCalUId", Value(fmt::format("040000008200E00074C5B7101A82E0080000000{:05}", n))},
                {"type", Value("singleInstance")},
                {"subject", Value(fmt::format("Graph event {}", n))},
                {"body", Value(Value::Object{{"contentType", Value("text")},
                                             {"content", Value(fmt::format("Notes for event {}", n))}})},
                {"location", Value(Value::Object{{"displayName", Value("Room 4")}})},
                {"start", when(n, 9 + static_cast<int>(n % 8))},
                {"end", when(n, 10 + static_cast<int>(n % 8))},
                {"isAllDay", Value(false)},
                {"isCancelled", Value(false)},
                {"isOrganizer", Value(true)},
                {"showAs", Value("busy")},
                {"isReminderOn", Value(false)},
                {"hasAttachments", Value(false)},
                {"originalStartTimeZone", Value("UTC")},
                {"organizer", person("Ann", email)},
                {"attendees", Value(Value::Array{})},
            }));
    }
}

void seed_google(testing::GmailScript& s, const Seed& seed, const std::string& email) {
    s.email = email;
    s.calendar.owner_email = email;
    std::vector<std::string> labels{"INBOX"};
    for (std::uint64_t f = 1; f <= seed.folders; ++f)
        labels.push_back(s.add_user_label(folder_name(f)));
    // Oldest first, so that the newest ends up first, as Gmail lists them.
    for (std::uint64_t f = 0; f <= seed.folders; ++f)
        for (std::uint64_t n = 0; n < seed.messages; ++n) {
            std::vector<std::string> with{labels[f]};
            if (n % 3 != 0) with.push_back("UNREAD");
            if (n % 4 == 1) with.push_back("STARRED");
            s.add_message(message_text("gmail", email, f, n), std::move(with),
                          1704103200000 + static_cast<std::int64_t>(f * 1000 + n) * 60000);
        }
    s.calendar.add_calendar("primary-calendar", email, "owner");
    for (std::uint64_t n = 0; n < seed.events; ++n) {
        auto event = quorvane::json::from_text<Value>(fmt::format(
            R"j({{"id":"gcalevent{0:05}","iCalUID":"gcalevent{0:05}@google.com","summary":"Google event {0}",)j"
            R"j("description":"Notes for event {0}","location":"Room 4",)j"
            R"j("start":{{"dateTime":"2024-03-{1:02}T{2:02}:00:00Z","timeZone":"UTC"}},)j"
            R"j("end":{{"dateTime":"2024-03-{1:02}T{3:02}:00:00Z","timeZone":"UTC"}}}})j",
            n, 1 + n % 28, 9 + n % 8, 10 + n % 8));
        s.calendar.add_event("primary-calendar", std::move(*event));
    }
    for (std::uint64_t n = 0; n < seed.contacts; ++n) {
        auto person = quorvane::json::from_text<Value>(
            fmt::format(R"j({{"names":[{{"givenName":"Contact","familyName":"Number {0}"}}],)j"
                        R"j("emailAddresses":[{{"value":"contact{0}@example.org","type":"home"}}],)j"
                        R"j("phoneNumbers":[{{"value":"+31 20 555 {0:04}","type":"mobile"}}]}})j",
                        n));
        s.people.add_person(std::move(*person));
    }
    if (seed.tasks > 0) {
        const std::string list = s.tasks.add_list("Tasks");
        for (std::uint64_t n = 0; n < seed.tasks; ++n) {
            auto task = quorvane::json::from_text<Value>(fmt::format(
                R"j({{"title":"Task {0}","notes":"Notes for task {0}","due":"2024-04-{1:02}T00:00:00.000Z",)j"
                R"j("status":"{2}"}})j",
                n, 1 + n % 28, n % 4 == 3 ? "completed" : "needsAction"));
            s.tasks.add_task(list, std::move(*task));
        }
    }
}

// The UID Exchange gives event `n`: a global object id in hex.
std::string ews_event_uid(std::uint64_t n) {
    return fmt::format("040000008200E00074C5B7101A82E00800000000{:08X}", 0xE0E50000 + n);
}

// The MIME content Exchange exports for event `n`: its iCalendar text, with a Windows time zone and
// its own properties, as Exchange writes them.
std::string ews_event_mime(std::string_view email, std::uint64_t n) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nPRODID:Microsoft Exchange Server 2010\r\nVERSION:2.0\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
        "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
        "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\n"
        "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n"
        "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nORGANIZER;CN=Ann:mailto:{0}\r\n"
        "DESCRIPTION;LANGUAGE=en-US:Notes for event {1}\\n\r\nUID:{2}\r\n"
        "SUMMARY;LANGUAGE=en-US:Exchange event {1}\r\n"
        "DTSTART;TZID=W. Europe Standard Time:202403{3:02}T{4:02}0000\r\n"
        "DTEND;TZID=W. Europe Standard Time:202403{3:02}T{5:02}0000\r\nCLASS:PUBLIC\r\nPRIORITY:5\r\n"
        "DTSTAMP:20240201T080000Z\r\nTRANSP:OPAQUE\r\nSTATUS:CONFIRMED\r\nSEQUENCE:0\r\n"
        "LOCATION;LANGUAGE=en-US:Room 4\r\nX-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n",
        email, n, ews_event_uid(n), 1 + n % 28, 9 + n % 8, 10 + n % 8);
}

// A calendar item, contact or task of kind `kind` whose properties are the elements of `properties`
// (XML of the EWS types namespace, prefix t:), kept as the server keeps a created item's: the MIME
// content decoded, the other properties as elements.
testing::EwsItem ews_item(std::string id, std::string kind, const std::string& properties) {
    auto parsed = quorvane::xml::parse_document(
        "<t:" + kind + " xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">" +
        properties + "</t:" + kind + ">");
    if (!parsed) {
        std::cerr << "seeded " << kind << " is not XML: " << properties << "\n";
        std::exit(2);
    }
    testing::EwsItem item{.id = std::move(id), .change_key = "CK1", .kind = std::move(kind)};
    for (auto& element : parsed->children) {
        if (element.name.local == "MimeContent")
            item.mime = quorvane::text::base64_decode(element.text, quorvane::text::Base64Alphabet::standard,
                                                      quorvane::text::Base64Padding::with)
                            .value_or("");
        else
            item.elements.push_back(std::move(element));
    }
    return item;
}

void seed_ews(testing::EwsScript& s, const Seed& seed, const std::string& email) {
    s.mailbox = email;
    for (std::uint64_t f = 1; f <= seed.folders; ++f)
        s.folders.push_back(testing::EwsFolder{
            .id = fmt::format("AAMk-folder-{}", f), .parent = s.root_id, .name = folder_name(f)});
    for (std::uint64_t f = 0; f <= seed.folders; ++f) {
        testing::EwsFolder* folder =
            f == 0 ? s.distinguished("inbox") : s.folder(fmt::format("AAMk-folder-{}", f));
        for (std::uint64_t n = 0; n < seed.messages; ++n)
            folder->items.push_back(testing::EwsItem{
                .id = fmt::format("AAMkEws-{}-{:05}", f, n),
                .mime = message_text("ews", email, f, n),
                .received = fmt::format("2024-01-{:02}T10:{:02}:00Z", 1 + n % 28, n % 60),
                .read = n % 3 == 0,
                .flagged = n % 4 == 1,
                .subject = fmt::format("ews folder {} message {}", f, n),
                .from = {{"Bob Sender", "bob@fabrikam.example"}},
                .to = {{"", email}},
                .message_id = fmt::format("<ews-{}-{}@fabrikam.example>", f, n),
            });
    }
    // Calendar items, contacts and tasks in the standard folders, with the properties a GetItem of
    // the EWS references shows for each, in the schema's order.
    for (std::uint64_t n = 0; n < seed.events; ++n)
        s.distinguished("calendar")
            ->items.push_back(ews_item(
                fmt::format("AAMkEwsCal-{:05}", n), "CalendarItem",
                fmt::format(
                    "<t:MimeContent CharacterSet=\"UTF-8\">{}</t:MimeContent>"
                    "<t:Subject>Exchange event {}</t:Subject><t:Body BodyType=\"Text\">Notes for event {}"
                    "</t:Body><t:UID>{}</t:UID><t:Start>2024-03-{:02}T{:02}:00:00Z</t:Start>"
                    "<t:End>2024-03-{:02}T{:02}:00:00Z</t:End><t:IsAllDayEvent>false</t:IsAllDayEvent>"
                    "<t:LegacyFreeBusyStatus>Busy</t:LegacyFreeBusyStatus><t:Location>Room 4</t:Location>"
                    "<t:CalendarItemType>Single</t:CalendarItemType>",
                    quorvane::text::base64_encode(ews_event_mime(email, n),
                                                  quorvane::text::Base64Alphabet::standard,
                                                  quorvane::text::Base64Padding::with),
                    n, n, ews_event_uid(n), 1 + n % 28, 8 + n % 8, 1 + n % 28, 9 + n % 8)));
    for (std::uint64_t n = 0; n < seed.contacts; ++n)
        s.distinguished("contacts")
            ->items.push_back(ews_item(
                fmt::format("AAMkEwsContact-{:05}", n), "Contact",
                fmt::format(
                    "<t:Subject>Contact Number {0}</t:Subject><t:FileAs>Number {0}, Contact</t:FileAs>"
                    "<t:DisplayName>Contact Number {0}</t:DisplayName><t:GivenName>Contact</t:GivenName>"
                    "<t:CompanyName>Fabrikam</t:CompanyName><t:EmailAddresses><t:Entry "
                    "Key=\"EmailAddress1\">contact{0}@example.org</t:Entry></t:EmailAddresses>"
                    "<t:PhoneNumbers><t:Entry Key=\"MobilePhone\">+31 20 555 {0:04}</t:Entry>"
                    "</t:PhoneNumbers><t:Surname>Number {0}</t:Surname>",
                    n)));
    for (std::uint64_t n = 0; n < seed.tasks; ++n) {
        const bool completed = n % 4 == 3;
        s.distinguished("tasks")->items.push_back(ews_item(
            fmt::format("AAMkEwsTask-{:05}", n), "Task",
            fmt::format(
                "<t:Subject>Task {0}</t:Subject><t:Body BodyType=\"Text\">Notes for task {0}</t:Body>"
                "<t:Importance>Normal</t:Importance>{2}<t:DueDate>2024-04-{1:02}T00:00:00Z</t:DueDate>"
                "<t:IsComplete>{3}</t:IsComplete><t:PercentComplete>{4}</t:PercentComplete>"
                "<t:Status>{5}</t:Status>",
                n, 1 + n % 28,
                completed
                    ? fmt::format("<t:CompleteDate>2024-04-{:02}T12:00:00Z</t:CompleteDate>", 1 + n % 28)
                    : std::string(),
                completed ? "true" : "false", completed ? 100 : 0, completed ? "Completed" : "NotStarted")));
    }
}

// ---- the dump -------------------------------------------------------------------------------------

Value writes_of(const std::vector<ReceivedRequest>& requests) {
    Value::Array out;
    for (const auto& request : requests)
        if (request.method != "GET") out.push_back(Value(request.method + " " + request.target));
    return Value(std::move(out));
}

Value graph_dump(testing::FakeGraphServer& graph) {
    Value::Array messages;
    Value::Array events;
    graph.script([&](testing::GraphScript& s) {
        for (const auto& m : s.messages)
            messages.push_back(Value(Value::Object{{"id", Value(m.id)},
                                                   {"folder", Value(m.folder_id)},
                                                   {"sha256", Value(digest(m.mime))},
                                                   {"read", m.properties.at("isRead")}}));
        for (const auto& [id, event] : s.events)
            events.push_back(Value(Value::Object{{"id", Value(id)}, {"iCalUId", event.object["iCalUId"]}}));
    });
    const auto requests = graph.requests();
    // Every request sent its token; the service's POSTs of a migration would be writes, and a
    // migration only reads. (Graph's delta and list requests are GETs.)
    return Value(Value::Object{{"requests", tools::requests_per_path(requests)},
                               {"writes", writes_of(requests)},
                               {"messages", Value(std::move(messages))},
                               {"events", Value(std::move(events))}});
}

Value google_dump(testing::FakeGoogleServer& google) {
    Value::Array messages;
    Value::Array events;
    Value::Array contacts;
    Value::Array tasks;
    Value::Object label_names;
    google.script([&](testing::GmailScript& s) {
        for (const auto& label : s.labels)
            label_names.emplace(text_of(label["id"]), label["name"]);
        for (const auto& m : s.messages) {
            Value::Array labels;
            for (const auto& label : m.label_ids)
                labels.push_back(Value(label));
            messages.push_back(Value(Value::Object{{"id", Value(m.id)},
                                                   {"labels", Value(std::move(labels))},
                                                   {"sha256", Value(digest(m.raw))}}));
        }
        for (const auto& [calendar_id, calendar] : s.calendar.calendars)
            for (const auto& event : calendar.events)
                events.push_back(Value(Value::Object{{"id", event.resource["id"]},
                                                     {"iCalUID", event.resource["iCalUID"]},
                                                     {"calendar", Value(calendar_id)}}));
        for (const auto& person : s.people.people)
            contacts.push_back(Value(Value::Object{{"resourceName", person["resourceName"]}}));
        for (const auto& list : s.tasks.lists)
            for (const auto& task : list.tasks)
                tasks.push_back(Value(Value::Object{{"id", task["id"]}, {"title", task["title"]}}));
    });
    const auto requests = google.requests();
    return Value(Value::Object{{"requests", tools::requests_per_path(requests)},
                               {"writes", writes_of(requests)},
                               {"labels", Value(std::move(label_names))},
                               {"messages", Value(std::move(messages))},
                               {"events", Value(std::move(events))},
                               {"contacts", Value(std::move(contacts))},
                               {"tasks", Value(std::move(tasks))}});
}

// The text of an item's property `name`; empty when it has none.
std::string ews_property(const testing::EwsItem& item, std::string_view name) {
    for (const auto& element : item.elements)
        if (element.name.local == name) return element.text;
    return {};
}

Value ews_dump(testing::FakeEwsServer& ews) {
    Value::Array messages;
    Value::Array events;
    Value::Array contacts;
    Value::Array tasks;
    Value::Object operations;
    ews.script([&](testing::EwsScript& s) {
        for (const auto& folder : s.folders)
            for (const auto& item : folder.items) {
                if (item.kind == "Message")
                    messages.push_back(Value(Value::Object{{"id", Value(item.id)},
                                                           {"folder", Value(folder.id)},
                                                           {"sha256", Value(digest(item.mime))}}));
                else if (item.kind == "CalendarItem" && item.master.empty())
                    events.push_back(Value(Value::Object{{"id", Value(item.id)},
                                                         {"iCalUID", Value(ews_property(item, "UID"))}}));
                else if (item.kind == "Contact")
                    contacts.push_back(Value(Value::Object{
                        {"id", Value(item.id)}, {"name", Value(ews_property(item, "DisplayName"))}}));
                else if (item.kind == "Task")
                    tasks.push_back(Value(Value::Object{{"id", Value(item.id)},
                                                        {"title", Value(ews_property(item, "Subject"))}}));
            }
        for (const auto& [operation, count] : s.operations)
            operations.emplace(operation, Value(static_cast<std::uint64_t>(count)));
    });
    // EWS reads and writes both POST; the operations tell them apart.
    return Value(Value::Object{{"requests", tools::requests_per_path(ews.requests())},
                               {"operations", Value(std::move(operations))},
                               {"messages", Value(std::move(messages))},
                               {"events", Value(std::move(events))},
                               {"contacts", Value(std::move(contacts))},
                               {"tasks", Value(std::move(tasks))}});
}

// The origin a client reaches a service under: its first published name where it listens on 443.
std::string origin_for(const FakeListen& listen, const std::string& fallback) {
    if (listen.port == 443 && !listen.names.empty()) return "https://" + listen.names.front();
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    // A parent that stopped reading must not end the server with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::string ca_out;
    std::map<std::string, FakeListen> listen{{"oauth", {}}, {"graph", {}}, {"google", {}}, {"ews", {}}};
    bool published = false;
    std::uint64_t port = 0;
    Seed seed;
    testing::OAuthScript oauth_settings;
    testing::EwsScript ews_script = testing::EwsScript::standard();
    std::vector<std::string> tokens;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // "SERVICE=VALUE" for a known service.
    const auto service_value = [&](const std::string& text, std::string& service, std::string& value) {
        const auto equals = text.find('=');
        if (equals == std::string::npos) return false;
        service = text.substr(0, equals);
        value = text.substr(equals + 1);
        return listen.contains(service) && !value.empty();
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const tools::OptionRead read = tools::read_oauth_option(args, i, oauth_settings);
        if (read == tools::OptionRead::bad) return usage();
        if (read == tools::OptionRead::taken) continue;
        if (args[i] == "--published") {
            published = true;
            continue;
        }
        if (args[i] == "--ntlm") {
            ews_script.sign_in = testing::EwsSignIn::ntlm;
            continue;
        }
        if (i + 1 >= args.size()) return usage();
        const std::string_view option = args[i];
        const std::string value(args[++i]);
        std::string service;
        std::string part;
        const std::map<std::string_view, std::uint64_t*> counts{
            {"--folders", &seed.folders},   {"--messages", &seed.messages}, {"--events", &seed.events},
            {"--contacts", &seed.contacts}, {"--tasks", &seed.tasks},       {"--port", &port}};
        if (const auto count = counts.find(option); count != counts.end()) {
            if (!tools::parse_count(value, *count->second)) return usage();
        } else if (option == "--ca-out")
            ca_out = value;
        else if (option == "--address" && service_value(value, service, part))
            listen[service].address = part;
        else if (option == "--name" && service_value(value, service, part))
            listen[service].names.push_back(part);
        else if (option == "--token")
            tokens.push_back(value);
        else if (option == "--ews-user")
            ews_script.user = value;
        else if (option == "--ews-password")
            ews_script.password = value;
        else
            return usage();
    }
    if (ca_out.empty() || port > 65535) return usage();
    for (auto& [service, where] : listen)
        where.port = static_cast<std::uint16_t>(port);
    if (published)
        for (const auto& entry : published_services) {
            FakeListen& where = listen[std::string(entry.service)];
            where.port = 443;
            where.address = entry.address;
            where.names.insert(where.names.begin(), entry.names.begin(), entry.names.end());
        }
    const std::string email =
        oauth_settings.user.mailbox.empty() ? oauth_settings.user.email : oauth_settings.user.mailbox;

    std::ofstream(ca_out, std::ios::binary | std::ios::trunc)
        << testing::TestCa::instance().certificate_pem();
    Cloud cloud;
    cloud.tokens->insert(tokens.begin(), tokens.end());
    cloud.oauth = testing::FakeOAuthServer::start(listen["oauth"]);
    cloud.oauth->script([&](testing::OAuthScript& s) {
        oauth_settings.origin = origin_for(listen["oauth"], s.origin);
        s = oauth_settings;
    });
    cloud.graph = testing::FakeGraphServer::start(listen["graph"]);
    cloud.graph->script([&](testing::GraphScript& s) {
        s.origin = origin_for(listen["graph"], s.origin);
        seed_graph(s, seed, email);
    });
    cloud.google = testing::FakeGoogleServer::start(listen["google"]);
    cloud.google->script([&](testing::GmailScript& s) {
        s.origin = origin_for(listen["google"], s.origin);
        seed_google(s, seed, email);
    });
    seed_ews(ews_script, seed, email);
    cloud.ews = testing::FakeEwsServer::start(std::move(ews_script), listen["ews"]);
    share_tokens(cloud);

    std::string graph_origin;
    cloud.graph->script([&](testing::GraphScript& s) { graph_origin = s.origin; });
    std::string google_origin;
    cloud.google->script([&](testing::GmailScript& s) { google_origin = s.origin; });
    std::cout << "origin oauth " << origin_for(listen["oauth"], cloud.oauth->origin()) << "\n"
              << "origin graph " << graph_origin << testing::GraphScript::base_path << "/\n"
              << "origin google " << google_origin << "\n"
              << "origin ews "
              << origin_for(listen["ews"], cloud.ews->url().substr(0, cloud.ews->url().find("/EWS/")))
              << testing::EwsScript::path << "\n"
              << "ready" << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("token ") && line.size() > 6) {
            std::lock_guard lock(*cloud.tokens_mutex);
            cloud.tokens->insert(line.substr(6));
            std::cout << "token" << std::endl;
        } else if (line == "dump") {
            const Value dumped(Value::Object{{"oauth", tools::oauth_dump(*cloud.oauth)},
                                             {"graph", graph_dump(*cloud.graph)},
                                             {"google", google_dump(*cloud.google)},
                                             {"ews", ews_dump(*cloud.ews)}});
            std::cout << "dump " << quorvane::json::to_text(dumped) << std::endl;
        } else {
            std::cout << tools::oauth_command(*cloud.oauth, line).value_or("error " + line) << std::endl;
        }
    }
    // The servers' threads call into `cloud` until they stop.
    cloud.ews.reset();
    cloud.google.reset();
    cloud.graph.reset();
    cloud.oauth.reset();
    return 0;
}
