/*
 * Gives tests settable answers, recorded calls and compact text forms for the contract interfaces.
 * A test sets an answer field, runs a default that builds on the operation, then compares the log
 * with texts in the form that describe makes; describe_outcome does the same for results. Log
 * entries are added inside the coroutine bodies, so they appear when an operation runs and keep
 * the order of the calls. Answers and logs are plain members without a lock: set them before the
 * operation starts and read them after it has finished.
 */
#pragma once
// Test doubles for the provider and service interfaces: each implements only the operations an
// interface requires, so that every default runs as the interface defines it. Calls are logged
// as short texts ("move_messages([3:m1] -> 3:B)") so a test can assert exactly what a default
// asked of the required operations.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/provider.hpp"

namespace quorvane::contracts::testing {

// Needs a positive value: the result of from_row_id is dereferenced without a check.
inline LocalId id(std::int64_t value) {
    return *LocalId::from_row_id(value);
}

inline RemoteRef ref(std::int64_t account, std::string remote_id,
                     std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{
        .account_id = id(account), .remote_id = std::move(remote_id), .remote_rev = std::move(rev)};
}

// "3:m1", or "3:m1@rev" with a revision.
inline std::string describe(const RemoteRef& r) {
    // An empty revision still leaves a trailing @, so the text tells it apart from an absent one.
    return r.account_id.to_string() + ":" + r.remote_id + (r.remote_rev ? "@" + *r.remote_rev : "");
}

// Lets the list overload below take plain server IDs as well as references.
inline std::string describe(const std::string& text) {
    return text;
}

// For std::string elements the call finds just the overloads declared above, since
// argument-dependent lookup searches std and not this namespace, so the string overload must stay
// ahead of this template. A list whose elements have no description drops out of overload
// resolution instead of breaking the build, which describe_outcome relies on.
template <class T>
requires requires(const T& item) {
    describe(item);
}
std::string describe(const std::vector<T>& list) {
    std::string out = "[";
    for (const auto& item : list) {
        if (out.size() > 1) out += ",";
        out += describe(item);
    }
    // An empty list gives "[]", so a call with nothing in it still shows in the log.
    return out + "]";
}

// The memberships; the exported bytes are the fake's fixed answer.
inline std::string describe(const MimeExportWithMemberships& exported) {
    return describe(exported.memberships);
}

// Sets just the two references that identify an envelope; the other fields keep their defaults.
inline RemoteEnvelope envelope(RemoteRef message, RemoteRef folder) {
    return RemoteEnvelope{.remote = std::move(message), .folder = std::move(folder)};
}

// "ok" and a description of the value where it has one, or "error: <message>".
template <class T>
asio::awaitable<std::string> describe_outcome(Async<T> operation) {
    // Awaiting uses up the operation, so it is moved in and must not be touched afterwards.
    auto result = co_await std::move(operation);
    if (!result) co_return "error: " + result.error().message();
    // An operation that returns void has no value to describe, so the test is false and the plain
    // "ok" is used. It must be if constexpr, because the describe call would not compile for such
    // a type. A list with message m1 of account 3 gives "ok [3:m1]".
    if constexpr (requires { describe(*result); }) {
        co_return "ok " + describe(*result);
    } else {
        co_return "ok";  // a value no test looks into
    }
}

// The operations fall into two groups. Fetching envelopes, moving, deleting and exporting log
// their arguments and answer from the fields below; the others log their bare name and fail
// through unexpected_call.
class RecordingMail : public MailProvider {
  public:
    std::vector<std::string> mail_calls;

    // What the operations that defaults build on answer.
    std::expected<MimeExport, ProviderError> export_answer = MimeExport{.mime = "Subject: x\r\n\r\nbody"};
    // By folder server id; a folder without an entry holds nothing.
    std::map<std::string, std::expected<std::vector<RemoteEnvelope>, ProviderError>> envelopes_by_folder;
    // Succeeds with no new references until a test sets something else; the answer does not depend
    // on the messages passed in.
    std::expected<std::vector<RemoteRef>, ProviderError> move_answer = std::vector<RemoteRef>{};
    // A default-constructed expected<void> holds success, so deletes succeed until a test assigns
    // an error.
    std::expected<void, ProviderError> delete_answer;

