#include <quorvane/dav/xml_body.hpp>

#include <quorvane/text/utf8.hpp>
#include <quorvane/xml/error.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace quorvane::dav {

namespace {

using contracts::ProviderError;

ProviderError from_xml(const xml::XmlError& error, const XmlTexts& texts) {
    using Code = xml::XmlError::Code;
    switch (error.code) {
        case Code::doctype:
            return ProviderError::invalid(std::string(texts.doctype));
        case Code::entity:
            return ProviderError::invalid(std::string(texts.entity));
        case Code::unbound_prefix:
            return ProviderError::invalid(std::string(texts.prefix));
        case Code::duplicate_attribute:
            return ProviderError::invalid(std::string(texts.attribute));
        case Code::too_deep:
        case Code::too_many_elements:
        case Code::too_large:
            return ProviderError::invalid(std::string(texts.limits));
        case Code::incomplete:
            return ProviderError::invalid(std::string(texts.incomplete));
        case Code::malformed:
        case Code::invalid_utf8:
            break;
    }
    return ProviderError::invalid(std::string(texts.invalid_xml));
}

// Whether `body` gets as far as a tag other than a comment or processing instruction: a body that
// does not (empty, blank, text only) holds no document at all, which some callers report apart
// from a broken one.
bool reaches_a_tag(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    for (;;) {
        const auto first = body.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return false;
        body.remove_prefix(first);
        if (body.front() != '<') return false;
        std::string_view close;
        if (body.starts_with("<!--")) {
            close = "-->";
        } else if (body.starts_with("<?")) {
            close = "?>";
        } else {
            return true;
        }
        const auto end = body.find(close, 2);
        if (end == std::string_view::npos) return false;
        body.remove_prefix(end + close.size());
    }
}

}  // namespace

bool Node::is(std::string_view ns, std::string_view local) const {
    return name == local && namespace_uri == ns;
}

const Node* Node::child(std::string_view ns, std::string_view local) const {
    for (const auto& c : children) {
        if (c.is(ns, local)) return &c;
    }
    return nullptr;
}

std::optional<std::string> Node::value(std::string_view ns, std::string_view local) const {
    const Node* found = child(ns, local);
    if (found == nullptr) return std::nullopt;
    return std::string(text::trim_white_space(found->text));
}

bool Node::contains(std::string_view ns, std::string_view local) const {
    // Depth first, without recursion: the tree is at most max_body_depth deep, but callers may
    // build deeper ones themselves.
    std::vector<const Node*> pending{this};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (node->is(ns, local)) return true;
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
            pending.push_back(&*it);
    }
    return false;
}

const std::string* Node::attribute(std::string_view local) const {
    for (const auto& a : attributes) {
        if (a.name.namespace_uri.empty() && a.name.local == local) return &a.value;
    }
    return nullptr;
}

std::expected<Node, ProviderError> read_dav_xml(std::string_view body, const XmlTexts& texts) {
    const auto refused = [&](const xml::XmlError& error) {
        const bool unreadable =
            error.code == xml::XmlError::Code::incomplete || error.code == xml::XmlError::Code::malformed;
        if (texts.no_document && unreadable && !reaches_a_tag(body))
            return ProviderError::invalid(std::string(*texts.no_document));
        return from_xml(error, texts);
    };
    xml::Reader reader(xml::Limits{
        .max_depth = max_body_depth, .max_elements = max_body_elements, .max_bytes = max_body_bytes});
    if (auto fed = reader.feed(body); !fed) return std::unexpected(refused(fed.error()));
    if (auto done = reader.finish(); !done) return std::unexpected(refused(done.error()));

    // open[0] is a pseudo-node standing above the document element; it is never closed.
    std::vector<Node> open(1);
    while (auto event = reader.next()) {
        if (auto* start = std::get_if<xml::StartElement>(&*event)) {
            open.push_back(Node{std::move(start->name.namespace_uri),
                                std::move(start->name.local),
                                {},
                                std::move(start->attributes),
                                {}});
        } else if (std::holds_alternative<xml::EndElement>(*event)) {
            // The reader pairs every end tag with its start; this guards the tree on its own.
            if (open.size() < 2) return std::unexpected(ProviderError::invalid(std::string(texts.nesting)));
            Node done = std::move(open.back());
            open.pop_back();
            open.back().children.push_back(std::move(done));
        } else if (auto* text = std::get_if<xml::Text>(&*event)) {
            open.back().text += text->text;
        }
    }
    if (open.size() != 1 || open.front().children.size() != 1)
        return std::unexpected(
            ProviderError::invalid(std::string(texts.no_document.value_or(texts.incomplete))));
    return std::move(open.front().children.front());
}

}  // namespace quorvane::dav
