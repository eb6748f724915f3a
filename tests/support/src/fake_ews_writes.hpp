#pragma once
// What the source files of the scripted EWS server share: the namespaces and answer builders of
// fake_ews_server.cpp (also used by the item store of fake_ews_items.cpp), and the write side of
// fake_ews_writes.cpp (CreateItem, UpdateItem, SendItem, MoveItem, CopyItem, DeleteItem, EmptyFolder,
// DeleteFolder, the out-of-office settings) with the FindItem restrictions the writes look items up by.

#include "quorvane/testing/fake_ews_server.hpp"

#include "markup_text.hpp"

#include <quorvane/xml/tree.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::testing {

inline constexpr std::string_view ews_messages_ns =
    "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr std::string_view ews_types_ns = "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr std::string_view ews_soap_ns = "http://schemas.xmlsoap.org/soap/envelope/";

// The envelope around `body` with an HTTP status.
[[nodiscard]] FakeReply ews_soap_answer(int status, std::string body);
// "{operation}Response" with the given response messages.
[[nodiscard]] FakeReply ews_response(std::string_view operation, std::string_view messages);
// One response message of class Success with `content` after its NoError code.
[[nodiscard]] std::string ews_success(std::string_view message, std::string_view content);
// One response message of class Error with `code`.
[[nodiscard]] std::string ews_failure(std::string_view message, std::string_view code);
[[nodiscard]] const std::string* ews_attribute(const xml::Element& e, std::string_view name);
// The first element named {ns}local at any depth below `e`.
[[nodiscard]] const xml::Element* ews_find(const xml::Element& e, std::string_view ns,
                                           std::string_view local);

// The value of the program's extended property `name` among the property elements of a calendar
// item, contact or task (fake_ews_items.cpp), as a view into the item; empty when it has none.
[[nodiscard]] std::string_view ews_store_extended_value(const EwsItem& item, std::string_view name);
// The extended properties an item carries, as GetItem lists them with the item's other properties.
[[nodiscard]] std::string ews_properties_xml(const EwsItem& item);
// The Restriction and QueryString of one FindItem request (none: every item passes), read once for
// the whole folder: a look-up by UID in a folder of thousands would otherwise search the request
// again for every item it passes over.
class EwsItemFilter {
  public:
    explicit EwsItemFilter(const xml::Element& find_item);
    [[nodiscard]] bool matches(const EwsItem& item) const;

  private:
    enum class By { everything, nothing, extended, message_id };
    std::optional<std::string> query_;  // in lower case
    By by_ = By::everything;
    std::string name_;  // the extended property's name
    std::string wanted_;
};
// The answer to a write or settings operation; nullopt for any other operation.
[[nodiscard]] std::optional<FakeReply> ews_write_answer(EwsScript& script, const std::string& operation,
                                                        const xml::Element& request);

}  // namespace quorvane::testing
