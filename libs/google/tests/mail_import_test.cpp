#include "gmail_fixture.hpp"

#include "quorvane/google/pending.hpp"
#include "quorvane/google/state_records.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/url/percent.hpp>

#include <gtest/gtest.h>

namespace quorvane::google {
namespace {

using json::Value;
using quorvane::testing::GmailScript;

std::string letter(std::string_view message_id, std::string_view body = "Hallo.") {
    return "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: Groet\r\nMessage-ID: " +
           std::string(message_id) + "\r\nDate: Tue, 01 Oct 2024 09:30:00 +0200\r\n\r\n" + std::string(body) +
           "\r\n";
}

contracts::MimeImport import_of(std::string mime, contracts::Flags flags,
                                std::vector<std::string> keywords = {}) {
    const contracts::MessageMeta meta{.received_at = *text::Instant::from_unix(1727767800),
                                      .flags = flags,
                                      .keywords = std::move(keywords)};
    return contracts::MimeImport::of(meta, contracts::SharedBytes(std::move(mime)));
}

class GmailImportTest : public testing::GmailTest {
  protected:
    contracts::Async<contracts::ImportOutcome> import(std::string folder, contracts::MimeImport message) {
        co_return co_await provider_->import_mime(ref(std::move(folder)), std::move(message));
    }
    // The body of the last request with this method and target start.
    Value body_of(std::string_view method, std::string_view target) const {
        const auto requests = server_->requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->method == method && it->target.substr(GmailScript::base_path.size()).starts_with(target))
                return *json::from_text<Value>(it->body);
        return Value();
    }
    std::size_t count(std::string_view method, std::string_view target) const {
        std::size_t n = 0;
        for (const auto& t : targets())
            if (t.starts_with(std::string(method) + " " + std::string(target))) ++n;
        return n;
    }
    std::string key(std::string_view folder, const contracts::MimeImport& message) const {
        return "mail-import:" + std::string(folder) + ":" + message.fingerprint.hex();
    }
};

TEST_F(GmailImportTest, InsertCarriesKeywordFolderAndFlagLabelsInOrder) {
    std::string work;
    server_->script([&](GmailScript& s) { work = s.add_user_label("Work"); });
    const auto message =
        import_of(letter("<a.1@example.com>"),
                  {.seen = false, .answered = true, .forwarded = true, .deleted = true, .junk = true},
                  {"Projecten/Ωmega"});
    const auto first = run(import("Label_1", message));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind, contracts::ImportKind::Imported);

    const Value body = body_of("POST", "messages?");
    ASSERT_EQ(targets().back(), "POST messages?internalDateSource=dateHeader");
    // The keyword's label was created first; answered and forwarded add nothing.
    EXPECT_EQ(json::to_text(body["labelIds"]), R"(["Label_2","Label_1","UNREAD","SPAM","TRASH"])");
    const std::string raw = *body["raw"].as_string();
    EXPECT_EQ(raw.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(text::base64_decode(raw, text::Base64Alphabet::url_safe, text::Base64Padding::without),
              message.mime.view());
    server_->script([&](GmailScript& s) {
        ASSERT_EQ(s.messages.front().id, first->target.remote_id);
        EXPECT_EQ(s.messages.front().internal_date_ms, 1727767800000);
    });
    const auto receipt = state_->records.at(key("Label_1", message));
    EXPECT_EQ(json::to_text(receipt),
              R"({"account_id":"3","remote_id":")" + first->target.remote_id + R"(","remote_rev":null})");

    // A second call trusts the receipt after one raw download and labels the copy again.
    const auto before = targets().size();
    const auto second = run(import("Label_1", message));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, contracts::ImportKind::AlreadyPresent);
    EXPECT_EQ(second->target, first->target);
    const auto after = targets();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              (std::vector<std::string>{"GET messages/" + first->target.remote_id + "?format=raw",
                                        "POST messages/batchModify?"}));
}

TEST_F(GmailImportTest, AllMailImportSearchesOnceAndAddsOnlyFlagLabels) {
    const auto message = import_of(letter("<b.2@example.com>"), {.seen = false, .flagged = true});
    const auto imported = run(import("quorvane:all", message));
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(count("GET", "messages?"), 1U);
    EXPECT_EQ(json::to_text(body_of("POST", "messages?")["labelIds"]), R"(["UNREAD","STARRED"])");
}

TEST_F(GmailImportTest, SearchTermOnlyForPlainMessageIds) {
    struct Case {
        std::string message_id;
        std::string expected_q;
    };
    const std::vector<Case> cases{
        {"<x.1+tag_a-b@mail.example.com>", "-in:trash -in:spam rfc822msgid:x.1+tag_a-b@mail.example.com"},
        {"<x=2@example.com>", "-in:trash -in:spam"},
        {"<x$3@example.com>", "-in:trash -in:spam"},
    };
    for (const auto& c : cases) {
        const auto before = server_->requests().size();
        const auto result = run(import("INBOX", import_of(letter(c.message_id), {.seen = true})));
        ASSERT_TRUE(result) << c.message_id;
        // The first request after the state read is the search in the folder.
        const auto search = server_->requests().at(before);
        ASSERT_NE(search.target.find("labelIds=INBOX"), std::string::npos) << search.target;
        const auto pairs = quorvane::url::form_urldecode(search.target.substr(search.target.find('?') + 1));
        const auto q =
            std::ranges::find(pairs, std::string("q"), &std::pair<std::string, std::string>::first);
        ASSERT_NE(q, pairs.end()) << c.message_id;
        EXPECT_EQ(q->second, c.expected_q);
    }
}

