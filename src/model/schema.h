// What the reply shapes promise a client: JSON Schemas of the values they accept, and the result
// addresses a value holds. Both are read off the shapes the checker uses, so the promise is
// what the checker lets through.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/shape.h"

namespace tarnwell::model {

// The schema of a field's value: its kind's JSON type (a text "string", an integer of either
// width "integer", kFloat64 "number", kBool "boolean", a list "array" of its entries' schema, a
// record "object" of its fields), or null. As permissive as the checker: null fits everywhere
// and members that are not fields are allowed. Fields are listed by their declared keys: a key
// spelt otherwise, which the checker matches without regard to case, is left unconstrained.
[[nodiscard]] boost::json::object ValueSchema(const Shape& shape);

// The schema of a record at the root of an answer: an object of its fields, never null.
[[nodiscard]] boost::json::object RecordSchema(const Shape& record);

// A result's address found in a value, and the key of the field that held it.
struct Address {
  std::string_view key;
  std::string url;
};

// Hands `visit` the non-empty texts of the value at text[at] (a JSON text that json::Parse
// accepts, read without a tree) where `shape` has kUrl, in the order of the shape's fields and
// the lists' entries, until it returns false. Fields are found as the checker finds them.
void Addresses(std::string_view text, std::size_t at, const Shape& shape,
               const std::function<bool(Address)>& visit);

}  // namespace tarnwell::model
