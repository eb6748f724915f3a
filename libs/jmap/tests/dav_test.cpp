/*
 * Tests how contacts and task lists held on a DAV server are discovered, read, synchronised and
 * written by the JMAP provider. A scripted fake server holds the collections, and its request log
 * lets tests assert what was sent as well as what came back. Parser and discovery tests take a
 * connection and call the DAV functions directly, while provider tests call connect() first and
 * then go through the import, export, sync, upsert and delete calls. The tests at file level that
 * use no fixture check pure functions: the Accept value for a card, the content comparison behind
 * a 412, and the stored checkpoint form.
 */
#include "quorvane/jmap/dav.hpp"
#include "quorvane/jmap/provider.hpp"

#include "jmap_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quorvane::jmap::dav_test {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using testing::FakeDavCollection;
using testing::JmapDavStore;
using testing::JmapScript;

// The provider under test is created for this account and ref() stamps it on each reference. A
// test that needs a reference from a foreign account uses another row id, such as 8.
const contracts::LocalId account = *contracts::LocalId::from_row_id(7);

// Binds the prefix d to the DAV namespace on the root element, so the fragments passed in can use
// d: names without declaring them.
std::string ms(std::string inner) {
    return R"(<d:multistatus xmlns:d="DAV:">)" + inner + "</d:multistatus>";
}

// The root counts as the first level, which is why the loop starts at 1: nested(32) yields the
// root plus 31 nested x elements, 32 levels in all.
std::string nested(int depth) {
    std::string open;
    std::string close;
    for (int i = 1; i < depth; ++i) {
        open += "<x>";
        close = "</x>" + close;
    }
    return R"(<d:multistatus xmlns:d="DAV:">)" + open + close + "</d:multistatus>";
}

std::string card(std::string_view uid, std::string_view name) {
    return fmt::format("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:{}\r\nFN:{}\r\nEND:VCARD\r\n", uid, name);
}

// One test inserts a line at a fixed offset into this text, so the first two lines must keep their
// lengths: 17 characters for BEGIN:VCALENDAR and 13 for VERSION:2.0, both counted with their CRLF.
std::string todo(std::string_view uid, std::string_view summary) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//"
        "EN\r\nBEGIN:VTODO\r\nUID:{}\r\nDTSTAMP:20240101T000000Z\r\n"
        "SUMMARY:{}\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
        uid, summary);
}

class DavFakeServer : public JmapFakeServerTest {
  protected:
    static constexpr const char* book = "/dav/home/contacts/";
    static constexpr const char* list = "/dav/home/tasks/";

    // Runs after provider_ has been created by its member initialiser. That order does no harm,
    // because the tests that use the provider call connect() only in their own bodies, when the
    // script is already in place.
    DavFakeServer() {
        server_->script([](JmapScript& s) {
            s.extra_capabilities["urn:ietf:params:jmap:contacts"] = json::Value(json::Value::Object{});
            s.dav_store.enabled = true;
            // One collection for each kind that matters: an address book, a calendar that accepts
            // VTODO, and a calendar with VEVENT only, which must not turn up as a task list.
            s.dav_store.collections[book] = FakeDavCollection{.displayname = "Contacts", .addressbook = true};
            s.dav_store.collections[list] =
                FakeDavCollection{.displayname = "Tasks", .components = {"VEVENT", "VTODO"}};
            s.dav_store.collections["/dav/home/events/"] =
                FakeDavCollection{.displayname = "Events", .components = {"VEVENT"}};
        });
    }

    // Collections are scripted by path, but remote ids are absolute URLs, so expected ids have to
    // be built with the server's origin in front.
    std::string url(std::string_view path) const { return server_->origin() + std::string(path); }
    // Without a revision this names a collection or a resource whose ETag is unknown. Updates and
    // deletes need the revision, which they normally take from the reference an earlier write
    // returned.
    RemoteRef ref(std::string_view path, std::optional<std::string> rev = std::nullopt) const {
        return RemoteRef{account, url(path), std::move(rev)};
    }
    // Returns void because ASSERT_TRUE can only be used in a void function. A failure here leaves
    // this helper, not the test that called it.
    void connect() {
        auto info = run(provider_->connect(settings(), password()));
        ASSERT_TRUE(info) << info.error().message();
    }
    // Counts over the whole log, including the requests connect() made. Tests therefore take the
    // number before a step and compare it afterwards instead of expecting an absolute value.
    std::size_t count(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& r : server_->requests())
            if (r.method == method) ++n;
        return n;
    }

    // Not const, since the time-out test replaces it with a provider built from other options
    // before connecting.
    std::shared_ptr<JmapProvider> provider_ = JmapProvider::create(account, runtime_.executor(), options());
};

