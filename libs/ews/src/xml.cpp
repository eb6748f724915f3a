#include <quorvane/ews/xml.hpp>

#include <quorvane/ews/soap.hpp>

#include <quorvane/xml/reader.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace quorvane::ews::xml {

namespace px = ::quorvane::xml;

namespace {

bool known_namespace(std::string_view uri) {
    return uri == SOAP_NS || uri == MESSAGES_NS || uri == TYPES_NS;
}

ProviderError reader_failure(const px::XmlError& error) {
    using Code = px::XmlError::Code;
    switch (error.code) {
        case Code::doctype:
            return invalid("EWS DTD is forbidden");
        case Code::entity:
            return invalid("Invalid EWS entity");
        case Code::unbound_prefix:
            return invalid("Unbound EWS XML namespace");
        case Code::duplicate_attribute:
            return invalid("Invalid EWS attribute");
        case Code::too_deep:
        case Code::too_many_elements:
        case Code::too_many_attributes:
        case Code::too_large:
            return invalid("EWS XML exceeds limits");
        case Code::incomplete:
            return invalid("Incomplete EWS XML");
        case Code::malformed:
            // expat refuses a second top-level element as junk after the document element; for an
            // answer that is a document cut short or doubled, not a syntax error.
            if (error.message.find("junk after document element") != std::string::npos)
                return invalid("Incomplete EWS XML");
            return invalid("Malformed EWS XML");
        case Code::invalid_utf8:
            return invalid("Malformed EWS XML");
    }
    return invalid("Malformed EWS XML");
}

// An attribute in no namespace keeps its name; one in a namespace is named "{}local", which no lookup
// of this component (all by unprefixed name) ever matches, as a prefixed name would not. Its namespace
// is not copied into the name: a long namespace on many attributes would multiply the document.
std::string attribute_name(const px::Name& name) {
    if (name.namespace_uri.empty()) return name.local;
    return "{}" + name.local;
}

void copy_codes(const Node& node, Node& into) {
    const bool coded = node.namespace_uri == TYPES_NS || node.namespace_uri == MESSAGES_NS ||
                       node.namespace_uri == ERRORS_NS;
    if (coded && (node.name == "ResponseCode" || node.name == "Value")) {
        Node copy = node;
        copy.namespace_uri = std::string(TYPES_NS);
        into.children.push_back(std::move(copy));
    }
    for (const Node& child : node.children)
        copy_codes(child, into);
}

bool alphanumeric(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// A SOAP fault as the error it reports: the response code of its detail (in any EWS namespace), or
// the one its faultcode names.
ProviderError fault_error(const Node& fault) {
    Node codes;
    copy_codes(fault, codes);
    if (codes.child("ResponseCode") == nullptr) {
        for (const Node& c : fault.children) {
            if (c.name != "faultcode" || !(c.namespace_uri == SOAP_NS || c.namespace_uri.empty())) continue;
            std::string_view code = c.text;
            if (const auto colon = code.rfind(':'); colon != std::string_view::npos)
                code = code.substr(colon + 1);
            if (code.size() >= 5 && code.size() <= 96 && code.starts_with("Error") && alphanumeric(code))
                codes.children.push_back(Node{.namespace_uri = std::string(TYPES_NS),
                                              .name = "ResponseCode",
                                              .text = std::string(code)});
            break;
        }
    }
    if (codes.child("ResponseCode") != nullptr) {
        auto classified = soap::response_error(codes);
        if (!classified) return classified.error();
    }
    return invalid("Exchange returned a SOAP fault without a response code");
}

}  // namespace

const Node* Node::child(std::string_view wanted) const {
    for (const Node& c : children) {
        if (c.name == wanted && known_namespace(c.namespace_uri)) return &c;
    }
    return nullptr;
}

void Node::descendants(std::string_view wanted, std::vector<const Node*>& found) const {
    // Depth is bounded by the reader's limit, so the recursion is too.
    if (name == wanted && known_namespace(namespace_uri)) found.push_back(this);
    for (const Node& c : children)
        c.descendants(wanted, found);
}

std::expected<const Node*, ProviderError> Node::required(std::string_view wanted) const {
    if (const Node* found = child(wanted)) return found;
    return std::unexpected(invalid("EWS response lacks " + std::string(wanted)));
}

const std::string* Node::attribute(std::string_view wanted) const {
    for (const auto& [key, value] : attributes) {
        if (key == wanted) return &value;
    }
    return nullptr;
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

ProviderError invalid(std::string_view text) {
    return ProviderError::invalid(std::string(text));
}

std::expected<Node, ProviderError> parse(std::string_view document) {
    // The stack of open elements below a synthetic root, built without recursion. The answer goes in
    // in slices and each slice's events are taken into the tree at once, so the events of a whole
    // answer (up to 128 MiB) are never held beside it.
    std::vector<Node> open(1);
    const auto take = [&open](px::Event& event) -> std::expected<void, ProviderError> {
        if (auto* start = std::get_if<px::StartElement>(&event)) {
            Node node{.namespace_uri = std::move(start->name.namespace_uri),
                      .name = std::move(start->name.local)};
            for (auto& a : start->attributes)
                node.attributes.emplace_back(attribute_name(a.name), std::move(a.value));
            open.push_back(std::move(node));
        } else if (std::holds_alternative<px::EndElement>(event)) {
            if (open.size() < 2) return std::unexpected(invalid("Invalid EWS nesting"));
            Node done = std::move(open.back());
            open.pop_back();
            open.back().children.push_back(std::move(done));
        } else if (auto* text = std::get_if<px::Text>(&event)) {
            open.back().text += text->text;
        }
        return {};
    };
    if (auto read = read_in_slices(document, take, reader_failure); !read)
        return std::unexpected(read.error());
    if (open.size() != 1 || open.front().children.size() != 1)
        return std::unexpected(invalid("Incomplete EWS XML"));
    Node envelope = std::move(open.front().children.front());
    if (envelope.name != "Envelope" || envelope.namespace_uri != SOAP_NS)
        return std::unexpected(invalid("Expected EWS SOAP envelope"));
    if (const Node* body = envelope.child("Body")) {
        if (const Node* fault = body->child("Fault")) return std::unexpected(fault_error(*fault));
    }
    return envelope;
}

std::expected<Node, ProviderError> response(std::string_view body, std::string_view operation) {
    auto envelope = parse(body);
    if (!envelope) return std::unexpected(envelope.error());
    const std::string name = std::string(operation) + "ResponseMessage";
    std::vector<const Node*> messages;
    envelope->descendants(name, messages);
    if (messages.size() != 1)
        return std::unexpected(invalid("Expected one EWS " + std::string(operation) + " response"));
    const Node& message = *messages.front();
    // Several matches of a directory search are a warning, not a failure.
    const std::string* response_class = message.attribute("ResponseClass");
    const Node* code = message.child("ResponseCode");
    const bool several_names = operation == "ResolveNames" && response_class != nullptr &&
                               *response_class == "Warning" && code != nullptr &&
                               code->text == "ErrorNameResolutionMultipleResults";
    if (!several_names) {
        if (auto ok = soap::response_error(message); !ok) return std::unexpected(ok.error());
    }
    return message;
}

}  // namespace quorvane::ews::xml
