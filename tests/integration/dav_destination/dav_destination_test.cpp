// The workspace provider's contacts and tasks against real DAV servers (Radicale, Xandikos, Cyrus):
// discovery through the well-known locations, ETag listings against a checkpoint, conditional writes
// and the server's 412, imports by UID past resources of other clients, and a migration run of the
// engine into each server.

#include "dav_destination.hpp"
#include "engine_fixture.hpp"

#include <quorvane/ical/task.hpp>
#include <quorvane/migration/engine.hpp>
#include <quorvane/migration/journal.hpp>
#include <quorvane/vcard/card.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quorvane::testing {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;

const contracts::LocalId account = *contracts::LocalId::from_row_id(2);

// Written in an order and case that a server which re-serialises what it stores (Radicale) changes.
std::string card(std::string_view uid, std::string_view name) {
    return fmt::format(
        "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:{}\r\nUID:{}\r\nNOTE:written by the test\r\nEND:VCARD\r\n", name,
        uid);
}

std::string todo(std::string_view uid, std::string_view summary) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quorvane//dav test//EN\r\nBEGIN:VTODO\r\nSUMMARY:{}\r\n"
        "UID:{}\r\nDTSTAMP:20240101T000000Z\r\nSTATUS:NEEDS-ACTION\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
        summary, uid);
}

// Resources another client may store that the servers accept and our parsers refuse: a card
// whose formatted name is empty, a repeating task with one changed occurrence (two VTODOs).
const std::string unreadable_card =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:odd\r\nN:Odd;;;;\r\nFN:\r\nEND:VCARD\r\n";
const std::string unreadable_task =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//EN\r\nBEGIN:VTODO\r\nUID:odd\r\n"
    "DTSTAMP:20240101T000000Z\r\nDTSTART:20240101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:x\r\n"
    "END:VTODO\r\nBEGIN:VTODO\r\nUID:odd\r\nDTSTAMP:20240101T000000Z\r\n"
    "RECURRENCE-ID:20240102T100000Z\r\nDTSTART:20240102T110000Z\r\nSUMMARY:y\r\nEND:VTODO\r\n"
    "END:VCALENDAR\r\n";

// The two kinds of resource the provider keeps over DAV, driven through one set of helpers.
struct Kind {
    const char* name;
    bool tasks;
};
constexpr Kind kinds[] = {{"contacts", false}, {"tasks", true}};

struct Listed {
    std::vector<std::pair<RemoteRef, std::string>> created;
    std::vector<std::pair<RemoteRef, std::string>> updated;
    std::vector<std::string> removed;
    std::string checkpoint;
};