TEST_F(DavFakeServer, MultistatusReaderTable) {
    auto c = connection();
    const std::string o = server_->origin();
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> error;  // Invalid text; nullopt: read
    };
    // The limit cases sit on both sides of the boundary: 32 levels are read and 33 are refused.
    // The plain_http case cuts the five letters of "https" off the origin and puts "http" in
    // front, so only the scheme differs from an accepted URL. An encoded slash or backslash is
    // refused in either letter case, while %252f passes, because decoding it once gives the text
    // %2f and not a slash.
    const Case cases[] = {
        {"prefixed", ms("<d:response><d:href>/a/</d:href></d:response>"), std::nullopt},
        {"default_namespace",
         R"(<multistatus xmlns="DAV:"><response><href>/a/</href></response></multistatus>)", std::nullopt},
        {"no_namespace", "<multistatus/>", "Expected DAV multistatus"},
        {"undeclared_prefix",
         ms("<d:response><d:href>/a/</d:href><d:propstat><d:prop><x:y/></d:prop></d:propstat></d:response>"),
         "Unknown DAV namespace"},
        {"doctype", "<!DOCTYPE d:multistatus>" + ms(""), "DAV DTDs are not permitted"},
        {"foreign_entity", ms("&nbsp;"), "Invalid DAV entity"},
        {"depth_32", nested(32), std::nullopt},
        {"depth_33", nested(33), "DAV XML exceeds limits"},
        {"text_only", "just text", "Invalid DAV document"},
        {"empty", "", "Invalid DAV document"},
        {"cut_off", R"(<d:multistatus xmlns:d="DAV:"><d:response>)", "Incomplete DAV XML"},
        {"missing_href", ms("<d:response/>"), "Missing DAV href"},
        {"other_origin", ms("<d:response><d:href>https://example.org/a/</d:href></d:response>"),
         "Untrusted DAV URL"},
        {"plain_http",
         ms("<d:response><d:href>" + std::string("http") + o.substr(5) + "/a/</d:href></d:response>"),
         "Untrusted DAV URL"},
        {"query", ms("<d:response><d:href>/a/?x=1</d:href></d:response>"), "Untrusted DAV URL"},
        {"encoded_slash_upper", ms("<d:response><d:href>/a%2Fb/</d:href></d:response>"), "Untrusted DAV URL"},
        {"encoded_backslash", ms("<d:response><d:href>/a%5cb/</d:href></d:response>"), "Untrusted DAV URL"},
        {"encoded_percent_then_2f", ms("<d:response><d:href>/a%252f/</d:href></d:response>"), std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto read = c->dav_responses(test.body);
        // Compares the whole error and not just the failure, so a document refused for a different
        // reason than the one in the table fails the test.
        if (test.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), ProviderError::invalid(*test.error));
        } else {
            EXPECT_TRUE(read) << read.error().message();
        }
    }
    // These elements are siblings, only two levels deep, so the refusal cannot come from the depth
    // limit tested above. It shows that a flat document is bounded too, with the same message.
    std::string many = R"(<d:multistatus xmlns:d="DAV:">)";
    for (int i = 0; i < 100000; ++i)
        many += "<x/>";
    EXPECT_EQ(c->dav_responses(many + "</d:multistatus>").error(),
              ProviderError::invalid("DAV XML exceeds limits"));
}

