// Catalog collecting over fake providers: what is offered, in which order, what is left out, and
// where a failing listing stops the collection.
#include "quorvane/migration/catalog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvane/runtime/runtime.hpp"
#include "quorvane/testing/fake_provider.hpp"

namespace quorvane::migration::catalog {
namespace {

using contracts::AccountKind;
using contracts::CapabilitySet;
using contracts::LocalId;
using contracts::ProviderError;
using contracts::RemoteFolder;
using contracts::RemoteRef;
using model::Catalog;
using model::Collection;
using model::DataKind;
using model::Destination;
using testing::FakeProvider;
using testing::Scripted;

// Dereferences the result without checking it, so the number must be one that from_row_id accepts;
// the tests use 3 and 9.
LocalId id(std::int64_t v) {
    return *LocalId::from_row_id(v);
}

CapabilitySet all_kinds() {
    return CapabilitySet{.mail = true, .calendar = true, .tasks = true, .contacts = true};
}

// The source is an Exchange account (account 3) and the destination a workspace account
// (account 9), the two kinds that serve all four kinds of data.
std::shared_ptr<FakeProvider> make_source(CapabilitySet capabilities = all_kinds()) {
    testing::FakeOptions options{.kind = AccountKind::ExchangeEws, .account = id(3)};
    // Replaces the capabilities alone; the rest of connect_info keeps its defaults.
    options.connect_info.capabilities = capabilities;
    return FakeProvider::make(options);
}

std::shared_ptr<FakeProvider> make_destination(CapabilitySet capabilities = all_kinds()) {
    // The identity is spelled out because the same-mailbox test at the end gives its source this
    // exact text. The other tests need a source whose identity differs from it, or the build would
    // be refused before any listing.
    testing::FakeOptions options{
        .kind = AccountKind::Vantrel, .account = id(9), .migration_identity = "[\"s\",\"target\"]"};
    options.connect_info.capabilities = capabilities;
    return FakeProvider::make(options);
}

// A source with one mail folder and one collection of each other kind.
std::shared_ptr<FakeProvider> stocked_source(CapabilitySet capabilities = all_kinds()) {
    // All four kinds are stocked whatever the capabilities say. When a kind is then missing from a
    // catalog, the capability is the cause and not an empty source.
    auto source = make_source(capabilities);
    source->add_folder("INBOX", "Inbox", contracts::FolderRole::Inbox);
    source->add_calendar("cal", "Work");
    source->add_address_book("book", "People");
    source->add_task_list("todo", "Errands");
    return source;
}

// Keeps the catalog's order, so comparing the result checks the sequence of the collections as
// well as which ones are there.
std::vector<std::string> keys_of(const Catalog& catalog) {
    std::vector<std::string> keys;
    for (const auto& c : catalog.collections)
        keys.push_back(c.key);
    return keys;
}

// Always refers to account 9, the one make_destination uses, and leaves the last part of the
// reference empty, as the catalog is expected to report it for the destination's collections.
Destination destination(DataKind kind, std::string remote_id, std::string name) {
    return Destination{kind, RemoteRef{id(9), std::move(remote_id), std::nullopt}, std::move(name)};
}

// The destination is stocked with its kinds mixed, task list first and calendars apart, yet the
// catalog must group them as calendars, contacts and tasks. Within a kind the order of adding
// stays: "team" before "mine", "t1" before "t2". The read-only "shared" drops out without
// disturbing its neighbours.
TEST(CatalogBuilding, CollectionsAndDestinationsInTheirFixedOrder) {
    rt::Runtime runtime{2, 1};
    auto source = make_source();
    const RemoteRef parent{id(3), "p", std::nullopt};
    // The third part, "r2", differs from the parent's empty one, so the comparison below also
    // proves that a folder's reference reaches the catalog whole.
    const RemoteRef child{id(3), "c", "r2"};
    const RemoteFolder projects{parent, std::nullopt, "Projects", "Projects", std::nullopt, {}, true};
    // Nested, unsubscribed and with a role: none of it matters, every folder is offered.
    const RemoteFolder nested{child, parent, "Child", "Projects/Child", contracts::FolderRole::Archive,
                              {},    false};
    // Scripting the listing fixes every field of both folders and their order, which the catalog
    // has to keep.
    source->script("list_folders", Scripted::value(std::vector<RemoteFolder>{projects, nested}));
    // Remote ids are taken as given: separators and spaces stay in the key unescaped.
    source->add_calendar("a:b/c d", "Work");
    source->add_calendar("home", "Home");
    source->add_address_book("book", "People");
    source->add_task_list("todo", "Errands");
    auto target = make_destination();
    target->add_folder("INBOX", "Inbox", contracts::FolderRole::Inbox);
    target->add_task_list("t1", "Later");
    target->add_calendar("team", "Team");
    target->add_address_book("contacts", "Contacts");
    target->add_calendar("shared", "Shared", /*writable=*/false);
    target->add_calendar("mine", "Mine");
    target->add_task_list("t2", "Sooner");

    auto built = runtime.block_on(build(source, target));
    ASSERT_TRUE(built) << built.error().message();
    // Builds an expected collection that is not mail: it has no folder, and its target is still
    // empty because building a catalog does not map anything. The key is passed in whole instead
    // of being joined from kind and id, so a text such as "calendar:a:b/c d" is checked literally.
    const auto other = [](DataKind kind, std::string remote_id, std::string key, std::string name) {
        return Collection{.key = std::move(key),
                          .kind = kind,
                          .remote = RemoteRef{id(3), std::move(remote_id), std::nullopt},
                          .name = std::move(name),
                          .folder = std::nullopt,
                          .target = std::nullopt};
    };
    // Mail collections carry their complete folder and are named by its path, not by its last
    // part: the nested folder is called "Child" but its collection is "Projects/Child".
    // Collections come as mail, calendars, contacts and tasks, the same order in which the source
    // is listed.
    const Catalog want{.collections = {Collection{.key = "mail:p",
                                                  .kind = DataKind::Mail,
                                                  .remote = parent,
                                                  .name = "Projects",
                                                  .folder = projects,
                                                  .target = std::nullopt},
                                       Collection{.key = "mail:c",
                                                  .kind = DataKind::Mail,
                                                  .remote = child,
                                                  .name = "Projects/Child",
                                                  .folder = nested,
                                                  .target = std::nullopt},
                                       other(DataKind::Calendar, "a:b/c d", "calendar:a:b/c d", "Work"),
                                       other(DataKind::Calendar, "home", "calendar:home", "Home"),
                                       other(DataKind::Contacts, "book", "contacts:book", "People"),
                                       other(DataKind::Tasks, "todo", "tasks:todo", "Errands")},
                       .destinations = {destination(DataKind::Calendar, "team", "Team"),
                                        destination(DataKind::Calendar, "mine", "Mine"),
                                        destination(DataKind::Contacts, "contacts", "Contacts"),
                                        destination(DataKind::Tasks, "t1", "Later"),
                                        destination(DataKind::Tasks, "t2", "Sooner")}};
    EXPECT_EQ(*built, want);
    // The destination's mail folders are never listed: the engine maps or creates them.
    EXPECT_EQ(source->calls(),
              (std::vector<std::string>{"migration_identity()", "list_folders()", "list_calendars()",
                                        "list_addressbooks()", "list_task_lists()"}));
    // Each fake logs its own calls, so these two lists fix the order within one provider. How the
    // calls to source and destination interleave is pinned by AFailureEndsTheCollectionAtOnce.
    EXPECT_EQ(target->calls(), (std::vector<std::string>{"migration_identity()", "list_calendars()",
                                                         "list_addressbooks()", "list_task_lists()"}));
}

// A source collection stays in the catalog if its kind has at least one writable destination. One
// is enough: in the first case "team" keeps "calendar:cal" although "Holidays" is read-only. Once
// the last writable one of a kind is gone, the source's collections of that kind go too.
TEST(CatalogBuilding, ReadOnlyDestinationCollectionsAreNoDestinations) {
    const struct {
        const char* name;
        std::function<void(FakeProvider&)> stock;  // the destination's collections
        std::vector<std::string> keys;
        std::vector<Destination> destinations;
    } cases[] = {
        {"one_read_only_calendar_among_writable_ones",
         [](FakeProvider& d) {
             // The last argument is the writable flag, which is true when left out. The read-only
             // calendar is added first, so it has to be skipped and must not end the search.
             d.add_calendar("ro", "Holidays", false);
             d.add_calendar("team", "Team");
             d.add_address_book("contacts", "Contacts");
             d.add_task_list("tasks", "Tasks");
         },
         {"mail:INBOX", "calendar:cal", "contacts:book", "tasks:todo"},
         {destination(DataKind::Calendar, "team", "Team"),
          destination(DataKind::Contacts, "contacts", "Contacts"),
          destination(DataKind::Tasks, "tasks", "Tasks")}},
        // The source's calendars are listed but have nowhere to go; mail needs no destination.
        {"all_calendars_read_only",
         [](FakeProvider& d) {
             d.add_calendar("ro1", "Holidays", false);
             d.add_calendar("ro2", "Birthdays", false);
             d.add_address_book("contacts", "Contacts");
             d.add_task_list("tasks", "Tasks");
         },
         {"mail:INBOX", "contacts:book", "tasks:todo"},
         {destination(DataKind::Contacts, "contacts", "Contacts"),
          destination(DataKind::Tasks, "tasks", "Tasks")}},
        {"read_only_address_book_and_task_list",
         [](FakeProvider& d) {
             d.add_task_list("tasks", "Tasks", false);
             d.add_address_book("directory", "Directory", false);
             d.add_calendar("team", "Team");
             d.add_address_book("contacts", "Contacts");
         },
         {"mail:INBOX", "calendar:cal", "contacts:book"},
         {destination(DataKind::Calendar, "team", "Team"),
          destination(DataKind::Contacts, "contacts", "Contacts")}},
        {"everything_read_only",
         [](FakeProvider& d) {
             // Having no destination at all is not an error: the build still succeeds, with the
             // mail folder as its one collection and an empty destination list.
             d.add_calendar("ro", "Holidays", false);
             d.add_address_book("directory", "Directory", false);
             d.add_task_list("tasks", "Tasks", false);
         },
         {"mail:INBOX"},
         {}},
    };
    rt::Runtime runtime{2, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both providers are made anew for each case. Reused ones would bring along the
        // collections of the case before, and the expected lists would no longer match.
        auto source = stocked_source();
        auto target = make_destination();
        c.stock(*target);
        auto built = runtime.block_on(build(source, target));
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_EQ(keys_of(*built), c.keys);
        EXPECT_EQ(built->destinations, c.destinations);
        // Pruning happens after listing: every kind was still read on both sides.
        EXPECT_EQ(source->calls(),
                  (std::vector<std::string>{"migration_identity()", "list_folders()", "list_calendars()",
                                            "list_addressbooks()", "list_task_lists()"}));
    }
}

// A kind that one side lacks is listed on neither side. With no calendar capability on the source,
// the destination is not asked for its calendars either, although it serves them. This differs
// from read-only collections, which are listed first and pruned afterwards.
TEST(CatalogBuilding, AKindIsListedOnlyWhenBothSidesServeIt) {
    CapabilitySet no_calendar = all_kinds();
    no_calendar.calendar = false;
    CapabilitySet no_contacts = all_kinds();
    no_contacts.contacts = false;
    CapabilitySet no_mail = all_kinds();
    no_mail.mail = false;
    const struct {
        const char* name;
        CapabilitySet source;
        CapabilitySet destination;
        std::vector<std::string> keys;
        // Expected calls in their exact order, starting with the identity check. Where mail is
        // served by both sides, list_folders() shows up for the source alone; in the two cases
        // without mail it is in neither list.
        std::vector<std::string> source_calls;
        std::vector<std::string> destination_calls;
    } cases[] = {
        {"source_without_calendar",
         no_calendar,
         all_kinds(),
         {"mail:INBOX", "contacts:book", "tasks:todo"},
         {"migration_identity()", "list_folders()", "list_addressbooks()", "list_task_lists()"},
         {"migration_identity()", "list_addressbooks()", "list_task_lists()"}},
        {"destination_without_contacts",
         all_kinds(),
         no_contacts,
         {"mail:INBOX", "calendar:cal", "tasks:todo"},
         {"migration_identity()", "list_folders()", "list_calendars()", "list_task_lists()"},
         {"migration_identity()", "list_calendars()", "list_task_lists()"}},
        // The capability gates the listing, even though both providers have a mail view.
        {"source_without_mail",
         no_mail,
         all_kinds(),
         {"calendar:cal", "contacts:book", "tasks:todo"},
         {"migration_identity()", "list_calendars()", "list_addressbooks()", "list_task_lists()"},
         {"migration_identity()", "list_calendars()", "list_addressbooks()", "list_task_lists()"}},
        {"destination_without_mail",
         all_kinds(),
         no_mail,
         {"calendar:cal", "contacts:book", "tasks:todo"},
         {"migration_identity()", "list_calendars()", "list_addressbooks()", "list_task_lists()"},
         {"migration_identity()", "list_calendars()", "list_addressbooks()", "list_task_lists()"}},
    };
    rt::Runtime runtime{2, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = stocked_source(c.source);
        auto target = make_destination(c.destination);
        // The destination gets one writable collection of each kind other than mail, even for a
        // kind whose capability the case removes. A missing key therefore cannot come from
        // pruning, and the capability has to be the reason.
        target->add_calendar("team", "Team");
        target->add_address_book("contacts", "Contacts");
        target->add_task_list("tasks", "Tasks");
        auto built = runtime.block_on(build(source, target));
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_EQ(keys_of(*built), c.keys);
        EXPECT_EQ(source->calls(), c.source_calls);
        EXPECT_EQ(target->calls(), c.destination_calls);
    }
}

TEST(CatalogBuilding, ASourceWithoutACalendarViewOffersNoCalendars) {
    // An IMAP account has no calendar view even when its capabilities were to claim calendars.
    rt::Runtime runtime{2, 1};
    testing::FakeOptions options{.kind = AccountKind::Imap, .account = id(3)};
    // Claims more than the account kind can serve, which separates the two conditions: the
    // capability says yes while the view is absent.
    options.connect_info.capabilities = all_kinds();
    auto source = FakeProvider::make(options);
    source->add_folder("INBOX", "Inbox");
    auto target = make_destination();
    // A writable calendar is waiting on the destination, so its side gives no reason to leave
    // calendars out.
    target->add_calendar("team", "Team");
    auto built = runtime.block_on(build(source, target));
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(keys_of(*built), std::vector<std::string>{"mail:INBOX"});
    EXPECT_TRUE(built->destinations.empty());
    // The destination is asked for its identity and nothing else. Its own capabilities cover all
    // kinds, so the gate must also look for the source's view before it lists the other side.
    EXPECT_EQ(target->calls(), std::vector<std::string>{"migration_identity()"});
}

// The call lists end with the failing call, which also reveals the order across providers: for
// each kind the source is listed first and then the destination, before the next kind begins. When
// the destination's calendars fail, the source has been asked for folders and calendars but not
// yet for address books.
TEST(CatalogBuilding, AFailureEndsTheCollectionAtOnce) {
    // The same error value is scripted into the fake and expected in the result.
    const auto down = ProviderError::network("down");
    const struct {
        const char* name;
        bool on_source;
        const char* operation;
        // For a failure on the source, its list ends with the failing operation and the
        // destination's list stops one kind earlier. For "list_addressbooks" that leaves the
        // destination at "list_calendars()".
        std::vector<std::string> source_calls;
        std::vector<std::string> destination_calls;
    } cases[] = {
        {"source_folders",
         true,
         "list_folders",
         {"migration_identity()", "list_folders()"},
         {"migration_identity()"}},
        {"destination_calendars_after_source_listings",
         false,
         "list_calendars",
         {"migration_identity()", "list_folders()", "list_calendars()"},
         {"migration_identity()", "list_calendars()"}},
        {"source_address_books",
         true,
         "list_addressbooks",
         {"migration_identity()", "list_folders()", "list_calendars()", "list_addressbooks()"},
         {"migration_identity()", "list_calendars()"}},
        {"destination_task_lists",
         false,
         "list_task_lists",
         {"migration_identity()", "list_folders()", "list_calendars()", "list_addressbooks()",
          "list_task_lists()"},
         {"migration_identity()", "list_calendars()", "list_addressbooks()", "list_task_lists()"}},
        {"destination_mailbox_identity",
         false,
         "migration_identity",
         {"migration_identity()"},
         {"migration_identity()"}},
    };
    rt::Runtime runtime{2, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = stocked_source();
        auto target = make_destination();
        // A fully stocked destination, so that the scripted error is the one thing that can stop
        // the build.
        target->add_calendar("team", "Team");
        target->add_address_book("contacts", "Contacts");
        target->add_task_list("tasks", "Tasks");
        (c.on_source ? source : target)->script(c.operation, Scripted::error(down));
        auto built = runtime.block_on(build(source, target));
        ASSERT_FALSE(built);
        // The provider's error comes back wrapped by content(), and the wrapping adds nothing to
        // the message.
        EXPECT_EQ(built.error(), content(down));
        EXPECT_EQ(built.error().message(), "Network unavailable: down");
        EXPECT_EQ(source->calls(), c.source_calls);
        EXPECT_EQ(target->calls(), c.destination_calls);
    }
}

// The accounts differ, 3 and 9, but the identity text equals the one in make_destination. The
// refusal must therefore rest on the identity the providers report and not on the local account
// ids.
TEST(CatalogBuilding, TwoProvidersOnTheSameMailboxAreRefusedBeforeAnyListing) {
    rt::Runtime runtime{2, 1};
    testing::FakeOptions options{
        .kind = AccountKind::Vantrel, .account = id(3), .migration_identity = "[\"s\",\"target\"]"};
    options.connect_info.capabilities = all_kinds();
    auto source = FakeProvider::make(options);
    // Gives the source something to list, so the missing list_folders() call below means that the
    // build stopped early.
    source->add_folder("INBOX", "Inbox");
    auto target = make_destination();
    auto built = runtime.block_on(build(source, target));
    ASSERT_FALSE(built);
    // An Invalid error, unlike the wrapped provider errors above: both providers answered, and it
    // is their combination that is refused.
    EXPECT_TRUE(built.error().is<Error::Invalid>());
    EXPECT_EQ(built.error().message(), "Source and destination connect to the same server mailbox");
    // One call on each side is the least that works, since both identities are needed for the
    // comparison.
    EXPECT_EQ(source->calls(), std::vector<std::string>{"migration_identity()"});
    EXPECT_EQ(target->calls(), std::vector<std::string>{"migration_identity()"});
}

}  // namespace
}  // namespace quorvane::migration::catalog
