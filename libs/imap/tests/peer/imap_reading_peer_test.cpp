// The reading side of the IMAP provider against Dovecot (tests/peers/dovecot.sh and, at the session
// level, dovecot-lean.sh, which this provider refuses at connect for lacking UIDPLUS). Mail is put
// straight into the third user's Maildir, the way Dovecot stores it, so that a large folder is
// seeded in seconds and every fetched message can be compared with the file Dovecot serves.
//
// Each test works in folders of its own: CTest runs the cases of this executable in parallel
// against one server.

#include "quorvane/imap/folders.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/pages.hpp"
#include "quorvane/imap/provider.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/text/sha256.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quorvane::imap {
namespace {

namespace fs = std::filesystem;
using contracts::ProviderError;
using contracts::RemoteRef;
using mailconn::connection::Security;

// Deadline handed to `run` for the commands these tests issue themselves: the observer's FETCH,
// the lean server's SEARCH, and the live test's STORE and APPEND.
constexpr auto limit = std::chrono::seconds(60);

// Carol's Maildir on one Dovecot instance, filled directly.
class Maildir {
  public:
    // `at` throws when the peer's environment lacks one of these values, so a half-configured peer
    // stops the test here instead of seeding mail in the wrong place.
    explicit Maildir(const testing::PeerEnv& peer) : root_(peer.values.at("maildir3")) {
        const std::string owner = peer.values.at("maildir_owner");
        // The owner is given as "user:group". Without a colon `find` yields npos, `substr(0,
        // npos)` takes the whole string and npos + 1 wraps to 0, so a bare name serves as both
        // user and group.
        const auto colon = owner.find(':');
        uid_ = getpwnam(owner.substr(0, colon).c_str())->pw_uid;
        gid_ = getgrnam(owner.substr(colon + 1).c_str())->gr_gid;
    }

    // A Maildir++ folder: `name` is the server name with '.' as the delimiter.
    [[nodiscard]] fs::path folder(const std::string& name,
                                  const std::vector<std::string>& keywords = {}) const {
        // Nesting exists in the name alone: "Roles.Sub.Deeper" becomes the single directory
        // ".Roles.Sub.Deeper" directly below the root, and no directory for "Roles.Sub" is made.
        const fs::path dir = root_ / ("." + name);
        // Starting from nothing discards mail, keywords and index files of an earlier run, so
        // counts and UIDs in the tests start afresh. Calling this again for a folder that is
        // already seeded empties it.
        fs::remove_all(dir);
        for (const char* sub : {"cur", "new", "tmp"}) {
            fs::create_directories(dir / sub);
            // The directories are created under the test process's user; without the change of
            // owner Dovecot, working as the mail user, might not be able to move or index the mail
            // in them.
            own(dir / sub);
        }
        if (!keywords.empty()) {
            // Dovecot maps a keyword's number here to a letter in the file name: 0 is 'a', 1 is
            // 'b'. With {"$Label1", "Work"} a message whose suffix ends in "ab" carries both
            // keywords, so the order of the list matters to whoever builds the suffix for `put`.
            std::ofstream out(dir / "dovecot-keywords");
            for (std::size_t i = 0; i < keywords.size(); ++i)
                out << i << ' ' << keywords[i] << '\n';
            out.close();
            own(dir / "dovecot-keywords");
        }
        own(dir);
        return dir;
    }

    // `info` is the Maildir flag suffix ("S", "FRSa"); nullopt puts the message into new/ (\Recent).
    void put(const fs::path& folder, const std::string& unique, const std::string& bytes,
             std::optional<std::string> info, std::int64_t mtime) const {
        // The size goes into the name as S=, so it has to equal the byte count written below. 1500
        // bytes with info "FS" give "<unique>,S=1500:2,FS" in cur/. An empty `info` is not the
        // same as nullopt: it still lands in cur/, with no flags set.
        const fs::path file =
            info ? folder / "cur" / (unique + ",S=" + std::to_string(bytes.size()) + ":2," + *info)
                 : folder / "new" / (unique + ",S=" + std::to_string(bytes.size()));
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. The time stamp set below would otherwise be overwritten by a later write.
        std::ofstream(file, std::ios::binary) << bytes;
        own(file);
        // Dovecot serves a Maildir file's modification time as INTERNALDATE, which is how a test
        // chooses the received time of a message. The access time is set to the same value because
        // utime takes both.
        const utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
        ::utime(file.c_str(), &times);
    }