TEST_F(DavFakeServer, TokenDeltaReaderFallsBackOnAnythingItCannotTrust) {
    auto c = connection();
    const std::string o = server_->origin();
    const std::string book = o + "/dav/book/";
    // Builds an entry for a resource that still exists: its status sits inside the propstat, next
    // to the ETag it applies to. The status can be overridden to make an ETag that was reported as
    // not found.
    const auto changed = [](std::string href, std::string etag, std::string status = "HTTP/1.1 200 OK") {
        return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag +
               "</d:getetag></d:prop><d:status>" + status + "</d:status></d:propstat></d:response>";
    };
    // A removed resource carries its 404 directly in the response element, without a propstat.
    // That position is what tells a removal from a property that could not be found.
    const auto gone = [](std::string href) {
        return "<d:response><d:href>" + href +
               "</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
    };
    const std::string token = "<d:sync-token>http://example.org/ns/sync/7</d:sync-token>";
    // The hrefs in the bodies are bare paths, yet the expected delta holds absolute URLs, so the
    // reader has to resolve them against the origin.
    const dav::TokenDelta both{.changed = {{book + "a.vcf", "\"e1\""}},
                               .removed = {book + "b.vcf"},
                               .token = "http://example.org/ns/sync/7"};
    // The rows separate an empty delta from no delta. With nothing but a token the reader returns
    // a value holding that token, meaning nothing changed. A 507 on the collection, a missing
    // token, a token that contains an ampersand once unescaped, a weak or unsuccessful ETag, a
    // member outside the collection, or one both changed and removed gives nullopt instead. An
    // entry for the collection itself is skipped and spoils nothing.
    const struct {
        const char* name;
        std::string body;
        std::optional<dav::TokenDelta> want;  // nullopt: the whole collection is to be listed
    } cases[] = {
        {"changed_and_removed", ms(changed("/dav/book/a.vcf", "\"e1\"") + gone("/dav/book/b.vcf") + token),
         both},
        {"collection_itself_passed_over",
         ms(changed("/dav/book/", "\"c\"") + changed("/dav/book/a.vcf", "\"e1\"") + gone("/dav/book/b.vcf") +
            token),
         both},
        {"nothing_changed", ms(token), dav::TokenDelta{.token = "http://example.org/ns/sync/7"}},
        {"truncated",
         ms(gone("/dav/book/b.vcf") +
            "<d:response><d:href>/dav/book/</d:href><d:status>HTTP/1.1 507 Insufficient "
            "Storage</d:status></d:response>" +
            token),
         std::nullopt},
        {"no_token", ms(changed("/dav/book/a.vcf", "\"e1\"")), std::nullopt},
        {"token_needing_escapes", ms("<d:sync-token>a&amp;b</d:sync-token>"), std::nullopt},
        {"weak_etag", ms(changed("/dav/book/a.vcf", "W/\"e1\"") + token), std::nullopt},
        {"etag_not_found", ms(changed("/dav/book/a.vcf", "\"e1\"", "HTTP/1.1 404 Not Found") + token),
         std::nullopt},
        {"outside_collection", ms(changed("/dav/other/a.vcf", "\"e1\"") + token), std::nullopt},
        {"listed_twice", ms(changed("/dav/book/a.vcf", "\"e1\"") + gone("/dav/book/a.vcf") + token),
         std::nullopt},
        {"not_multistatus", "<d:error xmlns:d=\"DAV:\"><d:valid-sync-token/></d:error>", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto read = dav::read_token_delta(*c, book, test.body);
        // Falling back is not an error: the read succeeds in each row, and the optional inside it
        // says whether the delta can be used.
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, test.want);
    }
    // An href of another origin is refused like in any other answer, not just passed over.
    auto foreign =
        dav::read_token_delta(*c, book, ms(changed("https://example.org/dav/book/a.vcf", "\"e1\"") + token));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), ProviderError::invalid("Untrusted DAV URL"));
}

TEST_F(DavFakeServer, ResponseWalkKeepsOnlySuccessfulProperties) {
    auto c = connection();
    // Four propstats test the filter. The first is kept although its status line has repeated
    // spaces, the second is dropped for its 404, the third is dropped because a bare 200 is not a
    // full status line, and the fourth is kept. The spaces around the href must be trimmed as
    // well.
    auto read = c->dav_responses(
        ms("<d:response><d:href> /a/ </d:href>"
           "<d:propstat><d:prop><d:displayname>A</d:displayname></d:prop><d:status>HTTP/1.1   200   "
           "OK</d:status></d:propstat>"
           "<d:propstat><d:prop><d:getetag/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
           "<d:propstat><d:prop><d:resourcetype/></d:prop><d:status>200</d:status></d:propstat>"
           "<d:propstat><d:prop><d:getetag>\"1\"</d:getetag></d:prop><d:status>HTTP/1.1 200 "
           "OK</d:status></d:propstat>"
           "</d:response>"));
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].first, server_->origin() + "/a/");
    // Properties from separate successful propstats are merged into one element in document order.
    // The getetag found here is the one with a value, since the empty one came with the 404.
    ASSERT_EQ((*read)[0].second.children.size(), 2u);
    EXPECT_EQ((*read)[0].second.children[0].name.local, "displayname");
    EXPECT_EQ((*read)[0].second.children[1].name.local, "getetag");
}

TEST_F(DavFakeServer, RevisionAcceptsStrongTagsOnly) {
    // The quotes are part of the revision and are returned with it. An empty tag between quotes is
    // still a valid strong tag.
    EXPECT_EQ(dav::revision("\"\""), "\"\"");
    EXPECT_EQ(dav::revision("\"abc-123\""), "\"abc-123\"");
    // A missing tag, a weak one, one without quotes and one with a space inside all end as a
    // conflict, the same error a failed precondition gives.
    for (std::optional<std::string> bad :
         {std::optional<std::string>{}, std::optional<std::string>{"W/\"a\""},
          std::optional<std::string>{"abc"}, std::optional<std::string>{"\"a b\""}}) {
        EXPECT_EQ(dav::revision(bad).error(), ProviderError::conflict());
    }
}

TEST_F(DavFakeServer, ConnectFindsAddressBooksAndTaskListsThroughWellKnownRedirect) {
    connect();
    auto caps = run(provider_->capabilities());
    EXPECT_TRUE(caps.contacts);
    EXPECT_TRUE(caps.tasks);
    auto books = run(provider_->list_addressbooks());
    ASSERT_TRUE(books) << books.error().message();
    ASSERT_EQ(books->size(), 1u);
    EXPECT_EQ((*books)[0].remote.remote_id, url(book));
    EXPECT_EQ((*books)[0].name, "Contacts");
    EXPECT_TRUE((*books)[0].can_write);
    auto lists = run(provider_->list_task_lists());
    ASSERT_TRUE(lists) << lists.error().message();
    ASSERT_EQ(lists->size(), 1u);  // the VEVENT-only calendar is not a task list
    EXPECT_EQ((*lists)[0].remote.remote_id, url(list));
}