TEST_F(GmailImportTest, CopiesAreFoundBeforeInserting) {
    const std::string bytes = letter("<c.3@example.com>");
    std::string in_trash;
    std::string other_bytes;
    server_->script([&](GmailScript& s) {
        // Same Message-ID, other bytes: not a copy.
        other_bytes = s.add_message(letter("<c.3@example.com>", "Anders."), {"INBOX"}, 1);
        in_trash = s.add_message(bytes, {"TRASH"}, 2);
    });
    const auto found = run(import("INBOX", import_of(bytes, {.seen = true})));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->kind, contracts::ImportKind::AlreadyPresent);
    EXPECT_EQ(found->target, ref(in_trash));
    EXPECT_EQ(count("POST", "messages?"), 0U);
    server_->script([&](GmailScript& s) {
        // The copy got the folder's label and stays in Trash.
        EXPECT_EQ(s.messages.front().label_ids, (std::vector<std::string>{"TRASH", "INBOX"}));
    });

    // A copy that is already another source message's copy is passed over: this one is inserted.
    auto third = import_of(bytes, {.seen = true});
    third.copies_of_others = {ref(in_trash)};
    const auto own = run(import("quorvane:all", third));
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(own->kind, contracts::ImportKind::Imported);
    EXPECT_NE(own->target, ref(in_trash));
}

TEST_F(GmailImportTest, RefusalsBeforeAnyRequest) {
    auto mismatched = import_of(letter("<d.4@example.com>"), {});
    mismatched.fingerprint = contracts::Fingerprint::sha256(std::string_view("other"));
    EXPECT_EQ(run(import("INBOX", mismatched)),
              std::unexpected(ProviderError::invalid("MIME fingerprint mismatch")));
    EXPECT_EQ(run(import("INBOX", import_of(std::string(max_message_bytes + 1, 'x'), {}))),
              std::unexpected(ProviderError::too_large(max_message_bytes)));
    EXPECT_EQ(run(provider_->import_mime(foreign("INBOX"), import_of(letter("<d@x>"), {}))),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(state_->records.empty());
}

TEST_F(GmailImportTest, TooManyKeywordsFailBeforeTheReservation) {
    std::vector<std::string> keywords;
    for (int i = 0; i < 101; ++i)
        keywords.push_back("k" + std::to_string(i));
    const auto message = import_of(letter("<e.5@example.com>"), {}, keywords);
    EXPECT_EQ(run(import("INBOX", message)),
              std::unexpected(ProviderError::invalid("Too many Gmail labels")));
    EXPECT_FALSE(state_->records.contains(key("INBOX", message)));
    EXPECT_EQ(count("POST", "labels"), 0U);
}

TEST_F(GmailImportTest, ReservationsBlockUntilTheyExpire) {
    auto clock = use_manual_clock();
    const auto message = import_of(letter("<f.6@example.com>"), {.seen = true});
    // An attempt that broke off after its reservation, without a copy reaching Gmail.
    state_->records.emplace(key("INBOX", message), pending_marker(clock->now()));
    clock->advance(std::chrono::seconds(pending_marker_seconds) - std::chrono::seconds(1));
    EXPECT_EQ(run(import("INBOX", message)), std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(count("POST", "messages?"), 0U);

    clock->advance(std::chrono::seconds(1));
    const auto taken_over = run(import("INBOX", message));
    ASSERT_TRUE(taken_over) << taken_over.error().message();
    EXPECT_EQ(taken_over->kind, contracts::ImportKind::Imported);
    EXPECT_EQ(count("POST", "messages?"), 1U);

    // A broken-off attempt whose insert did reach Gmail: the copy is found, nothing inserted.
    const auto again = import_of(letter("<g.7@example.com>"), {.seen = true});
    std::string existing;
    server_->script(
        [&](GmailScript& s) { existing = s.add_message(std::string(again.mime.view()), {"INBOX"}, 3); });
    state_->records.emplace(key("INBOX", again), pending_marker(clock->now()));
    const auto found = run(import("INBOX", again));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->target, ref(existing));
    EXPECT_EQ(count("POST", "messages?"), 1U);
    EXPECT_EQ(read_receipt(state_->records.at(key("INBOX", again))), ref(existing));
}

TEST_F(GmailImportTest, AReceiptWhoseMessageChangedConflicts) {
    const auto message = import_of(letter("<h.8@example.com>"), {.seen = true});
    std::string other;
    server_->script(
        [&](GmailScript& s) { other = s.add_message(letter("<h.8@example.com>", "Ander."), {"INBOX"}, 1); });
    state_->records.emplace(key("INBOX", message), *receipt(ref(other)));
    EXPECT_EQ(run(import("INBOX", message)), std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(count("POST", ""), 0U);
}

}  // namespace
}  // namespace quorvane::google