class DavPeer : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        auto opened = DavDestination::open(GetParam(), runtime_, account);
        ASSERT_TRUE(opened) << opened.error();
        d_ = std::move(*opened);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }
    jmap::JmapProvider& p() { return *d_->provider(); }
    bool fronted() const { return std::string_view(GetParam()) != "cyrus"; }

    std::string text(const Kind& k, std::string_view uid, std::string_view name) const {
        return k.tasks ? todo(uid, name) : card(uid, name);
    }
    RemoteRef collection(const Kind& k) const { return k.tasks ? d_->list() : d_->book(); }
    std::string collection_path(const Kind& k) const { return k.tasks ? d_->list_path() : d_->book_path(); }
    std::string extension(const Kind& k) const { return k.tasks ? ".ics" : ".vcf"; }

    std::expected<RemoteRef, ProviderError> write(const Kind& k, std::string body,
                                                  std::optional<RemoteRef> existing = std::nullopt) {
        if (k.tasks) return run(p().upsert_task(d_->list(), std::move(body), std::move(existing)));
        return run(p().upsert_contact(d_->book(), std::move(body), std::move(existing)));
    }
    std::expected<void, ProviderError> remove(const Kind& k, RemoteRef item) {
        return k.tasks ? run(p().delete_task(std::move(item))) : run(p().delete_contact(std::move(item)));
    }
    std::expected<std::string, ProviderError> read(const Kind& k, RemoteRef item) {
        return k.tasks ? run(p().export_vtodo(std::move(item))) : run(p().export_vcard(std::move(item)));
    }
    std::expected<contracts::ImportOutcome, ProviderError> import(const Kind& k, std::string uid,
                                                                  std::string name) {
        if (k.tasks) return run(p().import_vtodo(d_->list(), todo(uid, name)));
        return run(p().import_vcard(d_->book(), card(uid, name), uid));
    }
    std::expected<Listed, ProviderError> sync(const Kind& k, std::optional<std::string> checkpoint) {
        Listed out;
        if (k.tasks) {
            auto got = run(p().sync_tasks(d_->list(), std::move(checkpoint)));
            if (!got) return std::unexpected(got.error());
            for (auto& t : got->created)
                out.created.emplace_back(t.remote, t.vtodo);
            for (auto& t : got->updated)
                out.updated.emplace_back(t.remote, t.vtodo);
            out.removed = got->removed;
            out.checkpoint = got->checkpoint;
        } else {
            auto got = run(p().sync_addressbook(d_->book(), std::move(checkpoint)));
            if (!got) return std::unexpected(got.error());
            for (auto& c : got->created)
                out.created.emplace_back(c.remote, c.vcard);
            for (auto& c : got->updated)
                out.updated.emplace_back(c.remote, c.vcard);
            out.removed = got->removed;
            out.checkpoint = got->checkpoint;
        }
        return out;
    }
    // Whether two texts hold the same item (the server may have re-serialised one of them).
    static bool same_item(const Kind& k, std::string_view a, std::string_view b) {
        if (k.tasks) {
            auto x = ical::task::parse_task(a);
            auto y = ical::task::parse_task(b);
            return x && y && x->uid == y->uid && x->title == y->title;
        }
        auto x = vcard::parse(a);
        auto y = vcard::parse(b);
        return x && y && x->uid == y->uid && x->display_name == y->display_name && x->note == y->note;
    }
    std::optional<std::size_t> requests(std::string_view method) const { return d_->requests(method); }
    // Listings of a whole collection (a REPORT other than the changes since a token); nullopt where
    // no front of ours sees the requests.
    std::optional<std::size_t> full_listings() const {
        if (d_->front() == nullptr) return std::nullopt;
        std::size_t n = 0;
        for (const auto& r : d_->front()->requests())
            if (r.method == "REPORT" && r.body.find("sync-collection") == std::string::npos) ++n;
        return n;
    }

    rt::Runtime runtime_{2, 1};
    std::unique_ptr<DavDestination> d_;
};

TEST_P(DavPeer, DiscoveryFindsTheCollectionsOfEachKind) {
    auto books = run(p().list_addressbooks());
    ASSERT_TRUE(books) << books.error().message();
    auto lists = run(p().list_task_lists());
    ASSERT_TRUE(lists) << lists.error().message();
    auto has = [](const auto& found, const std::string& href) {
        return std::ranges::find_if(found, [&](const auto& c) { return c.remote.remote_id == href; });
    };
    auto book = has(*books, d_->book().remote_id);
    ASSERT_NE(book, books->end()) << "address book not discovered";
    EXPECT_TRUE(book->can_write);
    EXPECT_TRUE(book->name.starts_with("Book q")) << book->name;
    EXPECT_EQ(has(*books, d_->list().remote_id), books->end()) << "a task list listed as an address book";
    auto list = has(*lists, d_->list().remote_id);
    ASSERT_NE(list, lists->end()) << "task list not discovered";
    EXPECT_TRUE(list->can_write);
    EXPECT_EQ(has(*lists, d_->book().remote_id), lists->end()) << "an address book listed as a task list";
    auto caps = run(p().capabilities());
    EXPECT_TRUE(caps.contacts);
    EXPECT_TRUE(caps.tasks);
    if (fronted()) {
        // Both passes start at the well-known location, which the server redirects.
        EXPECT_FALSE(d_->front()->requests_to("/.well-known/carddav").empty());
        EXPECT_FALSE(d_->front()->requests_to("/.well-known/caldav").empty());
    }
}