TEST_F(DavFakeServer, NoDavAtAllLeavesConnectWithoutContacts) {
    // Switches off only the DAV store and leaves the contacts capability from the constructor in
    // place, so that capability alone must not make the provider report contacts.
    server_->script([](JmapScript& s) { s.dav_store.enabled = false; });
    connect();
    auto caps = run(provider_->capabilities());
    EXPECT_FALSE(caps.contacts);
    EXPECT_FALSE(caps.tasks);
    // Asking for address books without DAV gives an error, not an empty list, so a caller can tell
    // "no service" from "no books".
    EXPECT_EQ(run(provider_->list_addressbooks()).error(), ProviderError::not_found());
}

TEST_F(DavFakeServer, FourthRedirectFailsAndWellKnownFallsBackToDav) {
    auto c = connection();
    // Queues a chain in which each path redirects to the next: the well-known path to /r1, then
    // /r2, /r3 and /r4. The reply from /r3 is thus the fourth redirect, one more than propfind
    // follows, and /r4 needs no reply of its own.
    for (const char* path : {"/.well-known/carddav", "/r1", "/r2", "/r3"}) {
        std::string next =
            std::string(path) == "/r3"
                ? "/r4"
                : (std::string(path) == "/r2" ? "/r3" : (std::string(path) == "/r1" ? "/r2" : "/r1"));
        server_->http().queue_fault(
            path,
            testing::FakeFault{.reply = testing::FakeReply{.status = 307, .headers = {{"Location", next}}}});
    }
    auto answer = run(dav::propfind(c, "/.well-known/carddav", "0"));
    EXPECT_EQ(answer.error(), ProviderError::invalid("Too many DAV discovery redirects"));

    // Three redirects are followed: the third lands on the principal.
    server_->http().queue_fault(
        "/r1",
        testing::FakeFault{.reply = testing::FakeReply{.status = 302, .headers = {{"Location", "/r2"}}}});
    server_->http().queue_fault(
        "/r2", testing::FakeFault{
                   .reply = testing::FakeReply{.status = 308, .headers = {{"Location", "/dav/principal/"}}}});
    auto followed = run(dav::propfind(c, "/.well-known/carddav", "0"));
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->size(), 1u);

    // A redirect off the origin is refused, which makes discovery fall back to "/dav/".
    server_->http().queue_fault(
        "/.well-known/carddav",
        testing::FakeFault{
            .reply = testing::FakeReply{.status = 301, .headers = {{"Location", "https://example.org/p/"}}}});
    auto found = run(dav::collections(c));
    ASSERT_TRUE(found) << found.error().message();
    // The fixture has three collections, but the calendar with VEVENT only is left out, so two
    // remain.
    EXPECT_EQ(found->size(), 2u);
    EXPECT_EQ(server_->requests_to("/dav/").size(), 1u);
}

TEST_F(DavFakeServer, ImportsContactOnceAndPassesOverCardsItCannotRead) {
    connect();
    server_->script([](JmapScript& s) {
        s.dav_store.store(book, "other.vcf",
                          "BEGIN:VCARD\r\nVERSION:4.0\r\nEND:VCARD\r\n");  // no FN: refused
        s.dav_store.store(book, "known.vcf", card("known", "Known"));
    });
    auto first = run(provider_->import_vcard(ref(book), card("u1", "Ann"), "u1"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->already_present());
    // The resource name is the SHA-256 of the UID in hex, so it can be predicted from the UID
    // alone. Other tests rely on this to queue a reply for a write that has not happened yet.
    EXPECT_EQ(first->target.remote_id, url(book) + contracts::Fingerprint::sha256("u1").hex() + ".vcf");

    const std::size_t gets = count("GET");
    auto again = run(provider_->import_vcard(ref(book), card("u1", "Ann"), "u1"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->already_present());
    EXPECT_EQ(again->target, first->target);
    EXPECT_EQ(count("GET"), gets);  // nothing changed: the listing reads no resource again

    // This card sits under known.vcf and not under a name derived from its UID, so it can only be
    // found by the UID inside the card.
    auto known = run(provider_->import_vcard(ref(book), card("known", "Known"), "known"));
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->already_present());
    // UIDs are compared with case: KNOWN is a different contact from known and is written as a new
    // resource.
    auto other_case = run(provider_->import_vcard(ref(book), card("KNOWN", "Known"), "KNOWN"));
    ASSERT_TRUE(other_case);
    EXPECT_FALSE(other_case->already_present());

    // The exported text verifies; the synchronisation still refuses the unreadable card.
    EXPECT_EQ(run(provider_->export_vcard(first->target)).value(), card("u1", "Ann"));
    EXPECT_FALSE(run(provider_->sync_addressbook(ref(book), std::nullopt)));

    // The UID passed beside the card must be the one in its text. Here the text says u2 and the
    // argument u3.
    EXPECT_EQ(run(provider_->import_vcard(ref(book), card("u2", "Bo"), "u3")).error(),
              ProviderError::invalid("Contact UID mismatch"));
}

TEST_F(DavFakeServer, ImportSeesAResourceChangedBetweenListings) {
    connect();
    auto first = run(provider_->import_vtodo(ref(list), todo("t1", "One")));
    ASSERT_TRUE(first) << first.error().message();
    // Another client rewrites the task under another name with the UID we are about to import.
    server_->script([](JmapScript& s) {
        auto& r = s.dav_store.collections[list].resources;
        // Only t1 has been written so far, so erasing the first resource empties the list before
        // moved.ics is stored.
        r.erase(r.begin());
        s.dav_store.store(list, "moved.ics", todo("t2", "Two"));
    });
    auto second = run(provider_->import_vtodo(ref(list), todo("t2", "Two")));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second->already_present());
    // The result names the place where the task was found, not the name its UID would give, so
    // later calls reach the existing copy.
    EXPECT_EQ(second->target.remote_id, url(list) + "moved.ics");
    // The task that left the list is no longer found: importing it writes it again.
    auto third = run(provider_->import_vtodo(ref(list), todo("t1", "One")));
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_FALSE(third->already_present());
}

