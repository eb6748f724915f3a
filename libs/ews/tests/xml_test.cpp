// The EWS answer reader: the tree, the refusals with their texts, SOAP faults with their response
// codes, and the choice of the single response message.
#include <quorvane/ews/xml.hpp>

#include <quorvane/ews/soap.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::ews::xml {
namespace {

using contracts::ProviderError;

const std::string open_envelope =
    R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
    R"(xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" )"
    R"(xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><s:Body>)";
const std::string close_envelope = "</s:Body></s:Envelope>";

std::string wrapped(std::string_view body) {
    return open_envelope + std::string(body) + close_envelope;
}

std::string invalid_text(const std::expected<Node, ProviderError>& r) {
    if (r) return "(success)";
    const auto* i = r.error().get_if<ProviderError::Invalid>();
    return i ? i->detail : r.error().message();
}

std::string nested(std::size_t depth) {
    // The envelope and body are depth 1 and 2.
    std::string open, close;
    for (std::size_t i = 2; i < depth; ++i) {
        open += "<t:x>";
        close = "</t:x>" + close;
    }
    return wrapped(open + close);
}

TEST(EwsXml, RefusesWithItsTexts) {
    const struct {
        const char* name;
        std::string document;
        const char* want;
    } cases[] = {
        {"not_xml", "<html><br></html>", "Malformed EWS XML"},
        {"cut_short", "<html><body>Server Error</body>", "Incomplete EWS XML"},
        {"html_page", "<html><body>Server Error</body></html>", "Expected EWS SOAP envelope"},
        {"other_namespace", R"(<s:Envelope xmlns:s="urn:x"><s:Body/></s:Envelope>)",
         "Expected EWS SOAP envelope"},
        {"lower_case", R"(<s:envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"/>)",
         "Expected EWS SOAP envelope"},
        {"two_top_level", wrapped("") + "<x/>", "Incomplete EWS XML"},
        {"still_open", open_envelope, "Incomplete EWS XML"},
        {"empty", "", "Incomplete EWS XML"},
        {"doctype", "<!DOCTYPE s>" + wrapped(""), "EWS DTD is forbidden"},
        {"entity_declared", R"(<!DOCTYPE s [<!ENTITY a "aaaa">]>)" + wrapped("<t:v>&a;</t:v>"),
         "EWS DTD is forbidden"},
        {"html_entity", wrapped("<t:v>&nbsp;</t:v>"), "Invalid EWS entity"},
        {"unbound_prefix", wrapped("<q:v/>"), "Unbound EWS XML namespace"},
        {"repeated_attribute", wrapped(R"(<t:v a="1" a="2"/>)"), "Invalid EWS attribute"},
        {"not_utf8", wrapped("<t:v>\xff</t:v>"), "Malformed EWS XML"},
        {"depth_65", nested(65), "EWS XML exceeds limits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(invalid_text(parse(c.document)), c.want);
    }
}

TEST(EwsXml, BuildsTheTreeWithTextAttributesAndReferences) {
    auto envelope =
        parse(wrapped("<m:R a=\"x\ty\" t:b='&lt;'>one&amp;<t:c>in</t:c>&#x41;<![CDATA[<d>]]>\r\nz</m:R>"));
    ASSERT_TRUE(envelope.has_value()) << invalid_text(envelope);
    const Node* body = envelope->child("Body");
    ASSERT_NE(body, nullptr);
    const Node* r = body->child("R");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->namespace_uri, MESSAGES_NS);
    EXPECT_EQ(r->text, "one&A<d>\nz");  // the child's text is not the parent's; CR LF becomes LF
    ASSERT_NE(r->attribute("a"), nullptr);
    EXPECT_EQ(*r->attribute("a"), "x y");   // a tab in an attribute value becomes a space
    EXPECT_EQ(r->attribute("b"), nullptr);  // a prefixed attribute is not the unprefixed one
    EXPECT_EQ(r->required("c").value()->text, "in");
    auto missing = r->required("missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ProviderError::invalid("EWS response lacks missing"));
}

TEST(EwsXml, DepthAndElementLimitsAreInclusive) {
    EXPECT_TRUE(parse(nested(64)).has_value());
    std::string many;
    for (std::size_t i = 2; i < max_elements; ++i)  // with the envelope and the body: exactly the limit
        many += "<t:i/>";
    EXPECT_TRUE(parse(wrapped(many)).has_value());
    EXPECT_EQ(invalid_text(parse(wrapped(many + "<t:i/>"))), "EWS XML exceeds limits");
}

std::string fault(std::string_view code, std::string_view detail) {
    return wrapped("<s:Fault><faultcode>" + std::string(code) + "</faultcode><faultstring>x</faultstring>" +
                   std::string(detail) + "</s:Fault>");
}