  private:
    // A failed chown marks the test as failed but does not stop it, so seeding carries on and
    // later checks may fail as a consequence.
    void own(const fs::path& path) const {
        if (::chown(path.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "chown " << path;
    }
    fs::path root_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Builds a message that depends on nothing but its arguments, so a test can call it again to get
// the expected bytes or size. The index is part of the headers, which makes messages with
// different indexes differ in their digests, and X-Index lets a test recover the index from
// fetched bytes.
std::string message(const std::string& tag, int index, std::size_t body_bytes) {
    std::string m = "From: Sender " + std::to_string(index) + " <s" + std::to_string(index) +
                    "@peer.test>\r\nTo: carol@localhost\r\nSubject: " + tag + " " + std::to_string(index) +
                    "\r\nDate: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <" + tag +
                    std::to_string(index) + "@peer.test>\r\nX-Index: " + std::to_string(index) +
                    "\r\nMIME-Version: 1.0\r\n" + "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    // `body_bytes` is a minimum for the whole message, headers included. Whole lines are added
    // until it is reached, so the result may overshoot by part of a line, and a value below the
    // header size adds no body at all.
    while (m.size() < body_bytes)
        m += "Line " + std::to_string(m.size()) + " of message " + std::to_string(index) +
             ", quite ordinary.\r\n";
    return m;
}

// Hex text rather than raw digest bytes, so that thousands of messages can be compared as sets of
// short strings instead of keeping their contents.
std::string sha(std::string_view bytes) {
    const auto digest = text::sha256(bytes);
    return text::to_hex_lower(digest);
}

// What an outside observer sees of a folder: UIDVALIDITY, and per UID the flags (sorted, \Recent
// included), INTERNALDATE and size. Taken read-only, so taking it changes nothing.
struct FolderState {
    // Stays 0 when the folder could not be opened; IMAP does not use 0 as a UIDVALIDITY, so it
    // cannot be mistaken for a real one.
    std::uint32_t uidvalidity = 0;
    // Keyed by UID, so the order in which the server answers has no effect on a comparison. The
    // value is one line: INTERNALDATE, size, then the flags, separated by blanks.
    std::map<std::uint32_t, std::string> messages;
    // Compares UIDVALIDITY as well as the messages, so a folder that was recreated with the same
    // content still counts as changed.
    friend bool operator==(const FolderState&, const FolderState&) = default;
};

// Holds the two servers' settings and the runtime that drives the asynchronous calls. Helpers
// return live providers and sessions, and since most of them return a value they check with
// EXPECT: gtest's ASSERT macros work only in functions returning void.
class ReadingPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        dovecot_ = testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        lean_ = testing::load_peer_env("QUORVANE_PEER_DOVECOT_LEAN");
        // Both peers are required even by tests that use one. Skipping in SetUp keeps the test
        // body from running, which is why the rest of the fixture dereferences `dovecot_` and
        // `lean_` without a check.
        if (!dovecot_ || !lean_) GTEST_SKIP() << "the peers are not running: run this test through ctest";
    }

    [[nodiscard]] tls::Reach transport() const {
        // The two CA certificates are joined into one PEM bundle, so the same transport settings
        // work for a session with either server.
        return tls::Reach{.trust_anchors = tls::TrustAnchors::only(dovecot_->ca_pem + lean_->ca_pem)};
    }

    // Port 0 stands for the peer's own IMAPS port. These tests send no mail, so the outgoing
    // endpoint merely fills the field.
    [[nodiscard]] ConnectionSettings carol(const testing::PeerEnv& peer, std::uint16_t port = 0) const {
        return ConnectionSettings{
            .username = contracts::SecretString(peer.values.at("user3")),
            .password = contracts::SecretString(peer.values.at("password3")),
            .incoming = {"localhost", port ? port : peer.port("imaps_port"), Security::ImplicitTls},
            .outgoing = {"localhost", 1, Security::ImplicitTls}};
    }

    // A provider connected as carol to the full Dovecot (or to `port` in its place, a proxy).
    std::shared_ptr<ImapProvider> provider(std::uint16_t port = 0) {
        // The provider is bound to `account_`; references passed to it later must carry the same
        // account id, or it answers with PermissionDenied as the refusal test shows.
        auto p = ImapProvider::create(account_, transport());
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                            .email = "carol@localhost",
                                            .display_name = "Carol",
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints = {
            {"imap_url", "imaps://localhost:" + std::to_string(port ? port : dovecot_->port("imaps_port"))},
            {"smtp_url", "smtps://localhost:1"}};
        auto connected = runtime_.block_on(p->connect(
            settings,
            contracts::Credentials::Password{contracts::SecretString(dovecot_->values.at("user3")),
                                             contracts::SecretString(dovecot_->values.at("password3"))}));
        EXPECT_TRUE(connected) << connected.error().message();
        return p;
    }

    // Opens a separate connection on each call, independent of any provider, so a test can look at
    // a folder without sharing session state with the code under test.
    ImapSession session(const testing::PeerEnv& peer) {
        auto s = runtime_.block_on(open_session(carol(peer), transport()));
        EXPECT_TRUE(s) << s.error().message();
        return std::move(*s);
    }

    // Reads a folder through its own session and turns it into a comparable value. Tests call it
    // before and after the steps they check, and also to learn the UIDVALIDITY needed to build
    // message ids by hand.
    FolderState observe(const testing::PeerEnv& peer, const std::string& folder) {
        auto s = session(peer);
        FolderState state;
        auto validity = runtime_.block_on(mail::open_folder(s, folder, mail::Access::read_only));
        EXPECT_TRUE(validity);
        state.uidvalidity = validity.value_or(0);
        protocol::Command fetch("UID FETCH");
        // Asks for metadata only. No body section is fetched, so not even the \Seen flag could be
        // affected by the request.
        fetch.raw("1:*").raw("(UID FLAGS INTERNALDATE RFC822.SIZE)");
        auto answers = runtime_.block_on(s.run(std::move(fetch), limit));
        EXPECT_TRUE(answers);
        for (const auto& r : answers->untagged) {
            const auto* f = std::get_if<protocol::data::Fetch>(&r);
            // A server may mix other untagged responses into its answer, such as a new message
            // count; only FETCH data describes a message.
            if (!f) continue;
            std::vector<std::string> flags;
            for (const auto& v : f->find("FLAGS")->value.items)
                flags.push_back(v.text);
            // Servers are free to list flags in any order, so without sorting two equal states
            // could compare as different.
            std::sort(flags.begin(), flags.end());
            std::string line =
                f->find("INTERNALDATE")->value.text + " " + std::to_string(*mail::fetch_size(*f));
            for (const auto& flag : flags)
                line += " " + flag;
            state.messages[*mail::fetch_uid(*f)] = line;
        }
        return state;
    }

    // `name` is the server's own form, with '.' as delimiter and non-ASCII characters still
    // encoded, not the decoded display name.
    [[nodiscard]] RemoteRef folder_ref(const std::string& name) const {
        return RemoteRef{.account_id = account_, .remote_id = name};
    }

    // Every reference of a folder, page by page, checking the chain as the engine would.
    std::vector<RemoteRef> all_pages(ImapProvider& p, const std::string& folder) {
        std::vector<RemoteRef> refs;
        std::optional<std::string> cursor;
        for (;;) {
            // The first call passes no cursor and starts at the beginning; each later call passes
            // the `next` of the page before it.
            auto page = runtime_.block_on(p.migration_page(folder_ref(folder), cursor));
            EXPECT_TRUE(page) << page.error().message();
            // EXPECT does not leave the function, so the failed result has to be caught here
            // before it is dereferenced. The caller gets the references collected so far.
            if (!page) return refs;
            EXPECT_LE(page->entries.size(), mail::migration_page_size);
            refs.insert(refs.end(), page->entries.begin(), page->entries.end());
            if (!page->next) return refs;
            // A page that returned its own cursor as the next one would make this loop ask for the
            // same page forever; the check puts such a repeat in the test log.
            EXPECT_NE(page->next, cursor);
            cursor = page->next;
        }
    }

    // An arbitrary id that the references in this file must agree on; the refusal test uses 99 to
    // stand for somebody else's account.
    const contracts::LocalId account_ = *contracts::LocalId::from_row_id(31);
    rt::Runtime runtime_{2, 1};
    std::optional<testing::PeerEnv> dovecot_, lean_;
};

// Indexes folders by remote id for lookup. An empty prefix keeps the whole list, and if an id
// occurred twice the first entry would win, because `emplace` does not overwrite.
std::map<std::string, contracts::RemoteFolder> by_id(const std::vector<contracts::RemoteFolder>& folders,
                                                     std::string_view prefix) {
    std::map<std::string, contracts::RemoteFolder> out;
    for (const auto& f : folders)
        if (f.remote.remote_id.starts_with(prefix) || prefix.empty()) out.emplace(f.remote.remote_id, f);
    return out;
}

TEST_F(ReadingPeers, FolderRolesBySpecialUseAndByNameOnBothServers) {
    // The names are in the server's encoded form because they become directory names. "Roles.Sub"
    // is left out on purpose of the checks below: only its child is seeded.
    const std::vector<std::string> names = {
        "Outgoing",          "Binned",          "Everything", "Starred",           "Kept",
        "Unwanted",          "Unsent",          "Roles",      "Roles.Envoy&AOk-s", "Roles.Sent Items",
        "Roles.Gr&APYA3w-e", "Roles.Sub.Deeper"};
    for (const auto* peer : {&*dovecot_, &*lean_}) {
        Maildir maildir(*peer);
        for (const auto& name : names)
            (void)maildir.folder(name);
    }
    // The provider covers the full server. The lean one refuses it at connect, so its listing is
    // obtained through the same building blocks the test can reach directly, `list_mailboxes` and
    // `folders_from_list`, and then reduced to plain folders.
    auto p = provider();
    auto listed = runtime_.block_on(p->list_folders());
    ASSERT_TRUE(listed) << listed.error().message();

    auto s = session(*lean_);
    auto entries = runtime_.block_on(mail::list_mailboxes(s));
    ASSERT_TRUE(entries);
    auto lean_listed = mail::folders_from_list(account_, *entries);
    ASSERT_TRUE(lean_listed);
    std::vector<contracts::RemoteFolder> lean;
    for (const auto& listed_folder : *lean_listed)
        lean.push_back(listed_folder.folder);

    // Both listings are held to one table, so a role that is recognised on one server and missed
    // on the other fails under that server's trace name.
    for (const auto& [server, folders] : {std::pair{"dovecot", *listed}, std::pair{"dovecot-lean", lean}}) {
        SCOPED_TRACE(server);
        const auto found = by_id(folders, "");
        using contracts::FolderRole;
        const std::map<std::string, std::optional<FolderRole>> roles = {
            {"INBOX", FolderRole::Inbox},
            {"Outgoing", FolderRole::Sent},
            {"Binned", FolderRole::Trash},
            {"Everything", FolderRole::All},
            {"Starred", FolderRole::Flagged},
            {"Kept", FolderRole::Archive},
            {"Unwanted", FolderRole::Junk},
            {"Unsent", FolderRole::Drafts},
            {"Roles", std::nullopt},
            // Named like roles below a folder of the user's own: ordinary folders.
            {"Roles.Envoy&AOk-s", std::nullopt},
            {"Roles.Sent Items", std::nullopt},
            {"Roles.Gr&APYA3w-e", std::nullopt},
            {"Roles.Sub.Deeper", std::nullopt}};
        for (const auto& [id, role] : roles) {
            SCOPED_TRACE(id);
            // Checked with ASSERT because the `at` calls below would throw on a missing folder and
            // hide which one it was.
            ASSERT_TRUE(found.contains(id));
            EXPECT_EQ(found.at(id).role, role);
            EXPECT_TRUE(found.at(id).is_subscribed);
        }
        // IMAP's modified UTF-7 writes é as "&AOk-". The id keeps the encoded form, since that is
        // what the server understands, while `name` and `full_path` are decoded; `name` is just
        // the last component, "Envoyés" out of "Roles.Envoyés".
        EXPECT_EQ(found.at("Roles.Envoy&AOk-s").name, "Envoyés");
        EXPECT_EQ(found.at("Roles.Envoy&AOk-s").full_path, "Roles.Envoyés");
        EXPECT_EQ(found.at("Roles.Envoy&AOk-s").parent->remote_id, "Roles");
        EXPECT_EQ(found.at("Roles.Gr&APYA3w-e").name, "Größe");
        // Roles.Sub does not exist: Dovecot lists it \Noselect, and it stays as the container that
        // Deeper hangs under.
        ASSERT_TRUE(found.contains("Roles.Sub"));
        EXPECT_FALSE(found.at("Roles.Sub").role);
        EXPECT_EQ(found.at("Roles.Sub").parent->remote_id, "Roles");
        EXPECT_EQ(found.at("Roles.Sub.Deeper").parent->remote_id, "Roles.Sub");
        EXPECT_EQ(found.at("Roles.Sub.Deeper").name, "Deeper");
        EXPECT_FALSE(found.at("INBOX").parent);
    }
    // The container cannot be opened and has no messages to list.
    auto page =
        runtime_.block_on(p->migration_page(RemoteRef{account_, "Roles.Sub", std::nullopt}, std::nullopt));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->entries.empty());
    EXPECT_FALSE(page->next);
}

// The large case: 10,000 messages (about 20 MB) seeded into one folder, paged, every message fetched
// and compared with the file Dovecot stores, flags, keywords and received times read, and the
// folder compared with an outside view before and after. About two minutes on two cores.
TEST_F(ReadingPeers, TenThousandMessagesPagedFetchedAndLeftUnchanged) {
    constexpr int count = 10'000;
    Maildir maildir(*dovecot_);
    const auto dir = maildir.folder("Bulk", {"$Label1", "Work"});
    std::set<std::string> digests;
    struct Expected {
        contracts::Flags flags;
        std::vector<std::string> keywords;
        std::int64_t received = 0;
    };
    std::map<int, Expected> expected;
    for (int i = 0; i < count; ++i) {
        // The remainder modulo 17 spreads the sizes from about 1500 to 3100 bytes, so a mix-up
        // between neighbouring messages shows in the size as well as the digest.
        const auto bytes = message("Bulk", i, 1500 + (i % 17) * 100);
        digests.insert(sha(bytes));
        // Received times lie one hour apart: message 2 gets 1600007200. Distinct values make a
        // time attached to the wrong message visible.
        Expected e{.received = 1'600'000'000 + std::int64_t{i} * 3600};
        std::optional<std::string> info;
        if (i % 1000 != 1) {  // ten messages stay in new/: \Recent, no flags
            // The divisors overlap to give many combinations. Message 0 has all four flags and
            // both keywords; message 30 is seen and answered and divisible by 3, so its suffix is
            // "RSa".
            e.flags = {
                .seen = i % 2 == 0, .flagged = i % 7 == 0, .answered = i % 5 == 0, .draft = i % 11 == 0};
            // Maildir wants the letters in ASCII order, hence D, F, R, S and then the lowercase
            // keyword letters. The letters 'a' and 'b' follow the order of the keyword list passed
            // to `folder` above.
            std::string letters;
            if (e.flags.draft) letters += 'D';
            if (e.flags.flagged) letters += 'F';
            if (e.flags.answered) letters += 'R';
            if (e.flags.seen) letters += 'S';
            if (i % 3 == 0) {
                letters += 'a';
                e.keywords.push_back("$Label1");
            }
            if (i % 13 == 0) {
                letters += 'b';
                e.keywords.push_back("Work");
            }
            // Set even when no letter was added. Message 17 matches none of the divisors and goes
            // to cur/ with an empty suffix, while message 1 keeps nullopt and goes to new/.
            info = letters;
        }
        maildir.put(dir, std::to_string(1'600'000'000 + i) + ".M" + std::to_string(i) + "P1.peer", bytes,
                    info, e.received);
        expected[i] = std::move(e);
    }
    // The later comparison of digest sets proves something about each message only if no two
    // messages share a digest, so that is established first.
    ASSERT_EQ(digests.size(), static_cast<std::size_t>(count));

    const FolderState before = observe(*dovecot_, "Bulk");
    ASSERT_EQ(before.messages.size(), static_cast<std::size_t>(count));
    // Dovecot counts every message no session has taken yet as \Recent; reading must leave them so.
    EXPECT_EQ(std::count_if(before.messages.begin(), before.messages.end(),
                            [](const auto& m) { return m.second.find("\\Recent") != std::string::npos; }),
              count);

    auto p = provider();
    const auto refs = all_pages(*p, "Bulk");
    ASSERT_EQ(refs.size(), static_cast<std::size_t>(count));
    // UIDs start at 1, so 0 is below the first. Requiring each UID to exceed the one before,
    // across page borders, rules out repeats as well as wrong order.
    std::uint32_t previous = 0;
    for (const auto& ref : refs) {
        const auto parsed = mail::parse_message_id(ref.remote_id);
        ASSERT_TRUE(parsed);
        EXPECT_GT(parsed->uid, previous);
        EXPECT_EQ(parsed->uidvalidity, before.uidvalidity);
        previous = parsed->uid;
    }

    // Every message byte for byte. fetch_mime opens a session of its own per message (about a tenth
    // of a second each against this server), so the whole folder goes through the same body fetch
    // on one session, and fetch_mime itself through the provider for every 50th message.
    {
        auto s = session(*dovecot_);
        ASSERT_EQ(runtime_.block_on(mail::open_folder(s, "Bulk", mail::Access::read_only)),
                  before.uidvalidity);
        std::set<std::string> fetched;
        for (const auto& ref : refs) {
            auto bytes = runtime_.block_on(mail::fetch_body(s, mail::parse_message_id(ref.remote_id)->uid));
            ASSERT_TRUE(bytes) << bytes.error().message();
            fetched.insert(sha(*bytes));
        }
        // There are as many references as distinct digests, so equal sets mean that each stored
        // message came back exactly once and unaltered.
        EXPECT_EQ(fetched, digests);
    }
    // Steps of 50 over 10,000 references make 200 calls, from position 0 to 9950.
    for (std::size_t at = 0; at < refs.size(); at += 50) {
        auto bytes = runtime_.block_on(p->fetch_mime(refs[at]));
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_TRUE(digests.contains(sha(*bytes)));
    }

    // Flags, keywords and received times: the inventory for all, export_mime for a sample.
    auto inventory =
        runtime_.block_on(p->sync_folder(folder_ref("Bulk"), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(inventory) << inventory.error().message();
    ASSERT_EQ(inventory->envelopes.size(), static_cast<std::size_t>(count));
    for (const auto& envelope : inventory->envelopes) {
        // The subject reads "Bulk 1234", so dropping five characters leaves the index. It is taken
        // from the message itself because nothing here relies on UIDs following the seeding order.
        const int index = std::stoi(envelope.subject.substr(5));
        SCOPED_TRACE(index);
        const auto& e = expected.at(index);
        // ASSERT ends the test at the first mismatch; with EXPECT one systematic error would be
        // reported thousands of times.
        ASSERT_EQ(envelope.flags, e.flags);
        ASSERT_EQ(envelope.keywords, e.keywords);
        ASSERT_EQ(envelope.received_at.unix_seconds(), e.received);
        ASSERT_EQ(envelope.folder, folder_ref("Bulk"));
    }
    // Eleven samples, at positions 0, 997 and so on up to 9970. The step shares no factor with the
    // patterns used for flags and keywords, so the samples differ in them.
    for (std::size_t at = 0; at < refs.size(); at += 997) {
        auto exported = runtime_.block_on(p->export_mime(refs[at]));
        ASSERT_TRUE(exported) << exported.error().message();
        const auto& mime = exported->mime;
        // "X-Index: " is nine characters long, and `stoi` stops at the line break after the
        // number.
        const int index = std::stoi(mime.substr(mime.find("X-Index: ") + 9));
        EXPECT_EQ(exported->meta.flags, expected.at(index).flags);
        EXPECT_EQ(exported->meta.keywords, expected.at(index).keywords);
        EXPECT_EQ(exported->meta.received_at.unix_seconds(), expected.at(index).received);
    }
    // A second inventory from the first one's checkpoint: nothing new, every message a flag update.
    auto again = runtime_.block_on(
        p->sync_folder(folder_ref("Bulk"), inventory->checkpoint, contracts::SyncWindow::All{}));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->envelopes.empty());
    EXPECT_TRUE(again->removed.empty());
    EXPECT_EQ(again->flag_updates.size(), static_cast<std::size_t>(count));

    // Covers all reading done above at once: a lost \Recent, an added \Seen or a changed date in
    // any message would make the two states differ.
    EXPECT_EQ(observe(*dovecot_, "Bulk"), before);
}

// The same reading steps at the session level against the server that poses as an older one.
TEST_F(ReadingPeers, LeanServerPagesAndFetchesByteForByte) {
    Maildir maildir(*lean_);
    const auto dir = maildir.folder("LeanBulk");
    std::set<std::string> digests;
    for (int i = 0; i < 450; ++i) {
        const auto bytes = message("Lean", i, 800);
        digests.insert(sha(bytes));
        maildir.put(dir, std::to_string(1'600'000'000 + i) + ".L" + std::to_string(i) + "P1.peer", bytes, "S",
                    1'600'000'000 + i);
    }
    const FolderState before = observe(*lean_, "LeanBulk");
    auto s = session(*lean_);
    auto validity = runtime_.block_on(mail::open_folder(s, "LeanBulk", mail::Access::read_only));
    ASSERT_TRUE(validity);
    // The search runs once and the pages below are cut out of that single result, so the session
    // level is tested without the provider's own paging call.
    protocol::Command search("UID SEARCH");
    search.raw("ALL");
    auto found = runtime_.block_on(s.run(std::move(search), limit));
    ASSERT_TRUE(found);
    std::set<std::string> fetched;
    std::uint32_t start = 0;
    std::size_t pages = 0;
    for (;;) {
        const auto page =
            mail::page_after(account_, "LeanBulk", *validity, mail::search_results(*found), start);
        ++pages;
        for (const auto& ref : page.entries) {
            const auto parsed = mail::parse_message_id(ref.remote_id);
            auto bytes = runtime_.block_on(mail::fetch_body(s, parsed->uid));
            ASSERT_TRUE(bytes) << bytes.error().message();
            fetched.insert(sha(*bytes));
            // The last UID of a page is where the next one continues. It starts at 0, before any
            // valid UID, and ends up as the page's highest because entries come in ascending
            // order.
            start = parsed->uid;
        }
        if (!page.next) break;
    }
    // This number depends on the page size: 200 per page, for example, would split 450 messages
    // into 200, 200 and 50. Changing the page size can make it wrong without any fault in the
    // paging.
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(fetched, digests);
    EXPECT_EQ(observe(*lean_, "LeanBulk"), before);
}

TEST_F(ReadingPeers, LiveSourceInventoryCompletesAndPagesListNothingTwice) {
    Maildir maildir(*dovecot_);
    const auto dir = maildir.folder("Live");
    for (int i = 0; i < 3000; ++i)
        maildir.put(dir, std::to_string(1'600'000'000 + i) + ".V" + std::to_string(i) + "P1.peer",
                    message("Live", i, 600), "", 1'600'000'000 + i);
    auto p = provider();
    // Warm the index so that the race is between commands, not with the first scan.
    ASSERT_EQ(observe(*dovecot_, "Live").messages.size(), 3000u);

    // Both variables are shared between the test thread and the writer thread, hence atomic.
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    // The writer has its own read-write session. An ASSERT inside the lambda leaves only the
    // lambda, so a failure ends the changes but the test thread still joins normally.
    std::thread other([&] {
        auto s = session(*dovecot_);
        ASSERT_TRUE(runtime_.block_on(mail::open_folder(s, "Live", mail::Access::read_write)));
        // Walks through the folder in steps of 37: 1, 38, 75 and so on to 2998, then 3035, then
        // 72. The wrap shifts the start, so the next pass touches other messages. A UID that does
        // not exist is no error for UID STORE.
        for (std::uint32_t uid = 1; !done; uid = uid % 3000 + 37) {
            protocol::Command store("UID STORE");
            // Odd UIDs gain \Flagged and even ones lose it; as the step is odd, the two mostly
            // alternate.
            store.raw(std::to_string(uid)).raw(uid % 2 ? "+FLAGS (\\Flagged)" : "-FLAGS (\\Flagged)");
            ASSERT_TRUE(runtime_.block_on(s.run(std::move(store), limit)));
            // Mail arrives now and then rather than on each turn; UID 75, the third one visited,
            // triggers the first APPEND.
            if (uid % 5 == 0) {
                protocol::Command append("APPEND");
                append.string("Live").literal(message("Arrived", static_cast<int>(uid), 300));
                ASSERT_TRUE(runtime_.block_on(s.run(std::move(append), limit)));
            }
            ++changes;
        }
    });
    for (int round = 0; round < 3; ++round) {
        auto inventory =
            runtime_.block_on(p->sync_folder(folder_ref("Live"), std::nullopt, contracts::SyncWindow::All{}));
        ASSERT_TRUE(inventory) << inventory.error().message();
        // A lower bound, because nothing is deleted while the number of arrivals depends on
        // timing.
        EXPECT_GE(inventory->envelopes.size(), 3000u);
    }

    // Pages while mail keeps arriving: every reference once, the arrivals in later pages.
    std::vector<RemoteRef> refs = all_pages(*p, "Live");
    // Has to precede the join, since the writer loops until it sees this flag.
    done = true;
    other.join();
    // Without at least one change the inventories would have run against a quiet folder and the
    // test would prove nothing about concurrency.
    EXPECT_GT(changes.load(), 0);
    std::set<std::string> unique;
    for (const auto& ref : refs)
        EXPECT_TRUE(unique.insert(ref.remote_id).second) << ref.remote_id << " listed twice";
    EXPECT_GE(refs.size(), 3000u);
}

// A TCP relay in front of Dovecot that, once the client has sent more than `threshold` bytes on one
// connection (an APPEND literal on its way), stops passing the server's answers back and closes
// both sides as soon as the server has answered: the message is stored, the client never learns it.
class CuttingRelay {
  public:
    // Port 0 lets the kernel choose a free port, which `getsockname` then reads back, so tests
    // running in parallel do not collide. The acceptor thread starts last, once the listening
    // socket and port are in place.
    CuttingRelay(std::uint16_t target, std::size_t threshold) : target_(target), threshold_(threshold) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CuttingRelay() {
        // The order matters: the flag tells the relay threads to finish, the shutdown wakes the
        // blocked `accept`, and the acceptor is joined before `relays_` is walked because it is
        // the thread that adds to that vector.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& t : relays_)
            t.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // True once some connection has passed the threshold. A test checks it to be sure that the
    // failure it saw came from the relay and not from elsewhere.
    [[nodiscard]] bool cut() const { return cut_; }

  private:
    void accept_loop() {
        while (!stopping_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            // Reached when the destructor shuts the listener down, which is the normal way out of
            // this loop.
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{
                .sin_family = AF_INET, .sin_port = htons(target_), .sin_addr = {htonl(INADDR_LOOPBACK)}};
            ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // One thread and one connection to the server per client connection, so byte counts
            // are never mixed between connections.
            relays_.emplace_back([this, client, server] { relay(client, server); });
        }
    }
    void relay(int client, int server) {
        // Counts what passes on the wire, which is TLS data here, so it runs slightly ahead of the
        // plain message size.
        std::size_t from_client = 0;
        bool armed = false;
        char buffer[65536];
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // The 200 ms timeout bounds how long an idle connection can keep the destructor waiting,
        // as `stopping_` is looked at between polls.
        while (!stopping_ && ::poll(fds, 2, 200) >= 0) {
            // Any event counts, not just POLLIN: after a hang-up or error the read returns 0 or
            // less and the loop ends.
            if (fds[0].revents) {
                const auto n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                ::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                from_client += static_cast<std::size_t>(n);
                // `exchange` hands the role to a single connection: the first to cross the
                // threshold finds false and is armed, later ones find true and pass unharmed. The
                // short circuit keeps small connections from setting the flag. Data from the
                // client is still forwarded afterwards, so the server receives the complete
                // message.
                if (from_client > threshold_ && !cut_.exchange(true)) armed = true;
            }
            if (fds[1].revents) {
                const auto n = ::read(server, buffer, sizeof buffer);
                if (n <= 0) break;
                if (armed) break;  // the server has answered the APPEND: drop it and hang up
                ::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        ::close(server);
    }

    std::uint16_t target_;
    std::size_t threshold_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    std::thread acceptor_;
    std::vector<std::thread> relays_;
};

TEST_F(ReadingPeers, AppendIsRecognisedOnRetryAfterALostAnswer) {
    Maildir maildir(*dovecot_);
    (void)maildir.folder("Appends");
    // Half of the 1 MiB message sent below, so login and other small commands pass freely and the
    // threshold is crossed in the middle of the literal, when the server's next answer is the one
    // to the APPEND. The relay is declared before the providers and is therefore destroyed after
    // them.
    CuttingRelay relay(dovecot_->port("imaps_port"), 512 * 1024);
    auto through_relay = provider(relay.port());
    auto direct = provider();

    const auto bytes = message("Appended", 1, 1024 * 1024);
    // Flags, keywords and time are all set to non-default values, so that the comparison with the
    // exported metadata further down would notice any of them getting lost.
    const contracts::MessageMeta meta{.received_at = *text::Instant::from_unix(1709646307),
                                      .flags = {.seen = true, .junk = true},
                                      .keywords = {"Work", "$Label1"}};
    const auto request = contracts::MimeImport::of(meta, contracts::SharedBytes::copy_of(bytes));

    auto lost = runtime_.block_on(through_relay->import_mime(folder_ref("Appends"), request));
    ASSERT_TRUE(relay.cut());
    ASSERT_FALSE(lost);
    // The provider cannot know whether the message was stored, and must say so instead of claiming
    // either outcome.
    EXPECT_EQ(lost.error(),
              ProviderError::invalid("IMAP APPEND status is unknown; retry will check the fingerprint"));

    // The same request, this time without the relay. It has to find the copy stored by the first
    // attempt and return its reference; the single message observed at the end shows that no
    // second copy was written.
    auto retried = runtime_.block_on(direct->import_mime(folder_ref("Appends"), request));
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_TRUE(retried->already_present());
    auto exported = runtime_.block_on(direct->export_mime(retried->target));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->mime, bytes);
    EXPECT_EQ(exported->meta, meta);
    EXPECT_EQ(observe(*dovecot_, "Appends").messages.size(), 1u);

    // A new message goes in once; the same one again is recognised.
    const auto second =
        contracts::MimeImport::of({}, contracts::SharedBytes::copy_of(message("Appended", 2, 4000)));
    auto stored = runtime_.block_on(direct->import_mime(folder_ref("Appends"), second));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_FALSE(stored->already_present());
    auto repeated = runtime_.block_on(direct->import_mime(folder_ref("Appends"), second));
    ASSERT_TRUE(repeated);
    EXPECT_TRUE(repeated->already_present());
    EXPECT_EQ(repeated->target, stored->target);
    EXPECT_EQ(observe(*dovecot_, "Appends").messages.size(), 2u);

    // The fingerprint is replaced with that of other bytes, "y" instead of "x", so the import has
    // to be refused rather than filed under a false fingerprint.
    auto wrong = contracts::MimeImport::of({}, contracts::SharedBytes::copy_of("x"));
    wrong.fingerprint = contracts::Fingerprint::sha256(std::string_view("y"));
    EXPECT_EQ(runtime_.block_on(direct->import_mime(folder_ref("Appends"), wrong)).error(),
              ProviderError::invalid("Import fingerprint does not match MIME bytes"));
}

TEST_F(ReadingPeers, SearchNewestFirstAcrossFolders) {
    Maildir maildir(*dovecot_);
    const auto a = maildir.folder("SearchA");
    const auto b = maildir.folder("SearchB");
    for (int i = 0; i < 6; ++i) {
        std::string bytes = message("Search", i, 400);
        // Messages 0, 2 and 4 match. Messages 0 to 3 go to SearchA and 4 and 5 to SearchB, which
        // puts the matches at UIDs 1 and 3 in the first folder and UID 1 in the second.
        if (i % 2 == 0) bytes += "pineapple\r\n";
        maildir.put(i < 4 ? a : b, std::to_string(1'600'000'000 + i) + ".Q" + std::to_string(i) + "P1.peer",
                    bytes, "", 1'600'000'000 + i);
    }
    auto p = provider();
    const auto validity_a = observe(*dovecot_, "SearchA").uidvalidity;
    const auto validity_b = observe(*dovecot_, "SearchB").uidvalidity;
    auto all =
        runtime_.block_on(p->search({.text = "pineapple", .folders = {"SearchA", "SearchB"}, .limit = 10}));
    ASSERT_TRUE(all) << all.error().message();
    std::vector<std::string> ids;
    for (const auto& r : *all)
        ids.push_back(r.remote_id);
    // Newest first holds within a folder, while the folders follow the order of the request:
    // message 4 in SearchB is the latest of the three and still comes last.
    EXPECT_EQ(ids, (std::vector<std::string>{mail::message_id("SearchA", validity_a, 3),
                                             mail::message_id("SearchA", validity_a, 1),
                                             mail::message_id("SearchB", validity_b, 1)}));
    // Offset and limit apply to the combined result, so skipping one of the three matches and
    // taking one yields the second, UID 1 in SearchA.
    auto window = runtime_.block_on(
        p->search({.text = "pineapple", .folders = {"SearchA", "SearchB"}, .offset = 1, .limit = 1}));
    ASSERT_TRUE(window);
    ASSERT_EQ(window->size(), 1u);
    EXPECT_EQ(window->front().remote_id, mail::message_id("SearchA", validity_a, 1));
    // A limit of 0 means no results, not an unlimited search.
    auto none = runtime_.block_on(p->search({.text = "pineapple", .folders = {"SearchA"}, .limit = 0}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A quote and a backslash are special inside an IMAP quoted string. The search only has to
    // succeed, which shows that they reach the server without breaking the command.
    auto quoted = runtime_.block_on(p->search({.text = "pine\"apple\\", .folders = {"SearchA"}, .limit = 5}));
    ASSERT_TRUE(quoted) << quoted.error().message();
    // A folder that does not exist is gone, not a connection to retry.
    auto missing = runtime_.block_on(p->search({.text = "x", .folders = {"NoSuchFolder"}, .limit = 5}));
    EXPECT_EQ(missing.error(), ProviderError::not_found());
}

TEST_F(ReadingPeers, FetchRefusalsAndEnvelopes) {
    Maildir maildir(*dovecot_);
    const auto dir = maildir.folder("Envelopes");
    for (int i = 0; i < 3; ++i)
        maildir.put(dir, std::to_string(1'600'000'000 + i) + ".E" + std::to_string(i) + "P1.peer",
                    message("Envelope", i, 300), "S", 1'600'000'000 + i);
    auto p = provider();
    const auto validity = observe(*dovecot_, "Envelopes").uidvalidity;
    // Of the four ids only the first can be served. The others name another folder, a different
    // UIDVALIDITY and a UID beyond the three messages; they are left out of the result without
    // failing the call.
    auto envelopes = runtime_.block_on(p->fetch_envelopes(
        folder_ref("Envelopes"),
        {mail::message_id("Envelopes", validity, 2), mail::message_id("Other", validity, 1),
         mail::message_id("Envelopes", validity + 1, 1), mail::message_id("Envelopes", validity, 99)}));
    ASSERT_TRUE(envelopes) << envelopes.error().message();
    ASSERT_EQ(envelopes->size(), 1u);
    EXPECT_EQ(envelopes->front().subject, "Envelope 1");
    EXPECT_TRUE(envelopes->front().flags.seen);
    EXPECT_EQ(envelopes->front().size, message("Envelope", 1, 300).size());
    EXPECT_EQ(envelopes->front().remote.remote_id, mail::message_id("Envelopes", validity, 2));

    // A UIDVALIDITY that does not match means the UID may now belong to a different message, so
    // fetching has to report the message as gone even though UID 1 exists.
    const RemoteRef stale{.account_id = account_,
                          .remote_id = mail::message_id("Envelopes", validity + 1, 1)};
    EXPECT_EQ(runtime_.block_on(p->fetch_mime(stale)).error(), ProviderError::not_found());
    const RemoteRef gone{.account_id = account_, .remote_id = mail::message_id("Envelopes", validity, 99)};
    EXPECT_EQ(runtime_.block_on(p->fetch_mime(gone)).error(), ProviderError::not_found());
    const RemoteRef other{.account_id = *contracts::LocalId::from_row_id(99), .remote_id = "Envelopes"};
    EXPECT_EQ(runtime_.block_on(p->migration_page(other, std::nullopt)).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));
    // A cursor has to be a complete message id of the folder being paged. One with parts missing
    // and one that belongs to INBOX both give a conflict, not a silent restart from the first
    // page.
    EXPECT_EQ(runtime_.block_on(p->migration_page(folder_ref("Envelopes"), R"(["Envelopes",1])")).error(),
              ProviderError::conflict());
    EXPECT_EQ(
        runtime_.block_on(p->migration_page(folder_ref("Envelopes"), mail::message_id("INBOX", validity, 1)))
            .error(),
        ProviderError::conflict());
    // UID 3 is the last message, so a valid cursor there yields an empty page with no `next`,
    // which is how paging ends.
    auto tail = runtime_.block_on(
        p->migration_page(folder_ref("Envelopes"), mail::message_id("Envelopes", validity, 3)));
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, contracts::MigrationPage{});
}

}  // namespace
}  // namespace quorvane::imap