TEST_F(DavFakeServer, SyncAgainstCheckpoint) {
    connect();
    server_->script([](JmapScript& s) {
        for (const char* uid : {"a", "b", "c"})
            s.dav_store.store(book, std::string(uid) + ".vcf", card(uid, uid));
    });
    // Without a checkpoint each card in the book counts as created and none as updated.
    auto full = run(provider_->sync_addressbook(ref(book), std::nullopt));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->created.size(), 3u);
    EXPECT_TRUE(full->updated.empty());
    const std::size_t gets = count("GET");
    auto same = run(provider_->sync_addressbook(ref(book), full->checkpoint));
    ASSERT_TRUE(same);
    // Against its own checkpoint an unchanged book yields no differences and an equal checkpoint.
    // The GET count below shows that unchanged cards are not downloaded again.
    EXPECT_TRUE(same->created.empty() && same->updated.empty() && same->removed.empty());
    EXPECT_EQ(same->checkpoint, full->checkpoint);
    EXPECT_EQ(count("GET"), gets);

    server_->script([](JmapScript& s) {
        s.dav_store.store(book, "a.vcf", card("a", "A changed"));
        s.dav_store.collections[book].resources.erase("b.vcf");
    });
    // Compares with the first checkpoint again: a.vcf was stored anew with other text and is
    // reported as updated, and b.vcf is missing and is reported as removed. A removal is given as
    // a URL, since there is no card left to read a UID from.
    auto changed = run(provider_->sync_addressbook(ref(book), full->checkpoint));
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->updated.size(), 1u);
    EXPECT_EQ(changed->updated[0].uid, "a");
    EXPECT_EQ(changed->removed, std::vector<std::string>{url(book) + "b.vcf"});
    // A checkpoint belongs to the collection it was made for. Using the address book's checkpoint
    // on the task list has to fail, or each entry it holds would look removed.
    EXPECT_EQ(run(provider_->sync_addressbook(ref(list), full->checkpoint)).error(),
              ProviderError::conflict());
}

TEST_F(DavFakeServer, ACollectionOverTheBoundFailsBeforeAnyResourceIsRead) {
    connect();
    server_->script([](JmapScript& s) {
        // The bound is inclusive, so i runs up to and including max_resources and stores exactly
        // one card too many.
        for (std::size_t i = 0; i <= dav::max_resources; ++i)
            s.dav_store.store(book, fmt::format("{}.vcf", i), card(std::to_string(i), "x"));
    });
    const std::size_t gets = count("GET");
    auto listed = run(provider_->sync_addressbook(ref(book), std::nullopt));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "Invalid data or provider response: Duplicate or excessive DAV resources");
    EXPECT_EQ(count("GET"), gets);
}