    Async<std::vector<RemoteFolder>> list_folders() override { co_return unexpected_call("list_folders"); }
    Async<RemoteFolder> create_folder(std::optional<RemoteRef>, std::string) override {
        co_return unexpected_call("create_folder");
    }
    Async<void> rename_folder(RemoteRef, std::string) override { co_return unexpected_call("rename_folder"); }
    Async<void> delete_folder(RemoteRef) override { co_return unexpected_call("delete_folder"); }
    Async<MailSyncBatch> sync_folder(RemoteRef, std::optional<std::string>, SyncWindow) override {
        co_return unexpected_call("sync_folder");
    }
    Async<std::vector<RemoteEnvelope>> fetch_envelopes(RemoteRef folder,
                                                       std::vector<std::string> ids) override {
        // The requested IDs go into the log but do not filter the answer: the list set for the
        // folder comes back whole. The lookup goes by the folder's server ID and leaves its
        // account out.
        mail_calls.push_back("fetch_envelopes(" + describe(folder) + ", " + describe(ids) + ")");
        auto found = envelopes_by_folder.find(folder.remote_id);
        if (found == envelopes_by_folder.end()) co_return std::vector<RemoteEnvelope>{};
        // The entry is itself an expected, so a test can make one folder fail while others answer.
        co_return found->second;
    }
    Async<Bytes> fetch_mime(RemoteRef) override { co_return unexpected_call("fetch_mime"); }
    Async<Bytes> fetch_part(RemoteRef, std::string) override { co_return unexpected_call("fetch_part"); }
    Async<std::unique_ptr<PushStream>> subscribe_push(std::vector<RemoteRef>) override {
        co_return unexpected_call("subscribe_push");
    }
    Async<void> set_flags(std::vector<RemoteRef>, FlagsPatch) override {
        co_return unexpected_call("set_flags");
    }
    Async<void> set_keywords(std::vector<RemoteRef>, std::vector<std::string>,
                             std::vector<std::string>) override {
        co_return unexpected_call("set_keywords");
    }
    Async<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override {
        // Logged ahead of the answer, so a move set to fail is recorded as well.
        mail_calls.push_back("move_messages(" + describe(messages) + " -> " + describe(target) + ")");
        co_return move_answer;
    }
    Async<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef>, RemoteRef) override {
        co_return unexpected_call("copy_messages");
    }
    Async<void> delete_messages(std::vector<RemoteRef> messages, bool permanently) override {
        // Gives "delete_messages([3:m1])" or "delete_messages([3:m1], permanently)", so a test can
        // tell the two kinds of delete apart.
        mail_calls.push_back("delete_messages(" + describe(messages) +
                             (permanently ? ", permanently)" : ")"));
        co_return delete_answer;
    }
    Async<RemoteRef> save_draft(RemoteRef, SharedBytes, std::optional<RemoteRef>) override {
        co_return unexpected_call("save_draft");
    }
    Async<SendReceipt> send(SharedBytes, SmtpEnvelope, bool) override { co_return unexpected_call("send"); }
    Async<std::vector<RemoteRef>> search(SearchQuery) override { co_return unexpected_call("search"); }
    Async<MimeExport> export_mime(RemoteRef message) override {
        mail_calls.push_back("export_mime(" + describe(message) + ")");
        co_return export_answer;
    }
    Async<ImportOutcome> import_mime(RemoteRef, MimeImport) override {
        co_return unexpected_call("import_mime");
    }

  private:
    // Operations no default may use: the call is logged, so a test sees it, and it fails.
    std::unexpected<ProviderError> unexpected_call(std::string name) {
        // The name is copied into the log because the error text below still needs it. The
        // returned std::unexpected converts to whichever expected type the calling operation has,
        // so one helper serves them all.
        mail_calls.push_back(name);
        return std::unexpected(ProviderError::invalid("fake: " + name));
    }
};

// Has no settable answers: the required operations log their name and fail. An empty
// calendar_calls therefore proves that a default managed without them.
class RecordingCalendar : public CalendarProvider {
  public:
    std::vector<std::string> calendar_calls;

    Async<std::vector<RemoteCalendar>> list_calendars() override {
        co_return unexpected_call("list_calendars");
    }
    Async<CalendarChanges> sync_calendar(RemoteRef, std::optional<std::string>, DateRange) override {
        co_return unexpected_call("sync_calendar");
    }
    Async<std::string> fetch_event_ical(RemoteRef) override { co_return unexpected_call("fetch_event_ical"); }
    Async<RemoteRef> upsert_event(RemoteRef, std::string, std::optional<RemoteRef>, bool) override {
        co_return unexpected_call("upsert_event");
    }
    Async<void> delete_event(RemoteRef, bool) override { co_return unexpected_call("delete_event"); }
    Async<void> respond(RemoteRef, ParticipationStatus, std::optional<std::string>) override {
        co_return unexpected_call("respond");
    }
    Async<std::vector<FreeBusy>> freebusy(std::vector<std::string>, DateRange) override {
        co_return unexpected_call("freebusy");
    }
    Async<std::string> export_ical(RemoteRef) override { co_return unexpected_call("export_ical"); }
    Async<ImportOutcome> import_ical(RemoteRef, std::string, std::string) override {
        co_return unexpected_call("import_ical");
    }

  private:
    std::unexpected<ProviderError> unexpected_call(std::string name) {
        calendar_calls.push_back(name);
        return std::unexpected(ProviderError::invalid("fake: " + name));
    }
};

// A provider with only the base operations a provider must supply; connect answers what the test
// configured and remembers what it was given.
class BareProvider : public Provider {
  public:
    // Returned unchanged by connect, however often it is called; a success with an empty
    // ConnectInfo until a test replaces it.
    std::expected<ConnectInfo, ProviderError> connect_answer = ConnectInfo{};
    // Gains one entry per connect, so its length gives the number of calls. The credentials are
    // not kept.
    std::vector<AccountSettings> connected_with;

    AccountKind kind() const noexcept override { return AccountKind::CalDav; }
    Async<ConnectInfo> connect(AccountSettings settings, Credentials /*credentials*/) override {
        connected_with.push_back(std::move(settings));
        co_return connect_answer;
    }
    asio::awaitable<CapabilitySet> capabilities() override { co_return CapabilitySet{}; }
};

}  // namespace quorvane::contracts::testing