TEST(EwsXml, FaultsBecomeTheErrorOfTheirCode) {
    const std::string errors = R"( xmlns:e="http://schemas.microsoft.com/exchange/services/2006/errors")";
    const auto busy_detail = [&errors](std::string_view value) {
        return "<detail><e:ResponseCode" + errors + ">ErrorServerBusy</e:ResponseCode><e:MessageXml" +
               errors + R"(><t:Value Name="BackOffMilliseconds">)" + std::string(value) +
               "</t:Value></e:MessageXml></detail>";
    };
    const auto throttled = [](std::chrono::milliseconds wait, bool server) {
        return ProviderError(ProviderError::Throttled{.server = std::nullopt,
                                                      .http_status = std::nullopt,
                                                      .server_delay = server,
                                                      .upload_quota = false,
                                                      .retry_after = wait});
    };
    const struct {
        const char* name;
        std::string document;
        ProviderError want;
    } cases[] = {
        {"back_off_5000", fault("s:Server", busy_detail("5000")), throttled(std::chrono::seconds(5), true)},
        {"back_off_raised", fault("s:Server", busy_detail("20")),
         throttled(std::chrono::milliseconds(100), true)},
        {"back_off_unreadable", fault("s:Server", busy_detail("soon")),
         throttled(std::chrono::seconds(30), false)},
        {"faultcode_only", fault("a:ErrorServerBusy", ""), throttled(std::chrono::seconds(30), false)},
        {"client_fault", fault("s:Client", ""),
         ProviderError::invalid("Exchange returned a SOAP fault without a response code")},
        {"detail_no_error",
         fault("s:Client", "<detail><e:ResponseCode" + errors + ">NoError</e:ResponseCode></detail>"),
         ProviderError::invalid("Exchange returned a SOAP fault without a response code")},
        {"access_denied", fault("a:ErrorAccessDenied", ""),
         ProviderError::auth(contracts::AuthKind::PermissionDenied)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(c.document);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.want);
    }
}

std::string response_message(std::string_view name, std::string_view code,
                             std::string_view response_class = "Error") {
    return "<m:" + std::string(name) + " ResponseClass=\"" + std::string(response_class) +
           "\"><m:ResponseCode>" + std::string(code) + "</m:ResponseCode></m:" + std::string(name) + ">";
}

TEST(EwsXml, PicksTheSingleResponseMessage) {
    const struct {
        const char* name;
        std::string operation;
        std::string body;
        std::string want;  // "(success)" or the Invalid text
    } cases[] = {
        {"one", "GetItem", response_message("GetItemResponseMessage", "NoError", "Success"), "(success)"},
        {"two", "GetItem",
         response_message("GetItemResponseMessage", "NoError") +
             response_message("GetItemResponseMessage", "NoError"),
         "Expected one EWS GetItem response"},
        {"none", "GetItem", "", "Expected one EWS GetItem response"},
        {"several_names", "ResolveNames",
         response_message("ResolveNamesResponseMessage", "ErrorNameResolutionMultipleResults", "Warning"),
         "(success)"},
        {"several_names_as_error", "ResolveNames",
         response_message("ResolveNamesResponseMessage", "ErrorNameResolutionMultipleResults", "Error"),
         "EWS rejected the operation: ErrorNameResolutionMultipleResults"},
        {"leading_space", "GetItem", response_message("GetItemResponseMessage", " NoError"),
         "EWS rejected the operation: invalid response code"},
        {"empty_code", "GetItem", response_message("GetItemResponseMessage", ""),
         "EWS rejected the operation: missing response code"},
        {"other_code", "GetItem", response_message("GetItemResponseMessage", "ErrorInvalidIdMalformed"),
         "EWS rejected the operation: ErrorInvalidIdMalformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            invalid_text(response(
                wrapped("<m:R><m:ResponseMessages>" + c.body + "</m:ResponseMessages></m:R>"), c.operation)),
            c.want);
    }
}