TEST_P(DavPeer, WritesAreConditionalAndTheServers412IsJudgedByContent) {
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string sent = text(k, "w-1", "First");
        auto written = write(k, sent);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(written->remote_id,
                  d_->href(collection_path(k)) + contracts::Fingerprint::sha256("w-1").hex() + extension(k));
        ASSERT_TRUE(written->remote_rev.has_value());
        auto stored = read(k, *written);
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_TRUE(same_item(k, *stored, sent)) << *stored;
        if (std::string_view(GetParam()) == "xandikos" && !k.tasks) {
            EXPECT_EQ(*stored, sent);  // cards are kept as sent (calendar objects are re-serialised)
        }
        if (std::string_view(GetParam()) == "radicale") {
            EXPECT_NE(*stored, sent);  // re-serialised
        }

        // The same item again as a new one: the server refuses the create (412), and the stored item
        // is ours, bytes or not, so the write succeeds with the stored ETag.
        auto repeated = write(k, sent);
        ASSERT_TRUE(repeated) << repeated.error().message();
        EXPECT_EQ(*repeated, *written);
        // Another item under the same name conflicts.
        EXPECT_EQ(write(k, text(k, "w-1", "Other")).error(), ProviderError::conflict());

        // Updates and deletes carry the ETag they were given.
        auto updated = write(k, text(k, "w-1", "Second"), *written);
        ASSERT_TRUE(updated) << updated.error().message();
        EXPECT_NE(updated->remote_rev, written->remote_rev);
        EXPECT_EQ(updated->remote_id, written->remote_id);
        EXPECT_EQ(write(k, text(k, "w-1", "Third"), *written).error(), ProviderError::conflict());
        EXPECT_EQ(read(k, *written).error(), ProviderError::conflict());  // the reference went stale
        EXPECT_EQ(remove(k, *written).error(), ProviderError::conflict());
        ASSERT_TRUE(remove(k, *updated));
        EXPECT_TRUE(remove(k, *updated)) << "a resource already gone counts as deleted";
        EXPECT_EQ(read(k, *updated).error(), ProviderError::not_found());
    }
    // A contact into the task list is refused before any write.
    EXPECT_EQ(run(p().upsert_contact(d_->list(), card("x", "X"), std::nullopt)).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));
}

TEST_P(DavPeer, ListingAgainstACheckpointSeesOtherClientsChanges) {
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        std::vector<RemoteRef> refs;
        for (const char* uid : {"s-a", "s-b", "s-c"}) {
            auto w = write(k, text(k, uid, uid));
            ASSERT_TRUE(w) << w.error().message();
            refs.push_back(*w);
        }
        auto full = sync(k, std::nullopt);
        ASSERT_TRUE(full) << full.error().message();
        EXPECT_EQ(full->created.size(), 3u);
        EXPECT_TRUE(full->updated.empty() && full->removed.empty());
        for (const auto& [ref, body] : full->created) {
            SCOPED_TRACE(ref.remote_id);
            EXPECT_NE(std::ranges::find(refs, ref), refs.end()) << "listed ETag differs from the written one";
        }

        const auto gets = requests("GET");
        auto same = sync(k, full->checkpoint);
        ASSERT_TRUE(same) << same.error().message();
        EXPECT_TRUE(same->created.empty() && same->updated.empty() && same->removed.empty());
        EXPECT_EQ(same->checkpoint, full->checkpoint);
        EXPECT_EQ(requests("GET"), gets) << "an unchanged collection reads no resource";

        // Another client rewrites one item, removes one and adds one.
        ASSERT_EQ(d_->put_foreign(d_->path_of(refs[0].remote_id), text(k, "s-a", "changed"), k.tasks),
                  std::nullopt);
        ASSERT_EQ(d_->delete_foreign(d_->path_of(refs[1].remote_id)), std::nullopt);
        ASSERT_EQ(
            d_->put_foreign(collection_path(k) + "foreign" + extension(k), text(k, "s-d", "new"), k.tasks),
            std::nullopt);
        auto changed = sync(k, full->checkpoint);
        ASSERT_TRUE(changed) << changed.error().message();
        ASSERT_EQ(changed->updated.size(), 1u);
        EXPECT_EQ(changed->updated[0].first.remote_id, refs[0].remote_id);
        EXPECT_TRUE(same_item(k, changed->updated[0].second, text(k, "s-a", "changed")));
        ASSERT_EQ(changed->created.size(), 1u);
        EXPECT_EQ(changed->created[0].first.remote_id,
                  d_->href(collection_path(k) + "foreign" + extension(k)));
        EXPECT_EQ(changed->removed, std::vector<std::string>{refs[1].remote_id});
    }
}