TEST_F(DavFakeServer, WritesAreConditional) {
    connect();
    auto written = run(provider_->upsert_task(ref(list), todo("abc", "A"), std::nullopt));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->remote_id, url(list) + contracts::Fingerprint::sha256("abc").hex() + ".ics");
    auto puts = server_->requests();
    // A successful write is followed by a read of the stored resource, so the PUT is the last
    // request but one. If-None-Match with an asterisk lets the server create the resource but
    // never overwrite one.
    EXPECT_EQ(puts[puts.size() - 2].header("if-none-match"), "*");
    // The same text again: the server's 412 ends in success with the stored ETag.
    auto repeated = run(provider_->upsert_task(ref(list), todo("abc", "A"), std::nullopt));
    ASSERT_TRUE(repeated) << repeated.error().message();
    EXPECT_EQ(*repeated, *written);
    // Other text under the same name conflicts; an update with a stale ETag too.
    EXPECT_EQ(run(provider_->upsert_task(ref(list), todo("abc", "B"), std::nullopt)).error(),
              ProviderError::conflict());
    // The reference from the first write carries its ETag, which makes this update valid. From
    // here on that ETag is stale, and the next update and the delete that reuse it must both
    // conflict.
    auto updated = run(provider_->upsert_task(ref(list), todo("abc", "C"), *written));
    ASSERT_TRUE(updated);
    EXPECT_EQ(run(provider_->upsert_task(ref(list), todo("abc", "D"), *written)).error(),
              ProviderError::conflict());
    EXPECT_EQ(run(provider_->delete_task(*written)).error(), ProviderError::conflict());
    EXPECT_TRUE(run(provider_->delete_task(*updated)));
    EXPECT_TRUE(run(provider_->delete_task(*updated)));  // already gone
    // Into a collection of the other kind, or without an ETag.
    EXPECT_EQ(run(provider_->upsert_contact(ref(list), card("x", "X"), std::nullopt)).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));
    EXPECT_EQ(run(provider_->delete_task(ref(std::string(list) + "x.ics"))).error(),
              ProviderError::conflict());
    const std::size_t before = server_->requests().size();
    // One byte over the limit of 4194304. The text is not a calendar either, so the size error
    // shows that length is judged first, and the unchanged request count shows that nothing was
    // sent.
    EXPECT_EQ(run(provider_->upsert_task(ref(list), std::string(4194305, 'x'), std::nullopt)).error(),
              ProviderError::too_large(4194304));
    EXPECT_EQ(server_->requests().size(), before);
}

// A resource is written and read back bounded by its speed, not by the whole-request time-out of
// the listings: both answered after that time-out are still taken.
TEST_F(DavFakeServer, ResourcesOutlastTheWholeRequestTimeOut) {
    auto o = options();
    o.total_timeout = std::chrono::milliseconds(700);
    // The time-out is given when the provider is created, so a new one replaces the fixture's
    // before connect().
    provider_ = JmapProvider::create(account, runtime_.executor(), o);
    connect();
    const std::string target = std::string(list) + contracts::Fingerprint::sha256("slow").hex() + ".ics";
    // Queued twice because the path is requested twice, once for the write and once for the
    // read-back. Each delay of 1500 ms is more than double the 700 ms allowed for a whole request.
    server_->http().queue_fault(target, testing::FakeFault{.delay = std::chrono::milliseconds(1500)});
    server_->http().queue_fault(target, testing::FakeFault{.delay = std::chrono::milliseconds(1500)});
    auto written = run(provider_->upsert_task(ref(list), todo("slow", "S"), std::nullopt));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->remote_id, url(target));
}

// A server refusing what one write carried names the failed precondition (RFC 6352 section
// 6.3.2.1, RFC 4791 section 5.3.2.1): that item fails as invalid data. A 403 without one still
// means the account may not write there.
TEST_F(DavFakeServer, ContentRefusalFailsTheItemNotTheAccount) {
    connect();
    // The body text has to finish the opening tag of the error element: the template stops after
    // the DAV namespace declaration, so the caller adds any further namespace, the closing bracket
    // and then the precondition element.
    const auto refuse = [this](std::string_view collection, std::string_view uid, std::string_view ext,
                               std::string body) {
        server_->http().queue_fault(
            std::string(collection) + contracts::Fingerprint::sha256(uid).hex() + std::string(ext),
            testing::FakeFault{
                .reply = testing::FakeReply{
                    .status = 403,
                    .headers = {{"Content-Type", "application/xml"}},
                    .body = R"(<?xml version="1.0"?><D:error xmlns:D="DAV:" )" + body + "</D:error>"}});
    };
    refuse(book, "c1", ".vcf", R"(xmlns:A="urn:ietf:params:xml:ns:carddav"><A:valid-address-data/>)");
    EXPECT_EQ(run(provider_->import_vcard(ref(book), card("c1", "Ann"), "c1")).error(),
              ProviderError::invalid("CardDAV server refused the item: valid-address-data"));
    refuse(list, "t1", ".ics", R"(xmlns:C="urn:ietf:params:xml:ns:caldav"><C:valid-calendar-data/>)");
    EXPECT_EQ(run(provider_->import_vtodo(ref(list), todo("t1", "One"))).error(),
              ProviderError::invalid("CalDAV server refused the item: valid-calendar-data"));
    // This 403 does carry an element, but a missing privilege says nothing about the content, so
    // it must still be reported as a permission error and not as bad data.
    refuse(book, "c2", ".vcf", R"(><D:need-privileges/>)");
    EXPECT_EQ(run(provider_->import_vcard(ref(book), card("c2", "Bo"), "c2")).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));
    // The next item is written as usual.
    EXPECT_TRUE(run(provider_->import_vcard(ref(book), card("c3", "Cy"), "c3")));
}

