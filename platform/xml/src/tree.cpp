#include <quorvane/xml/tree.hpp>

#include <quorvane/text/utf8.hpp>

#include <utility>
#include <variant>

namespace quorvane::xml {

bool Element::is(std::string_view namespace_uri, std::string_view local) const {
    return name.local == local && name.namespace_uri == namespace_uri;
}

const Element* Element::child(std::string_view namespace_uri, std::string_view local) const {
    for (const auto& c : children) {
        if (c.is(namespace_uri, local)) return &c;
    }
    return nullptr;
}

std::vector<const Element*> Element::children_named(std::string_view namespace_uri,
                                                    std::string_view local) const {
    std::vector<const Element*> found;
    for (const auto& c : children) {
        if (c.is(namespace_uri, local)) found.push_back(&c);
    }
    return found;
}

const std::string* Element::attribute(std::string_view namespace_uri, std::string_view local) const {
    for (const auto& a : attributes) {
        if (a.name.local == local && a.name.namespace_uri == namespace_uri) return &a.value;
    }
    return nullptr;
}

std::optional<std::string> Element::value(std::string_view namespace_uri, std::string_view local) const {
    const Element* found = child(namespace_uri, local);
    if (found == nullptr) return std::nullopt;
    return std::string(text::trim_white_space(found->text));
}

bool Element::contains(std::string_view namespace_uri, std::string_view local) const {
    // Depth first, without recursion: a parsed tree is as deep as its Limits allow, but a caller may
    // build a deeper one.
    std::vector<const Element*> pending{this};
    while (!pending.empty()) {
        const Element* element = pending.back();
        pending.pop_back();
        if (element->is(namespace_uri, local)) return true;
        for (auto it = element->children.rbegin(); it != element->children.rend(); ++it)
            pending.push_back(&*it);
    }
    return false;
}

std::expected<Element, XmlError> parse_document(std::string_view document, Limits limits) {
    // The document goes in in slices and each slice's events are taken into the tree at once, so the
    // events of a whole document are never held beside its tree.
    constexpr std::size_t slice = 64 * 1024;
    Reader reader(limits);
    // The reader checks nesting and depth, so the stack is as deep as the limit at most.
    std::vector<Element> open;
    Element root;
    auto take_events = [&] {
        while (auto event = reader.next()) {
            if (auto* start = std::get_if<StartElement>(&*event)) {
                open.push_back(Element{std::move(start->name), std::move(start->attributes), {}, {}});
            } else if (std::holds_alternative<EndElement>(*event)) {
                Element done = std::move(open.back());
                open.pop_back();
                if (open.empty()) {
                    root = std::move(done);
                } else {
                    open.back().children.push_back(std::move(done));
                }
            } else if (auto* text = std::get_if<Text>(&*event)) {
                open.back().text += text->text;
            }
        }
    };
    for (std::size_t at = 0; at < document.size(); at += slice) {
        if (auto fed = reader.feed(document.substr(at, slice)); !fed) return std::unexpected(fed.error());
        take_events();
    }
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    take_events();
    return root;
}

}  // namespace quorvane::xml