TEST(EwsSoap, ResponseCodesMapToTheirCases) {
    const struct {
        const char* code;
        ProviderError want;
    } cases[] = {
        {"ErrorItemNotFound", ProviderError::not_found()},
        {"ErrorFolderNotFound", ProviderError::not_found()},
        {"ErrorNonExistentMailbox", ProviderError::auth(contracts::AuthKind::PermissionDenied)},
        {"ErrorInvalidChangeKey", ProviderError::conflict()},
        {"ErrorInvalidSyncStateData", ProviderError::conflict()},
        {"ErrorExceededConnectionCount", ProviderError::Throttled{.server = {},
                                                                  .http_status = {},
                                                                  .server_delay = false,
                                                                  .upload_quota = false,
                                                                  .retry_after = std::chrono::seconds(30)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Node message{.namespace_uri = std::string(MESSAGES_NS), .name = "M"};
        message.children.push_back(
            Node{.namespace_uri = std::string(MESSAGES_NS), .name = "ResponseCode", .text = c.code});
        auto classified = soap::response_error(message);
        ASSERT_FALSE(classified.has_value());
        EXPECT_EQ(classified.error(), c.want);
    }
}

TEST(EwsSoap, RequireOperationSuccessReadsTheRawAnswer) {
    const auto answer = [](std::string_view messages) {
        return wrapped("<m:DeleteItemResponse><m:ResponseMessages>" + std::string(messages) +
                       "</m:ResponseMessages></m:DeleteItemResponse>");
    };
    const struct {
        const char* name;
        std::string body;
        std::optional<ProviderError> want;
    } cases[] = {
        {"success", answer(response_message("DeleteItemResponseMessage", "NoError")), std::nullopt},
        {"missing", answer(""),
         ProviderError::invalid("EWS DeleteItemResponseMessage failed: missing response")},
        {"change_key_is_not_conflict_here",
         answer(response_message("DeleteItemResponseMessage", "ErrorInvalidChangeKey")),
         ProviderError::invalid("EWS DeleteItemResponseMessage failed: ErrorInvalidChangeKey")},
        {"conflict", answer(response_message("DeleteItemResponseMessage", "ErrorIrresolvableConflict")),
         ProviderError::conflict()},
        {"two_successes",
         answer(response_message("DeleteItemResponseMessage", "NoError") +
                response_message("DeleteItemResponseMessage", "NoError")),
         ProviderError::invalid("EWS DeleteItemResponseMessage failed: NoErrorNoError")},
        {"not_xml", "<a>", ProviderError::invalid("Invalid EWS XML response")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = soap::require_operation_success(c.body, "DeleteItemResponseMessage");
        if (c.want) {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), *c.want);
        } else {
            EXPECT_TRUE(checked.has_value());
        }
    }
}

TEST(EwsSoap, EscapesFiveCharactersAndRefusesWhatXmlForbids) {
    EXPECT_EQ(soap::escape_xml("a\"b&c'd<e>f\tg\nh"), "a&quot;b&amp;c&apos;d&lt;e&gt;f\tg\nh");
    EXPECT_EQ(soap::escape_xml(""), "");
    const struct {
        const char* name;
        std::string_view text;
    } refused_texts[] = {
        {"control", "a\x01"},
        {"U+FFFE", "\xEF\xBF\xBE"},
        {"U+FFFF", "x\xEF\xBF\xBF"},
        {"not UTF-8", "caf\xE9"},
        {"truncated sequence", "caf\xC3"},
        {"overlong slash", "a\xC0\xAF"},
        {"surrogate", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (const auto& [name, bad] : refused_texts) {
        SCOPED_TRACE(name);
        EXPECT_EQ(soap::storable(bad),
                  std::unexpected(ProviderError::invalid("Text contains characters Exchange cannot store")));
    }
    EXPECT_TRUE(soap::storable("tab\tline\ncr\r \xEF\xBF\xBD \xF4\x8F\xBF\xBF caf\xC3\xA9").has_value());
}

// What escape_xml writes, an XML reader gives back as it was, where a bare CR would come back as LF
// in element text and as a space in an attribute value.
TEST(EwsSoap, EscapedTextReadsBackAsWritten) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view escaped;
    } cases[] = {
        {"CR LF", "a\r\nb", "a&#13;\nb"},
        {"CR CR LF", "\r\r\n", "&#13;&#13;\n"},
        {"lone CR", "a\rb", "a&#13;b"},
        {"CR at the end", "line\r", "line&#13;"},
        {"special characters", "<a & \"b\" 'c'>", "&lt;a &amp; &quot;b&quot; &apos;c&apos;&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string escaped = soap::escape_xml(c.text);
        EXPECT_EQ(escaped, c.escaped);
        auto document = parse(soap::envelope("<t:Item Id=\"" + escaped + "\">" + escaped + "</t:Item>"));
        ASSERT_TRUE(document.has_value()) << document.error().message();
        const Node& item = document->children.back().children.front();
        EXPECT_EQ(item.text, c.text);
        // Attribute values are ids and keys, without line feeds (which a reader takes as spaces).
        if (c.text.find('\n') != std::string_view::npos) continue;
        ASSERT_NE(item.attribute("Id"), nullptr);
        EXPECT_EQ(*item.attribute("Id"), c.text);
    }
}

TEST(EwsSoap, EnvelopeIsTheFixedPrefixBodyAndSuffix) {
    const std::string request = soap::envelope("<m:GetFolder/>");
    EXPECT_EQ(request,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
              " xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\"\n"
              " xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">\n"
              "<s:Header><t:RequestServerVersion Version=\"Exchange2013_SP1\"/></s:Header><s:Body>"
              "<m:GetFolder/></s:Body></s:Envelope>");
    EXPECT_TRUE(parse(request).has_value());
}

}  // namespace
}  // namespace quorvane::ews::xml