// What the source holds is written in the form servers store: a card without UID with the one the
// parser gave it, a task without its calendar's METHOD. The copy is found again by that UID.
TEST_F(DavFakeServer, WritesWhatServersStore) {
    connect();
    const std::string bare = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:No Uid\r\nEND:VCARD\r\n";
    // For a card without a UID the identifier is derived from the card's own text. The same text
    // therefore gives the same UID each time, which lets the second import below find the first
    // copy.
    const std::string uid = "urn:sha256:" + contracts::Fingerprint::sha256(bare).hex();
    auto written = run(provider_->import_vcard(ref(book), bare, uid));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(run(provider_->export_vcard(written->target)).value(),
              "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:No Uid\r\nEND:VCARD\r\n");
    auto again = run(provider_->import_vcard(ref(book), bare, uid));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->already_present());

    const std::string published = todo("t1", "One").replace(30, 0, "METHOD:PUBLISH\r\n");
    ASSERT_NE(published.find("VERSION:2.0\r\nMETHOD:PUBLISH\r\nPRODID"), std::string::npos);
    auto task = run(provider_->import_vtodo(ref(list), published));
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(run(provider_->export_vtodo(task->target)).value(), todo("t1", "One"));
}

// A server holding a card in several forms answers the one asked for (Cyrus answers a 4.0 card as 3.0
// otherwise), so every read of a written card asks for the version it was written in.
TEST(JmapDavCardAccept, NamesTheVersionOfTheCardItself) {
    // The version is taken from a real VERSION property, whatever its letter case, line ending or
    // surrounding spaces. The word inside a NOTE value or in X-VERSION does not count. For version
    // 2.1, or when none is found, the result is empty and no particular form is asked for.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:A\r\nEND:VCARD\r\n", "text/vcard; version=4.0"},
        {"BEGIN:VCARD\nversion: 3.0 \nFN:A\nEND:VCARD\n", "text/vcard; version=3.0"},
        {"BEGIN:VCARD\r\nVERSION:2.1\r\nFN:A\r\nEND:VCARD\r\n", ""},
        {"BEGIN:VCARD\r\nNOTE:VERSION:4.0\r\nFN:A\r\nEND:VCARD\r\n", ""},
        {"BEGIN:VCARD\r\nX-VERSION:4.0\r\nEND:VCARD\r\n", ""},
        {"", ""},
    };
    for (const auto& [text, accept] : cases)
        EXPECT_EQ(dav::card_accept(text), accept) << text;
}

TEST_F(DavFakeServer, ReadsOfAWrittenCardAskForItsVersion) {
    connect();
    const std::string three = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c3\r\nFN:Three\r\nEND:VCARD\r\n";
    // Searches the log from the newest request backwards, so it reports the latest GET even if
    // other requests followed. The two texts in brackets cannot equal an expected value, so a
    // missing header or a missing GET shows up in the failure message.
    const auto last_get_accept = [this] {
        const auto requests = server_->requests();
        for (auto r = requests.rbegin(); r != requests.rend(); ++r)
            if (r->method == "GET") return std::string(r->header("accept").value_or("(none)"));
        return std::string("(no GET)");
    };
    for (const auto& [text, accept] :
         {std::pair<std::string, std::string>{card("c4", "Four"), "text/vcard; version=4.0"},
          {three, "text/vcard; version=3.0"}}) {
        auto written = run(provider_->upsert_contact(ref(book), text, std::nullopt));
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(last_get_accept(), accept) << "read-back after the write";
        ASSERT_TRUE(run(provider_->export_vcard(*written)));
        EXPECT_EQ(last_get_accept(), accept) << "verification read";
        // The same card again: the 412 is judged on the form written.
        auto repeated = run(provider_->upsert_contact(ref(book), text, std::nullopt));
        ASSERT_TRUE(repeated) << repeated.error().message();
        EXPECT_EQ(last_get_accept(), accept) << "412 check";
    }
    // A task is read in the server's own form.
    auto task = run(provider_->upsert_task(ref(list), todo("t9", "Nine"), std::nullopt));
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(last_get_accept().find("version="), std::string::npos) << last_get_accept();
}