TEST_P(DavPeer, ImportsOnceByUidPastResourcesItCannotReadAndSeesChangesBetweenListings) {
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        // Another client's resource that the servers accept and our parser refuses.
        const std::string unreadable = k.tasks ? unreadable_task : unreadable_card;
        const std::string odd_path = collection_path(k) + "odd" + extension(k);
        ASSERT_EQ(d_->put_foreign(odd_path, unreadable, k.tasks), std::nullopt);
        EXPECT_FALSE(sync(k, std::nullopt)) << "the synchronisation still fails on the unreadable item";

        auto first = import(k, "i-1", "One");
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_FALSE(first->already_present());
        const auto puts = requests("PUT");
        const auto listings = full_listings();
        auto again = import(k, "i-1", "One");
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_TRUE(again->already_present());
        EXPECT_EQ(again->target, first->target);
        EXPECT_EQ(requests("PUT"), puts) << "nothing is written for a UID already present";

        // Between two imports another client moves the item to another name and removes the
        // unreadable one: the next import finds the UID at its new place.
        ASSERT_EQ(d_->delete_foreign(d_->path_of(first->target.remote_id)), std::nullopt);
        const std::string moved = collection_path(k) + "moved" + extension(k);
        ASSERT_EQ(d_->put_foreign(moved, text(k, "i-1", "One"), k.tasks), std::nullopt);
        ASSERT_EQ(d_->delete_foreign(odd_path), std::nullopt);
        auto found = import(k, "i-1", "One");
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_TRUE(found->already_present());
        EXPECT_EQ(found->target.remote_id, d_->href(moved));
        // A UID that differs only in letter case is another item.
        auto other = import(k, "I-1", "One");
        ASSERT_TRUE(other) << other.error().message();
        EXPECT_FALSE(other->already_present());
        // Both servers keep synchronisation tokens: after the first import, the others asked only
        // for the changes since the last one, and still saw the other client's.
        EXPECT_EQ(full_listings(), listings);
        // The whole collection now reads again.
        auto all = sync(k, std::nullopt);
        ASSERT_TRUE(all) << all.error().message();
        EXPECT_EQ(all->created.size(), 2u);
    }
}

