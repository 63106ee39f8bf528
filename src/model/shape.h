// Reply shapes: each response record is declared once as a constant shape, and one strict
// checker decides whether a reply's "data" fits it.
//
// Decoding rules: members match fields by key without regard to ASCII case (an exact match
// wins); unknown members are skipped; null leaves a field empty and is never an error; a member
// of the wrong JSON type fails; an integer field takes only an integer literal within its width
// (12.5, 1e3 and 2147483648 fail a 32-bit field); a text field takes only a string. A key that
// appears twice in one object counts once, with its last value, where it first appeared.
//
// The checker is a handler of JSON events: it reads a reply's text in one pass without building
// a tree (CheckEnvelope), and a value already parsed is walked through the same handler (Check).
// What callers read of a reply comes from that check: the reply as a value, for the small
// replies whose fields the server reads, and the result addresses, for typed results.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwell::model {

enum class Kind { kText, kInt32, kInt64, kFloat64, kBool, kList, kRecord };

struct Shape;

struct Field {
  std::string_view key;  // the JSON key (matched without regard to case)
  const Shape* shape;
};

struct Shape {
  std::string_view name;             // the record's name, for error texts ("VideoData")
  Kind kind;
  const Shape* element = nullptr;    // kList: the shape of each entry
  std::span<const Field> fields{};   // kRecord: its fields
  bool address = false;              // kText: the value is a result's address (kUrl)
};

// Checks `data` against the shape. The error text names the field, the expected kind and what
// came instead, e.g. `VideoData.duration: expected a 32-bit integer, got number 12.5`.
[[nodiscard]] Status Check(const boost::json::value& data, const Shape& shape);

// Root members of a reply envelope: the members its fields are read from and the one that holds
// the payload.
inline constexpr std::string_view kCodeKey = "code";
inline constexpr std::string_view kMsgKey = "msg";
inline constexpr std::string_view kDataKey = "data";

// A result's address, met in a field of kUrl, and the declared key of the field that held it
// (empty for a bare value).
struct Address {
  std::string_view key;
  std::string url;
};

// What CheckEnvelope keeps of a reply besides its verdict.
struct Keep {
  // The reply as a value: the text is parsed into a tree, which the check then walks. For the
  // small replies whose fields are read; a large reply is read without a tree when this is off.
  bool value = false;
  // The result addresses, when above 0: at most this many of those `admits` accepts (all
  // non-empty ones when it is empty).
  std::size_t most_addresses = 0;
  std::function<bool(std::string_view url)> admits{};
};

// A reply envelope read from its text in one pass. Root members are found the way
// json::FindMember finds them: the exact key, else the last key equal without regard to case.
// Once `syntax` or `misfit` is set, the other members say nothing.
struct EnvelopeCheck {
  // The text is not one JSON value: the parser's message. Nothing else is set.
  std::optional<Error> syntax;
  // The root does not fit the envelope's record (Check's text).
  std::optional<Error> misfit;
  // The root is an object (otherwise it is null, which fits with no members).
  bool is_object = false;
  // "code" when it is an integer literal within 64 bits.
  std::optional<std::int64_t> code;
  // "msg" when it is a string.
  std::optional<std::string> msg;
  // A "data" member is present (null included).
  bool has_data = false;
  // "data" does not fit the data record (Check's text); unset when no record was given.
  std::optional<Error> data_misfit;
  // With Keep::value and no syntax error: the reply as a value.
  boost::json::value value;
  // With Keep::most_addresses: the non-empty texts in fields of kUrl of the root's record, then
  // of "data" against its record, in the order of the records' fields and the lists' entries.
  // Fields are found as the checker finds them; where several spellings of one key fill a field,
  // the address comes from the one json::FindMember finds (the exact key, else the last), and a
  // repeated key gives its last value's. A value of the wrong kind gives none, and a list is
  // read for addresses to its end, past a misfit entry. Collected whether the reply fits or not.
  std::vector<Address> addresses;
};

// Reads `text` as one JSON value (the parser limits of json::Parse) and checks it against
// `envelope`, and its "data" member against `data` when given, keeping what `keep` asks for.
[[nodiscard]] EnvelopeCheck CheckEnvelope(std::string_view text, const Shape& envelope,
                                          const Shape* data, const Keep& keep = {});

// The "data" member of a reply kept as a value (EnvelopeCheck::value), as the check found it;
// nullptr when there is none.
[[nodiscard]] const boost::json::value* DataOf(const boost::json::value& reply);

// A field of a checked record: its text (empty when missing or null), its integer (0 when
// missing or null), found as the checker finds fields. A value that is no record has none.
[[nodiscard]] std::string TextField(const boost::json::value& record, std::string_view key);
[[nodiscard]] std::int64_t IntField(const boost::json::value& record, std::string_view key);
// A record held in a field of a checked record; nullptr when missing, null or not a record.
[[nodiscard]] const boost::json::value* RecordField(const boost::json::value& record,
                                                    std::string_view key);

// Shapes of the plain kinds, for fields and for "data" members that are a bare value.
extern const Shape kText;
extern const Shape kInt32;
extern const Shape kInt64;
extern const Shape kFloat64;
extern const Shape kBool;
// A text that is the address of a result, such as a rendered video, that a host may offer as a
// file. The checker reads it as kText.
extern const Shape kUrl;

}  // namespace tarnwell::model
