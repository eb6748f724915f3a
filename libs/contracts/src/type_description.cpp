/*
 * Gathers the descriptions of the types reachable from a set of root references, each named type
 * once. collect_types hands the roots to one Collector, which walks depth first through arguments,
 * alias targets, fields and enumeration cases, and calls a reference's describe function when its
 * qualified name is new. The walk stops at the first error; otherwise the result is sorted by
 * name.
 */
#include "quorvane/contracts/type_description.hpp"

#include <algorithm>
#include <map>

namespace quorvane::contracts {

TypeRef TypeRef::named(TypeName type, DescribeFn describe) {
    TypeRef ref = of(Kind::named);
    ref.name = std::string(type.name);
    ref.qualified_name = std::string(type.module_path) + "::" + std::string(type.name);
    ref.describe = describe;
    return ref;
}

std::string TypeDescription::qualified_name() const {
    return module_path + "::" + name;
}

TypeDescription describe_alias(TypeName type, TypeRef target, std::string documentation) {
    return TypeDescription{std::string(type.name), std::string(type.module_path), std::move(documentation),
                           TypeDescription::Alias{std::move(target)}};
}

namespace {

class Collector {
  public:
    std::expected<void, DescriptionError> visit(const TypeRef& ref) {
        // Arguments come first because the kinds that are not named return right after: a list of
        // a named type adds that type here but gets no entry of its own.
        for (const auto& argument : ref.arguments) {
            if (auto r = visit(argument); !r) return r;
        }
        if (ref.kind != TypeRef::Kind::named) return {};
        // Known types must be ruled out before the name check, or a second reference to the same
        // type would clash with itself. After that, a::Item and b::Item clash, since both would be
        // exported as Item.
        if (by_qualified_name_.contains(ref.qualified_name)) return {};
        if (auto clash = qualified_by_name_.find(ref.name); clash != qualified_by_name_.end()) {
            return std::unexpected(DescriptionError{"two types are exported as `" + ref.name +
                                                    "`: " + clash->second + " and " + ref.qualified_name});
        }
        TypeDescription description = ref.describe();
        // The map key comes from the reference, so a description with another module or name would
        // be stored under the wrong key.
        if (description.qualified_name() != ref.qualified_name) {
            return std::unexpected(DescriptionError{"the description of " + ref.qualified_name +
                                                    " names itself " + description.qualified_name()});
        }
        qualified_by_name_.emplace(ref.name, ref.qualified_name);
        // Registered before its fields are visited, so a type that refers to itself ends here.
        auto [it, inserted] = by_qualified_name_.emplace(ref.qualified_name, std::move(description));
        const TypeDescription& stored = it->second;
        if (const auto* alias = std::get_if<TypeDescription::Alias>(&stored.shape))
            return visit(alias->target);
        if (const auto* record = std::get_if<TypeDescription::Record>(&stored.shape))
            return visit(record->fields);
        for (const auto& c : std::get<TypeDescription::Enumeration>(stored.shape).cases) {
            if (c.payload) {
                if (auto r = visit(*c.payload); !r) return r;
            }
            if (auto r = visit(c.fields); !r) return r;
        }
        return {};
    }

    // Moves the descriptions out, so it can only be called on a collector that is being given up.
    std::vector<TypeDescription> take() && {
        std::vector<TypeDescription> out;
        out.reserve(by_qualified_name_.size());
        for (auto& [qualified, description] : by_qualified_name_)
            out.push_back(std::move(description));
        // The map runs by qualified name, module path first, so the result is sorted again by bare
        // name.
        std::sort(out.begin(), out.end(),
                  [](const TypeDescription& a, const TypeDescription& b) { return a.name < b.name; });
        return out;
    }

  private:
    std::expected<void, DescriptionError> visit(const std::vector<FieldDescription>& fields) {
        for (const auto& f : fields) {
            if (auto r = visit(f.type); !r) return r;
        }
        return {};
    }

    // std::map: references into it stay valid while more types are added during the walk.
    std::map<std::string, TypeDescription> by_qualified_name_;
    std::map<std::string, std::string> qualified_by_name_;
};

}  // namespace

std::expected<std::vector<TypeDescription>, DescriptionError> collect_types(std::span<const TypeRef> roots) {
    Collector collector;
    for (const auto& root : roots) {
        if (auto r = collector.visit(root); !r) return std::unexpected(r.error());
    }
    return std::move(collector).take();
}

}  // namespace quorvane::contracts
