// The workspace provider's mail against a real JMAP server: Cyrus 3.6 behind its HTTPS front
// (tests/peers/cyrus.sh). Cyrus refuses "ifInState" on Email/import, which every import sends, so
// the tests that import reach Cyrus through the front's lane that takes that one guard out
// ("/lane/unguarded-import/"); one test shows the refusal on the plain path. Every other request,
// guards on Email/set included, reaches Cyrus unchanged. Cyrus keeps its state across the test cases,
// so each case works in folders of its own.

#include "quorvane/jmap/answers.hpp"
#include "quorvane/jmap/mail.hpp"
#include "quorvane/jmap/provider.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/peer_env.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <random>
#include <stdexcept>

namespace quorvane::jmap {
namespace {

using contracts::ImportKind;
using contracts::ProviderError;

// Every provider the fixture creates gets this id, and the last case puts it into a RemoteRef
// built by hand, so that reference belongs to the same account as the ones the server's folders
// produce. The result of from_row_id is dereferenced unchecked, which relies on 3 being a valid
// row id.
const contracts::LocalId account = *contracts::LocalId::from_row_id(3);

// Gives the refusal text of an Invalid error and falls back to the general message for any other
// kind. A test that compares the text therefore also fails when the error is of the wrong kind,
// and the mismatch prints what came instead.
std::string detail(const ProviderError& error) {
    if (const auto* invalid = error.get_if<ProviderError::Invalid>()) return invalid->detail;
    return error.message();
}

// GoogleTest builds a new fixture object for each case, so the runtime, the provider and the
// suffix start afresh while the folders on the server remain. The helpers block until the
// provider's coroutines finish, which lets the cases read as plain sequential steps.
class MailCyrusPeer : public ::testing::Test {
  protected:
    // The environment must be loaded first, because make() reads the certificate, user and
    // password from env_. When it is missing, the fatal assertion leaves SetUp and GoogleTest does
    // not run the case's body, so no case meets a null provider_.
    void SetUp() override {
        auto env = testing::load_peer_env("QUORVANE_PEER_CYRUS");
        ASSERT_TRUE(env) << "QUORVANE_PEER_CYRUS is not set; run this test through ctest";
        env_ = std::move(*env);
        std::random_device random;
        // Always eight hex digits, padded with zeros: a draw of 0x1a2b gives "00001a2b". Folder
        // names, subjects and Message-IDs carry it, which keeps them apart from what earlier runs
        // left on the server.
        suffix_ = fmt::format("{:08x}", random());
        // The path is appended without a separator, so base_url has to end in a slash.
        provider_ = make(env_.values["base_url"] + "lane/unguarded-import/jmap/");
    }

    // Builds a provider for one session URL and connects it before returning, so callers can use
    // it at once. ASSERT macros do not work in a function that returns a value; a failed connect
    // is therefore only recorded, and the case goes on with an unconnected provider.
    std::shared_ptr<JmapProvider> make(const std::string& session_url) {
        transport::ClientOptions o;
        o.trust_anchors = tls::TrustAnchors::only(env_.ca_pem);
        o.total_timeout = std::chrono::seconds(60);
        auto provider = JmapProvider::create(account, runtime_.executor(), o);
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                            .email = env_.values["user"],
                                            .display_name = "Cyrus",
                                            .colour = "#000000",
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{"jmap_session_url", session_url}}};
        auto info = run(provider->connect(
            settings, contracts::Credentials::Password{contracts::SecretString(env_.values["user"]),
                                                       contracts::SecretString(env_.values["password"])}));
        EXPECT_TRUE(info) << info.error().message();
        return provider;
    }

    // Bridges the coroutine interface to the test thread: it takes ownership of the awaitable and
    // returns only when the work has its result. Consecutive run() calls therefore never overlap,
    // and each step sees what the one before it did on the server.
    template <class T>
    T run(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }

    // A new top-level folder of this test case; the case stops when it cannot be made.
    contracts::RemoteFolder folder(const std::string& name) {
        // With suffix 1a2b3c4d, folder("import") creates "import-1a2b3c4d".
        auto made = run(provider_->create_folder(std::nullopt, name + "-" + suffix_));
        // An exception is used because a fatal assertion cannot leave a function that returns a
        // value.
        if (!made) throw std::runtime_error("cannot create folder: " + made.error().message());
        return *made;
    }

    // Destroys the folder with the messages that are only there, as another client would; whether
    // Cyrus did.
    bool destroy_with_messages(const contracts::RemoteFolder& gone) {
        auto connection = run(provider_->session());
        if (!connection) return false;
        // This goes to the server as a raw method call instead of through delete_folder, so the
        // provider's own folder deletion plays no part in the removal. The onDestroyRemoveEmails
        // argument is needed because the mailboxes destroyed here still hold messages.
        auto destroyed = run(
            (*connection)
                ->call("Mailbox/set",
                       json::Value(json::Value::Object{
                           {"destroy", json::Value(json::Value::Array{json::Value(gone.remote.remote_id)})},
                           {"onDestroyRemoveEmails", json::Value(true)}})));
        if (!destroyed) return false;
        // A Mailbox/set call can succeed as a whole and still refuse the single mailbox, so
        // success is read from the list of destroyed ids. One id was asked for, hence exactly one
        // entry; a missing list or one of another type counts as failure.
        const auto* list = (*destroyed)["destroyed"].as_array();
        return list != nullptr && list->size() == 1;
    }

    std::string message(std::string_view subject) const {
        return fmt::format(
            "From: {0}\r\nTo: {0}\r\nSubject: {1} {2}\r\nMessage-ID: <{1}.{2}@peer.test>\r\n"
            "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nBody of {1}.\r\n",
            env_.values.at("user"), subject, suffix_);
    }

    // The received time 1704103200 is 1 January 2024, 10:00 UTC, the same moment as the Date
    // header message() writes. Flags left out mean none are set.
    static contracts::MimeImport import_of(std::string bytes, contracts::Flags flags = {}) {
        return contracts::MimeImport::of(
            contracts::MessageMeta{
                .received_at = *text::Instant::from_unix(1704103200), .flags = flags, .keywords = {}},
            contracts::SharedBytes(std::move(bytes)));
    }

    testing::PeerEnv env_;
    std::string suffix_;
    // Declared before provider_, so it is destroyed after it: the provider holds this runtime's
    // executor and must not outlive it.
    rt::Runtime runtime_{2, 1};
    std::shared_ptr<JmapProvider> provider_;
};

TEST_F(MailCyrusPeer, MailboxesAreListedCreatedRenamedAndDeleted) {
    auto listed = run(provider_->list_folders());
    ASSERT_TRUE(listed) << listed.error().message();
    auto connection = run(provider_->session());
    ASSERT_TRUE(connection);
    for (auto role : {contracts::FolderRole::Inbox, contracts::FolderRole::Drafts,
                      contracts::FolderRole::Sent, contracts::FolderRole::Trash}) {
        auto found = run(provider_->role_folder(*connection, role));
        EXPECT_TRUE(found) << found.error().message();
    }
    auto parent = folder("parent");
    auto child = run(provider_->create_folder(parent.remote, "child"));
    ASSERT_TRUE(child) << child.error().message();
    // The child needs no suffix of its own, because its path starts with the parent's unique name.
    EXPECT_EQ(child->full_path, parent.full_path + "/child");
    ASSERT_TRUE(run(provider_->rename_folder(child->remote, "renamed")));
    // The order matters: the parent is tried while the child exists, then the child goes, then the
    // parent. The last deletion also shows that the refused attempt left the parent in place. The
    // child is deleted through the reference from before its rename, so that reference has to
    // survive renaming.
    auto with_child = run(provider_->delete_folder(parent.remote));
    ASSERT_FALSE(with_child) << "Cyrus refuses to delete a mailbox with children";
    ASSERT_TRUE(run(provider_->delete_folder(child->remote)));
    ASSERT_TRUE(run(provider_->delete_folder(parent.remote)));
    auto inbox = run(provider_->role_folder(*connection, contracts::FolderRole::Inbox));
    ASSERT_TRUE(inbox);
    auto refused = run(provider_->delete_folder(inbox->remote));
    ASSERT_FALSE(refused);
    // The exact text is compared so that a refusal for some other reason does not pass.
    EXPECT_EQ(detail(refused.error()), "Role folders cannot be deleted");
}

