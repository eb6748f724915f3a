#pragma once
// The front end's TypeScript definitions, generated from type descriptions (type_description.hpp).
// Nothing here knows a particular record: the program's bindings export hands it the types of
// its commands, the tests the shared records.
//
// Spelling of the generated text:
// - every named type once, as `export type Name = ...;`, in order of name, its documentation as
//   a /** ... */ comment;
// - an alias as its target (`export type LocalId = string;`);
// - a record as an object type with its fields in order; a field that may be left out of the JSON
//   object is `name?: T`, every other field is always present;
// - an enumeration as a union: a unit case is its name as a string literal, any other case an
//   object with the case name as its single key (`"None" | { Password: { username: string;
//   password: string } }`);
// - a nullable value as `T | null`, a list as `Array<T>`, a map as `{ [key in K]?: V }` (a
//   lookup may miss, so strict code has to handle undefined), a timestamp as `string`;
// - every number as `number`, 64-bit ones included: the front end receives them through
//   JSON.parse, which yields numbers, never bigints. Values above 2^53 would lose precision;
//   the 64-bit numbers that cross the boundary are byte counts far below that.

#include <expected>
#include <span>
#include <string>

#include "quorvane/contracts/type_description.hpp"

namespace quorvane::contracts {

// The TypeScript type expression of `type`, as a field or payload uses it.
[[nodiscard]] std::string typescript_type(const TypeRef& type);

// The whole definitions file for every named type reachable from `roots`.
[[nodiscard]] std::expected<std::string, DescriptionError> typescript_definitions(
    std::span<const TypeRef> roots);

}  // namespace quorvane::contracts