// A 412 is our own earlier write only when the stored text holds every property we sent, not just
// the fields a model knows: anything less would answer a failed write as success.
TEST(JmapDavSameContent, EveryPropertyCounts) {
    // The insertion point is looked up in a second, identical text, because the one being changed
    // is a temporary without a name.
    const std::string task_text =
        todo("t", "Pay")
            .replace(
                todo("t", "Pay").find("END:VTODO"), 0,
                "CATEGORIES:Home\r\nRELATED-TO:p\r\nRRULE:FREQ=MONTHLY\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                "TRIGGER:-PT5M\r\nEND:VALARM\r\n");
    // Replaces the first occurrence only. The text searched for must exist: otherwise find returns
    // npos and replace throws std::out_of_range, so a mistyped row cannot pass unnoticed.
    const auto task_with = [&](std::string_view from, std::string_view to) {
        std::string text = task_text;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string card_text =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c\r\nFN:Ann\r\nEMAIL;TYPE=work;PREF=1:a@x.test\r\n"
        "BDAY:19800101\r\nREV:20240101T000000Z\r\nEND:VCARD\r\n";
    const auto card_with = [&](std::string_view from, std::string_view to) {
        std::string text = card_text;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Differences a server may introduce itself are ignored: the letter case of names, the order
    // and case of parameters, and the stamps LAST-MODIFIED and REV. Any lost or altered content
    // makes the texts differ. In card_rewritten the position of REV is taken from the original
    // card, which works only because the old and new EMAIL prefixes are both 22 characters long.
    const struct {
        const char* name;
        std::string sent;
        std::string stored;
        bool tasks;
        bool same;
    } cases[] = {
        {"task_same", task_text, task_text, true, true},
        {"task_reserialised", task_text,
         task_with("SUMMARY:Pay", "summary:Pay\r\nLAST-MODIFIED:20240102T000000Z"), true, true},
        {"task_alarm_moved", task_text, task_with("-PT5M", "-PT10M"), true, false},
        {"task_category_dropped", task_text, task_with("CATEGORIES:Home\r\n", ""), true, false},
        {"task_relation_dropped", task_text, task_with("RELATED-TO:p\r\n", ""), true, false},
        {"task_rule_changed", task_text, task_with("FREQ=MONTHLY", "FREQ=WEEKLY"), true, false},
        {"card_same", card_text, card_text, false, true},
        {"card_rewritten", card_text,
         card_with("EMAIL;TYPE=work;PREF=1", "email;pref=1;type=work")
             .replace(card_text.find("REV:2024"), 8, "REV:2025"),
         false, true},
        {"card_birthday_dropped", card_text, card_with("BDAY:19800101\r\n", ""), false, false},
        {"card_birthday_changed", card_text, card_with("BDAY:19800101", "BDAY:19800102"), false, false},
        {"card_parameter_dropped", card_text, card_with(";PREF=1", ""), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dav::same_content(c.sent, c.stored, c.tasks), c.same);
    }
}

TEST_F(DavFakeServer, ReferencesAreCheckedBeforeAnyRequest) {
    connect();
    const std::size_t before = server_->requests().size();
    const std::string path = "/dav/home/contacts/";
    std::string long_id = url(path);
    // Pads the URL to 4097 characters, one over the limit. Removing a single character further
    // down gives 4096, which is accepted.
    long_id += std::string(4097 - long_id.size(), 'x');
    EXPECT_EQ(run(provider_->export_vcard(RemoteRef{account, long_id, "\"1\""})).error(),
              ProviderError::invalid("DAV reference exceeds limits"));
    // The account check is tested with a reference whose URL is on the right server, so only the
    // row id 8 can cause the refusal.
    EXPECT_EQ(
        run(provider_->export_vtodo(RemoteRef{*contracts::LocalId::from_row_id(8), url(path), {}})).error(),
        ProviderError::auth(contracts::AuthKind::PermissionDenied));
    EXPECT_EQ(run(provider_->directory_search("x", 5)).error(),
              ProviderError::unsupported("DAV directory search"));
    EXPECT_EQ(server_->requests().size(), before);
    // Done after the request count has been compared, because this reference passes the length
    // check and the lookup may then reach the server.
    long_id.pop_back();
    EXPECT_EQ(run(provider_->export_vcard(RemoteRef{account, long_id, std::nullopt})).error(),
              ProviderError::not_found());
}

// The form every stored checkpoint of this client has, now written and read by the code both DAV
// clients share, under this client's member name.
TEST(JmapDavCheckpoint, StoredFormReadsBackAndIsWrittenTheSame) {
    // The stored form lists URLs in byte order, so B.vcf comes before a.vcf although the
    // checkpoint below names them the other way round. The quotes of each ETag are kept and
    // escaped as JSON requires.
    const std::string stored =
        R"({"collection":"https://h/book/","etags":{"https://h/book/B.vcf":"\"1\"","https://h/book/a.vcf":"\"2\""}})";
    const dav::Checkpoint checkpoint{"https://h/book/",
                                     {{"https://h/book/a.vcf", "\"2\""}, {"https://h/book/B.vcf", "\"1\""}}};
    EXPECT_EQ(dav::read_checkpoint(stored, "https://h/book/"), checkpoint);
    EXPECT_EQ(quorvane::webdav::write_checkpoint(checkpoint, dav::checkpoint_member), stored);
    // A checkpoint of another collection reads as nullopt and not as an empty checkpoint, which
    // would make each resource look new.
    EXPECT_EQ(dav::read_checkpoint(stored, "https://h/list/"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::jmap::dav_test