TEST_F(MailCyrusPeer, ImportIsVerifiedRecognisedExportedAndInventoried) {
    auto target = folder("import");
    const std::string bytes = message("import");
    auto first = run(provider_->import_mime(target.remote, import_of(bytes, {.seen = true})));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind, ImportKind::Imported);
    // The same bytes come again, this time without the seen flag. The outcome must name the first
    // message, and the export below still expects seen to be set, so a repeated import must not
    // reset flags.
    auto again = run(provider_->import_mime(target.remote, import_of(bytes)));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (contracts::ImportOutcome{ImportKind::AlreadyPresent, first->target}));

    // Cyrus answers the same bytes in another mailbox with "alreadyExists": the copy is verified and
    // filed into that mailbox too.
    auto other = folder("other");
    auto filed = run(provider_->import_mime(other.remote, import_of(bytes)));
    ASSERT_TRUE(filed) << filed.error().message();
    // One message now sits in two mailboxes under a single id, which the membership check below
    // depends on.
    EXPECT_EQ(filed->target, first->target);

    auto exported =
        run(provider_->export_mime_with_memberships(first->target, {target.remote, other.remote}));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->message.mime, bytes);
    EXPECT_TRUE(exported->message.meta.flags.seen);
    // Vectors compare in order, so the memberships must come back in the order the folders were
    // asked about.
    EXPECT_EQ(exported->memberships, (std::vector<contracts::RemoteRef>{target.remote, other.remote}));

    auto page = run(provider_->migration_page(target.remote, std::nullopt));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->entries, (std::vector<contracts::RemoteRef>{first->target}));
    // The single message fits on the first page, so no cursor may follow.
    EXPECT_FALSE(page->next);
    auto identity = run(provider_->migration_identity());
    // Two checks in one: the call succeeded, and the value it returned is itself set.
    ASSERT_TRUE(identity && *identity);
}

