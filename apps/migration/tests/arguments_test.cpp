// The readers of the commands' arguments: which JSON forms each accepts and the exact refusals.

#include "quorvane/app/arguments.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/json/json.hpp"

namespace quorvane::app {
namespace {

using contracts::AccountKind;
using contracts::AccountSettings;
using contracts::Credentials;
using contracts::LocalId;
using migration::model::Selection;

struct Case {
    std::string input;     // JSON text of the argument's value
    std::string expected;  // "ok: ..." with a summary of the value, or the reader's message
};

json::Value parse(const std::string& text) {
    auto value = json::from_text<json::Value>(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

template <class T, class Show>
void run_table(const std::vector<Case>& cases, Show show) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto read = read_value<T>(parse(c.input));
        EXPECT_EQ(read ? "ok: " + show(*read) : read.error(), c.expected);
    }
}

TEST(LocalIdReader, AcceptsDecimalDigitsOfAPositiveRowIdOnly) {
    const std::string twenty_one_zeros(21, '0');
    run_table<LocalId>(
        {
            {R"("42")", "ok: 42"},
            {R"("0042")", "ok: 42"},
            {"\"" + twenty_one_zeros + "1\"", "ok: 1"},
            {R"("9223372036854775807")", "ok: 9223372036854775807"},
            {R"("0")", "ID must be a positive SQLite row ID"},
            {R"("9223372036854775808")", "ID must be a positive SQLite row ID"},
            {R"("18446744073709551615")", "ID must be a positive SQLite row ID"},
            {R"("18446744073709551616")", "ID out of range"},
            {R"("99999999999999999999999")", "ID out of range"},
            {R"("")", "ID must contain decimal digits"},
            {R"("+42")", "ID must contain decimal digits"},
            {R"("-1")", "ID must contain decimal digits"},
            {R"(" 42")", "ID must contain decimal digits"},
            {R"("42 ")", "ID must contain decimal digits"},
            {R"("4.2")", "ID must contain decimal digits"},
            {"42", "invalid type: integer `42`, expected a string"},
        },
        [](LocalId id) { return id.to_string(); });
}

TEST(AccountKindReader, TakesTheCaseByExactNameAsStringOrSingleKeyMap) {
    run_table<AccountKind>(
        {
            {R"("Imap")", "ok: Imap"},
            {R"({"Imap":null})", "ok: Imap"},
            {R"("Vantrel")", "ok: Vantrel"},
            {R"("imap")",
             "unknown variant `imap`, expected one of `Vantrel`, `ExchangeEws`, `MicrosoftGraph`, `Imap`, "
             "`CalDav`, `Pop3`, `Gmail`, `Local`"},
            {R"({"Imap":1})", "invalid type: integer `1`, expected unit variant"},
            {R"({"Imap":null,"Pop3":null})", "invalid value: map, expected map with a single key"},
            {R"({})", "invalid value: map, expected map with a single key"},
            {"5", "invalid type: integer `5`, expected string or map"},
        },
        [](AccountKind kind) {
            return std::string(json::to_text(kind)).substr(1, json::to_text(kind).size() - 2);
        });
}

TEST(CredentialsReader, ReadsTheThreeCasesAndNamesTheFirstMissingMember) {
    auto show = [](const Credentials& c) {
        return std::visit(
            [](const auto& v) -> std::string {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Credentials::None>) {
                    return "None";
                } else if constexpr (std::is_same_v<V, Credentials::Password>) {
                    return "Password " + std::string(v.username.reveal()) + "/" +
                           std::string(v.password.reveal());
                } else {
                    return "Bearer " + std::string(v.access_token.reveal());
                }
            },
            c.value());
    };
    run_table<Credentials>(
        {
            {R"("None")", "ok: None"},
            {R"({"None":null})", "ok: None"},
            {R"({"Password":{"username":"u","password":"p","extra":1}})", "ok: Password u/p"},
            {R"({"Bearer":{"access_token":"t"}})", "ok: Bearer t"},
            {R"({"Password":{"username":"u"}})", "missing field `password`"},
            {R"({"Password":{}})", "missing field `username`"},
            // The credential codec never repeats what it was sent, not even a case name.
            {R"("Password")", "invalid type: unit variant, expected struct variant"},
            {R"("Token")", "unknown variant, expected one of `None`, `Password`, `Bearer`"},
        },
        show);
}

TEST(AccountSettingsReader, ReadsObjectAndArrayFormsWithExactRefusals) {
    auto show = [](const AccountSettings& s) {
        std::string out = s.email + "|" + s.display_name + "|" + s.colour + "|" +
                          (s.sync_window.is_all() ? "All" : std::to_string(*s.sync_window.days()));
        for (const auto& [key, value] : s.endpoints)
            out += "|" + key + "=" + value;
        return out;
    };
    run_table<AccountSettings>(
        {
            {R"({"kind":"Imap","email":"a@b.test","display_name":"A","colour":"#fff","sync_window":"All",)"
             R"("endpoints":{"smtp_host":"s","imap_host":"i"},"order":3})",
             "ok: a@b.test|A|#fff|All|imap_host=i|smtp_host=s"},
            {R"(["Imap","a@b.test","A","#fff",{"Days":30},{}])", "ok: a@b.test|A|#fff|30"},
            {R"({"kind":"Imap","email":"a@b.test","display_name":"A","colour":null,"sync_window":"All",)"
             R"("endpoints":{}})",
             "invalid type: null, expected a string"},
            {R"({"kind":"Imap","email":"a@b.test","display_name":"A","colour":"#fff","sync_window":"All"})",
             "missing field `endpoints`"},
            {R"({})", "missing field `kind`"},
            {R"(["Imap","a@b.test","A","#fff","All"])",
             "invalid length 5, expected struct AccountSettings with 6 elements"},
            {R"(["Imap","a@b.test","A","#fff","All",{},1])",
             "invalid length 7, expected fewer elements in array"},
            {R"({"kind":"Imap","email":"a@b.test","display_name":"A","colour":"#fff","sync_window":"All",)"
             R"("endpoints":{"imap_host":5}})",
             "invalid type: integer `5`, expected a string"},
            {R"("Imap")", "invalid type: string \"Imap\", expected struct AccountSettings"},
        },
        show);
}

TEST(SelectionListReader, ReadsObjectsAndPairsInOrder) {
    auto show = [](const std::vector<Selection>& list) {
        std::string out = std::to_string(list.size());
        for (const auto& s : list) {
            out += "|" + s.key + "->" +
                   (s.target ? s.target->account_id.to_string() + ":" + s.target->remote_id
                             : std::string("none"));
        }
        return out;
    };
    run_table<std::vector<Selection>>(
        {
            {"[]", "ok: 0"},
            {R"([{"key":"mail:1"}])", "ok: 1|mail:1->none"},
            {R"([["mail:1",null]])", "ok: 1|mail:1->none"},
            {R"([{"key":"calendar:c","target":{"account_id":"2","remote_id":"d","remote_rev":null},"x":1},)"
             R"({"key":"tasks:t","target":["2","l",null]}])",
             "ok: 2|calendar:c->2:d|tasks:t->2:l"},
            {R"([["mail:1"]])", "invalid length 1, expected struct Selection with 2 elements"},
            {R"([["mail:1",null,3]])", "invalid length 3, expected fewer elements in array"},
            {R"([{"target":null}])", "missing field `key`"},
            {R"([{"key":"c","target":{"account_id":5,"remote_id":"d"}}])",
             "invalid type: integer `5`, expected a string"},
            {R"([{"key":"c","target":["2","d"]}])",
             "invalid length 2, expected struct RemoteRef with 3 elements"},
            {R"("mail:1")", "invalid type: string \"mail:1\", expected a sequence"},
        },
        show);
}

// The registry wraps a reader's message after the key and the command's name.
TEST(Arguments, WrapsMissingAndMalformedValuesInTheCallsText) {
    struct Row {
        std::string args;
        bool optional;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {R"({"id":"5"})", false, "ok: 5"},
        {R"({"id":5})", false,
         "invalid args `id` for command `migration_status`: invalid type: integer `5`, expected a string"},
        {R"({})", false,
         "invalid args `id` for command `migration_status`: command migration_status missing required key "
         "id"},
        {R"([])", false,
         "invalid args `id` for command `migration_status`: command migration_status missing required key "
         "id"},
        {R"({"id":null})", false,
         "invalid args `id` for command `migration_status`: invalid type: null, expected a string"},
        {R"({"id":null})", true, "ok: none"},
        {R"({})", true, "ok: none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args);
        const auto args = parse(row.args);
        Arguments arguments(args, "migration_status");
        std::string got;
        if (row.optional) {
            auto read = arguments.optional<std::string>("id");
            got = read ? "ok: " + read->value_or("none") : read.error();
        } else {
            auto read = arguments.required<std::string>("id");
            got = read ? "ok: " + *read : read.error();
        }
        EXPECT_EQ(got, row.expected);
    }
}

}  // namespace
}  // namespace quorvane::app