// The migration engine copying contacts and tasks of a source account into the server.
TEST_P(DavPeer, MigrationEngineCopiesContactsAndTasksOnceAndVerifiesThem) {
    using namespace migration;
    // vCard 3.0: Cyrus keeps cards in that version and rewrites a 4.0 card's VERSION line, which the
    // engine's verification rightly reports as a difference.
    auto contact_of = [](std::string_view uid, std::string_view name) {
        return fmt::format("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{}\r\nFN:{}\r\nN:{};;;;\r\nEND:VCARD\r\n", uid,
                           name, name);
    };
    using migration::testing::task_of;
    TempDir dir;
    auto clock = std::make_shared<migration::testing::SteppingClock>(journal::testing::test_now);
    // The journal of this profile; a second one further on starts over without its receipts.
    auto journal = journal::Journal::open((dir.path() / "migration.db").string(), clock);
    ASSERT_TRUE(journal) << journal.error().message();
    FakeOptions source_options;
    source_options.kind = contracts::AccountKind::ExchangeEws;
    source_options.account = journal::testing::id(1);
    source_options.clock = clock;
    auto source = FakeProvider::make(source_options);
    source->add_address_book("people", "People");
    source->add_task_list("chores", "Chores");
    for (int i = 1; i <= 5; ++i)
        source->add_contact("people", fmt::format("c{}", i),
                            contact_of(fmt::format("uid-c{}", i), fmt::format("Person {}", i)));
    for (int i = 1; i <= 3; ++i)
        source->add_task("chores", fmt::format("t{}", i),
                         task_of(fmt::format("uid-t{}", i), fmt::format("Chore {}", i)));
    EngineContext context{*journal, source, d_->provider(), clock};

    auto plan = [&] {
        return migration::testing::plan_of(
            {migration::testing::selected(model::DataKind::Contacts, "people", "People",
                                          d_->book().remote_id),
             migration::testing::selected(model::DataKind::Tasks, "chores", "Chores", d_->list().remote_id)});
    };
    auto migrate = [&](EngineContext& context) -> std::string {
        auto& journal = context.journal;
        auto started = run(journal::start_run(journal, plan()));
        if (!started) return "start: " + started.error().message();
        auto stepped = run(engine_step(context, *started));
        if (!stepped) return "step: " + stepped.error().message();
        auto seen = run(journal::run_view(journal, *started));
        if (!seen) return "view: " + seen.error().message();
        const auto& v = *seen;
        std::string out = fmt::format("{}|{}|{}|{}|{}|{}", v.state, v.phase, v.counts.total,
                                      v.counts.verified, v.counts.already_present, v.counts.failed);
        const std::string failed = journal::testing::journal_rows(
            journal, "SELECT key||': '||error FROM items WHERE state='failed' AND run=" + *started);
        return failed.empty() ? out : out + " / " + failed;
    };
    auto uids = [&](const Kind& k) {
        std::set<std::string> out;
        auto all = sync(k, std::nullopt);
        EXPECT_TRUE(all) << all.error().message();
        if (!all) return out;
        for (const auto& [ref, body] : all->created) {
            if (k.tasks) {
                if (auto t = ical::task::parse_task(body)) out.insert(t->uid);
            } else if (auto c = vcard::parse(body)) {
                out.insert(c->uid);
            }
        }
        return out;
    };
    const std::set<std::string> contacts{"uid-c1", "uid-c2", "uid-c3", "uid-c4", "uid-c5"};
    const std::set<std::string> tasks{"uid-t1", "uid-t2", "uid-t3"};

    // Another client's card that our parser refuses is in the address book from the start.
    ASSERT_EQ(d_->put_foreign(d_->book_path() + "odd.vcf", unreadable_card, false), std::nullopt);

    EXPECT_EQ(migrate(context), "completed|finished|8|8|0|0");
    EXPECT_EQ(uids(kinds[1]), tasks);
    ASSERT_EQ(d_->delete_foreign(d_->book_path() + "odd.vcf"), std::nullopt);
    EXPECT_EQ(uids(kinds[0]), contacts);

    // A second run imports nothing again.
    const auto puts = requests("PUT");
    EXPECT_EQ(migrate(context), "completed|finished|8|8|8|0");
    EXPECT_EQ(requests("PUT"), puts);
    EXPECT_EQ(uids(kinds[0]), contacts);
    EXPECT_EQ(uids(kinds[1]), tasks);

    // Another client moves one contact to another name and removes one task. A migration of another
    // profile (no receipts of the runs above) finds the moved contact where it now is through the
    // provider's index, which sees the change in its next listing, and writes the removed task again.
    auto listed = sync(kinds[0], std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    auto c1 = std::ranges::find_if(
        listed->created, [](const auto& c) { return c.second.find("uid-c1") != std::string::npos; });
    ASSERT_NE(c1, listed->created.end());
    ASSERT_EQ(d_->delete_foreign(d_->path_of(c1->first.remote_id)), std::nullopt);
    ASSERT_EQ(d_->put_foreign(d_->book_path() + "moved.vcf", contact_of("uid-c1", "Person 1"), false),
              std::nullopt);
    auto tlisted = sync(kinds[1], std::nullopt);
    ASSERT_TRUE(tlisted) << tlisted.error().message();
    auto t2 = std::ranges::find_if(
        tlisted->created, [](const auto& t) { return t.second.find("uid-t2") != std::string::npos; });
    ASSERT_NE(t2, tlisted->created.end());
    ASSERT_EQ(d_->delete_foreign(d_->path_of(t2->first.remote_id)), std::nullopt);
    auto other_journal = journal::Journal::open((dir.path() / "other.db").string(), clock);
    ASSERT_TRUE(other_journal) << other_journal.error().message();
    EngineContext other{*other_journal, source, d_->provider(), clock};
    const auto before = requests("PUT");
    EXPECT_EQ(migrate(other), "completed|finished|8|8|7|0");
    if (before) {
        EXPECT_EQ(*requests("PUT"), *before + 1);
    }
    EXPECT_EQ(uids(kinds[0]), contacts);
    EXPECT_EQ(uids(kinds[1]), tasks);
}

INSTANTIATE_TEST_SUITE_P(Peers, DavPeer, ::testing::Values("radicale", "xandikos", "cyrus"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quorvane::testing