TEST_F(MailCyrusPeer, ImportGuardIsRefusedOnThePlainPath) {
    // A second provider connects without the lane, while the folder is still made through
    // provider_. Both use the same account and server, so the folder's reference is valid for
    // either.
    auto plain = make(env_.values["session_url"]);
    auto target = folder("plain");
    auto refused = run(plain->import_mime(target.remote, import_of(message("plain"))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(detail(refused.error()), "JMAP server rejected the operation");
}

// Takes a full synchronisation as the baseline, changes each message in a different way, and then
// checks that the delta from that checkpoint reports each change in its proper place.
TEST_F(MailCyrusPeer, ChangesAndSynchronisation) {
    auto inbox = folder("sync");
    auto other = folder("moved");
    std::vector<contracts::RemoteRef> messages;
    for (const char* subject : {"one", "two", "three"}) {
        auto imported = run(provider_->import_mime(inbox.remote, import_of(message(subject))));
        ASSERT_TRUE(imported) << imported.error().message();
        messages.push_back(imported->target);
    }
    // No checkpoint is passed, so the whole folder is listed; the checkpoint returned here is the
    // starting point for the delta.
    auto full = run(provider_->sync_folder(inbox.remote, std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->envelopes.size(), 3u);

    ASSERT_TRUE(
        run(provider_->set_flags({messages[0]}, contracts::FlagsPatch{.seen = true, .flagged = true})));
    ASSERT_TRUE(run(provider_->set_keywords({messages[0]}, {"project"}, {})));
    // "two" is copied and stays in this folder, while "three" is moved and leaves it. Only the
    // move may show up as a removal.
    ASSERT_TRUE(run(provider_->copy_messages({messages[1]}, other.remote)));
    ASSERT_TRUE(run(provider_->move_messages({messages[2]}, other.remote)));
    auto added = run(provider_->import_mime(inbox.remote, import_of(message("four"))));
    ASSERT_TRUE(added);

    auto delta = run(provider_->sync_folder(inbox.remote, full->checkpoint, contracts::SyncWindow::All{}));
    ASSERT_TRUE(delta) << delta.error().message();
    // Of all the changes, only "four" is new to the folder. "one" changed its flags and belongs in
    // flag_updates, and "two" never left, so a second envelope would mean a known message was
    // reported as new.
    ASSERT_EQ(delta->envelopes.size(), 1u);
    EXPECT_EQ(delta->envelopes[0].remote, added->target);
    EXPECT_EQ(delta->removed, (std::vector<std::string>{messages[2].remote_id}));
    bool flagged = false;
    // Other updates may appear in the list, so only those for "one" are looked at; if there are
    // several, the last one decides.
    for (const auto& update : delta->flag_updates)
        if (update.remote == messages[0]) flagged = update.flags.flagged && update.flags.seen;
    EXPECT_TRUE(flagged);

    auto envelopes =
        run(provider_->fetch_envelopes(other.remote, {messages[1].remote_id, messages[2].remote_id}));
    ASSERT_TRUE(envelopes);
    // "two" arrived by the copy and "three" by the move, both under their original ids.
    EXPECT_EQ(envelopes->size(), 2u);

    ASSERT_TRUE(run(provider_->delete_messages({messages[1]}, false)));
    // The list includes "two", which the previous call already deleted, so this call has to
    // succeed for such a message as well.
    ASSERT_TRUE(run(provider_->delete_messages(messages, true)));
    auto gone = run(provider_->export_mime(messages[0]));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().get_if<ProviderError::NotFound>());
}

TEST_F(MailCyrusPeer, DraftsAreReplacedAndMessagesSent) {
    auto connection = run(provider_->session());
    ASSERT_TRUE(connection);
    auto drafts = run(provider_->role_folder(*connection, contracts::FolderRole::Drafts));
    ASSERT_TRUE(drafts) << drafts.error().message();
    auto first = run(
        provider_->save_draft(drafts->remote, contracts::SharedBytes(message("draft one")), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    // Passing the first draft makes this save a replacement: the new draft is stored and the old
    // one must no longer be exportable.
    auto second =
        run(provider_->save_draft(drafts->remote, contracts::SharedBytes(message("draft two")), *first));
    ASSERT_TRUE(second) << second.error().message();
    auto old = run(provider_->export_mime(*first));
    ASSERT_FALSE(old);
    // Drafts is the account's shared folder, not one made for this case, so the remaining draft is
    // removed here.
    ASSERT_TRUE(run(provider_->delete_messages({*second}, true)));

    const contracts::SmtpEnvelope envelope{.from = env_.values["user"], .to = {env_.values["user"]}};
    auto sent = run(provider_->send(contracts::SharedBytes(message("sent")), envelope, true));
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(sent->remote);
    auto stored = run(provider_->export_mime_with_memberships(*sent->remote, {drafts->remote}));
    ASSERT_TRUE(stored) << stored.error().message();
    // Drafts is the only folder asked about, so an empty list means the sent message is not there.
    EXPECT_TRUE(stored->memberships.empty()) << "filed into Sent, out of Drafts";
    EXPECT_FALSE(stored->message.meta.flags.draft);

    auto receipt = run(provider_->send(
        contracts::SharedBytes(message("dsn")),
        contracts::SmtpEnvelope{
            .request_delivery_receipt = true, .from = env_.values["user"], .to = {env_.values["user"]}},
        false));
    // Whether receipts work depends on what the server's session advertises, so both outcomes are
    // accepted, each with its own check: without support the send must fail with exactly this
    // error, with it the send must succeed.
    if (!run(provider_->session()).value()->session.supports_delivery_receipts()) {
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error(),
                  ProviderError::unsupported("This JMAP server does not advertise delivery receipts (DSN)"));
    } else {
        EXPECT_TRUE(receipt) << receipt.error().message();
    }
}

// Another client deletes a mailbox, its messages with it, while the inventory reads it: the next page,
// first or later, answers NotFound rather than an empty mailbox or a broken page.
TEST_F(MailCyrusPeer, MailboxDeletedWhileInventoriedAnswersNotFound) {
    auto gone = folder("gone");
    for (const char* subject : {"gone-1", "gone-2"}) {
        auto imported = run(provider_->import_mime(gone.remote, import_of(message(subject))));
        ASSERT_TRUE(imported) << imported.error().message();
    }
    auto connection = run(provider_->session());
    ASSERT_TRUE(connection);
    // Where a page of one message would have left the inventory of this mailbox.
    auto query = run(
        (*connection)
            ->call("Email/query", json::Value(json::Value::Object{
                                      {"filter", json::Value(json::Value::Object{
                                                     {"inMailbox", json::Value(gone.remote.remote_id)}})}})));
    ASSERT_TRUE(query) << query.error().message();
    const std::string* state = (*query)["queryState"].as_string();
    ASSERT_NE(state, nullptr);
    // Both messages fit on one page, so the provider would hand out no cursor here. This one is
    // built by hand at position 1 with the server's real query state, and that state has to be
    // fetched while the mailbox still exists.
    const auto later = mail::next_cursor(gone.remote.remote_id, *state, 1, true);
    auto first = run(provider_->migration_page(gone.remote, std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    // Shows that the mailbox was readable and held both messages, so the NotFound below can only
    // come from its destruction.
    ASSERT_EQ(first->entries.size(), 2U);

    ASSERT_TRUE(destroy_with_messages(gone));

    // The empty cursor asks for the first page, the other one resumes after the first message.
    for (const auto& cursor : {std::optional<std::string>(), later}) {
        SCOPED_TRACE(cursor.value_or("first page"));
        auto page = run(provider_->migration_page(gone.remote, cursor));
        ASSERT_FALSE(page) << page->entries.size() << " messages listed";
        EXPECT_EQ(page.error(), ProviderError::not_found()) << page.error().message();
    }
}

// A mailbox another client destroyed with its messages: an import into it is NotFound, for the
// destination to find the mailbox again, never a sign-in. Cyrus 3.6 takes an import naming a mailbox
// just destroyed and then holds no such message (the read-back finds none); one naming a mailbox it
// never had is refused with "mailboxIds" invalid, and the mailbox itself answers that it is gone.
TEST_F(MailCyrusPeer, ImportIntoAMailboxDestroyedMeanwhileIsNotFound) {
    auto gone = folder("destroyed");
    auto first = run(provider_->import_mime(gone.remote, import_of(message("destroyed-1"))));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(destroy_with_messages(gone));

    // The message that was only there went with it.
    auto copy = run(provider_->fetch_mime(first->target));
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), ProviderError::not_found());

    // An id made up here that the server never issued; the suffix keeps it distinct between runs.
    const contracts::RemoteRef never{account, "never-" + suffix_, std::nullopt};
    for (const auto& target : {gone.remote, never}) {
        SCOPED_TRACE(target.remote_id);
        // Each target gets a message of its own, so neither import can be answered as a duplicate
        // of an earlier one.
        auto imported = run(provider_->import_mime(target, import_of(message("after-" + target.remote_id))));
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error(), ProviderError::not_found()) << imported.error().message();
    }
}

}  // namespace
}  // namespace quorvane::jmap
