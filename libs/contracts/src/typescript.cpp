#include "quorvane/contracts/typescript.hpp"

#include <string_view>

#include "quorvane/json/writer.hpp"

namespace quorvane::contracts {

namespace {

// A JSON string literal is also a valid TypeScript string literal.
std::string string_literal(std::string_view text) {
    std::string out;
    json::Writer(out).string(text);
    return out;
}

bool is_identifier(std::string_view name) {
    const auto start = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    };
    if (name.empty() || !start(name.front())) return false;
    for (char c : name.substr(1)) {
        if (!start(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// A property key: bare when it is an identifier, else quoted.
std::string property_name(std::string_view name) {
    return is_identifier(name) ? std::string(name) : string_literal(name);
}

std::string field_member(const FieldDescription& f) {
    return property_name(f.name) + (f.optional ? "?: " : ": ") + typescript_type(f.type) + ";";
}

// Fields inline, as the payload of a struct case: { a: T; b: U }
std::string inline_object(const std::vector<FieldDescription>& fields) {
    if (fields.empty()) return "Record<string, never>";
    std::string out = "{ ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string member = field_member(fields[i]);
        if (i + 1 == fields.size()) member.pop_back();  // no ';' before the closing brace
        out += member;
        out += i + 1 == fields.size() ? " }" : " ";
    }
    return out;
}

std::string case_type(const CaseDescription& c) {
    switch (c.form) {
        case CaseDescription::Form::unit:
            return string_literal(c.name);
        case CaseDescription::Form::newtype:
            return "{ " + property_name(c.name) + ": " + (c.payload ? typescript_type(*c.payload) : "never") +
                   " }";
        case CaseDescription::Form::structure:
            return "{ " + property_name(c.name) + ": " + inline_object(c.fields) + " }";
    }
    return "never";
}

// The documentation as a block comment; "*/" inside it would end the comment early.
std::string doc_comment(std::string_view documentation) {
    if (documentation.empty()) return {};
    std::string text;
    for (std::size_t i = 0; i < documentation.size(); ++i) {
        if (documentation[i] == '*' && i + 1 < documentation.size() && documentation[i + 1] == '/') {
            text += "*\\/";
            ++i;
        } else {
            text += documentation[i];
        }
    }
    if (text.find('\n') == std::string::npos) return "/**" + text + " */\n";
    std::string out = "/**\n";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        out += " *" + text.substr(start, end - start) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out + " */\n";
}

std::string definition(const TypeDescription& d) {
    std::string out = doc_comment(d.documentation);
    out += "export type " + d.name + " = ";
    if (const auto* alias = std::get_if<TypeDescription::Alias>(&d.shape)) {
        out += typescript_type(alias->target);
    } else if (const auto* record = std::get_if<TypeDescription::Record>(&d.shape)) {
        if (record->fields.empty()) {
            out += "Record<string, never>";
        } else {
            out += "{\n";
            for (const auto& f : record->fields)
                out += "  " + field_member(f) + "\n";
            out += "}";
        }
    } else {
        const auto& cases = std::get<TypeDescription::Enumeration>(d.shape).cases;
        if (cases.empty()) out += "never";
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (i > 0) out += " | ";
            out += case_type(cases[i]);
        }
    }
    return out + ";\n";
}

// A hand-built reference may lack its arguments; it then names no valid value.
std::string argument(const TypeRef& type, std::size_t index) {
    return index < type.arguments.size() ? typescript_type(type.arguments[index]) : "never";
}

}  // namespace

std::string typescript_type(const TypeRef& type) {
    switch (type.kind) {
        case TypeRef::Kind::named:
            return type.name;
        case TypeRef::Kind::text:
        case TypeRef::Kind::timestamp:
            return "string";
        case TypeRef::Kind::flag:
            return "boolean";
        case TypeRef::Kind::number:
            return "number";
        case TypeRef::Kind::list:
            return "Array<" + argument(type, 0) + ">";
        case TypeRef::Kind::map:
            return "{ [key in " + argument(type, 0) + "]?: " + argument(type, 1) + " }";
        case TypeRef::Kind::nullable:
            return argument(type, 0) + " | null";
    }
    return "never";
}

std::expected<std::string, DescriptionError> typescript_definitions(std::span<const TypeRef> roots) {
    auto types = collect_types(roots);
    if (!types) return std::unexpected(types.error());
    std::string out = "// Generated from the back end's type descriptions. Do not edit.\n";
    for (const auto& d : *types)
        out += "\n" + definition(d);
    return out;
}

}  // namespace quorvane::contracts
