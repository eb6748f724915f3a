#pragma once
// A provider connected to the scripted JMAP server with a mail store of five role mailboxes and one
// plain folder, and helpers that read back what the provider sent.

#include "quorvane/jmap/answers.hpp"
#include "quorvane/jmap/mail.hpp"
#include "quorvane/jmap/provider.hpp"

#include "jmap_fixture.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/testing/fake_jmap_mail.hpp>

#include <gtest/gtest.h>

namespace quorvane::jmap {

inline const contracts::LocalId mail_account = *contracts::LocalId::from_row_id(7);

class MailFakeServer : public JmapFakeServerTest {
  protected:
    MailFakeServer() {
        server_->script([](testing::JmapScript& s) {
            s.mailboxes = {testing::mailbox_record("inbox", "Inbox", "inbox"),
                           testing::mailbox_record("drafts", "Drafts", "drafts"),
                           testing::mailbox_record("sent", "Sent", "sent"),
                           testing::mailbox_record("trash", "Trash", "trash"),
                           testing::mailbox_record("work", "Work")};
            s.identities = {json::Value(json::Value::Object{{"id", json::Value("id1")},
                                                            {"name", json::Value("Ann")},
                                                            {"email", json::Value("Ann@Example.com")}})};
        });
        connect();
    }

    void connect() {
        auto info = run(provider_->connect(settings(), password()));
        ASSERT_TRUE(info) << info.error().message();
    }

    contracts::RemoteRef ref(std::string id) const { return {mail_account, std::move(id), std::nullopt}; }

    static std::string message(std::string_view subject, std::string_view body = "Hello.\r\n") {
        return fmt::format(
            "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: {}\r\n"
            "Message-ID: <{}@example.com>\r\n\r\n{}",
            subject, subject, body);
    }

    static contracts::MimeImport import_of(std::string bytes, contracts::Flags flags = {},
                                           std::vector<std::string> keywords = {}) {
        contracts::MessageMeta meta{.received_at = *text::Instant::from_unix(1700000000),
                                    .flags = flags,
                                    .keywords = std::move(keywords)};
        return contracts::MimeImport::of(std::move(meta), contracts::SharedBytes(std::move(bytes)));
    }

    std::string add(std::string bytes, std::vector<std::string> mailboxes,
                    std::string received_at = "2024-01-01T00:00:00Z",
                    std::vector<std::string> keywords = {}) {
        std::string id;
        server_->script([&](testing::JmapScript& s) {
            id = testing::add_email(s, std::move(bytes), std::move(mailboxes), std::move(keywords),
                                    std::move(received_at));
        });
        return id;
    }

    template <class F>
    auto with_store(F f) {
        std::optional<decltype(f(std::declval<testing::JmapScript&>()))> out;
        server_->script([&](testing::JmapScript& s) { out.emplace(f(s)); });
        return std::move(*out);
    }

    // The method calls sent to the API since the last clear(), as (method, arguments), in the order
    // sent, several of one request one after the other.
    std::vector<std::pair<std::string, json::Value>> calls() const {
        std::vector<std::pair<std::string, json::Value>> out;
        const auto requests = server_->requests_to(testing::JmapScript::api_path);
        for (std::size_t i = seen_; i < requests.size(); ++i) {
            auto body = json::from_text<json::Value>(requests[i].body);
            if (!body || !(*body)["methodCalls"].is_array()) continue;
            for (const auto& call : *(*body)["methodCalls"].as_array())
                out.emplace_back(*call[0].as_string(), call[1]);
        }
        return out;
    }
    // The requests to the API since the last clear().
    std::size_t api_requests() const {
        return server_->requests_to(testing::JmapScript::api_path).size() - seen_;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (auto& [m, a] : calls())
            out.push_back(m);
        return out;
    }
    void clear() {
        seen_ = server_->requests_to(testing::JmapScript::api_path).size();
        uploads_seen_ = server_->requests_to(testing::JmapScript::upload_path).size();
    }
    std::size_t uploads() const {
        return server_->requests_to(testing::JmapScript::upload_path).size() - uploads_seen_;
    }

    std::shared_ptr<JmapProvider> provider_ =
        JmapProvider::create(mail_account, runtime_.executor(), options());
    std::size_t seen_ = 0;
    std::size_t uploads_seen_ = 0;
};

// The fixed text of an invalid-data error, else the whole message.
inline std::string detail(const contracts::ProviderError& error) {
    if (const auto* invalid = error.get_if<contracts::ProviderError::Invalid>()) return invalid->detail;
    return error.message();
}

inline json::Value parse_json(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

}  // namespace quorvane::jmap
