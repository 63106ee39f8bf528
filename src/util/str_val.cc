/*
 * Turns a value into text by its kind: strings stay unquoted, while arrays and objects go whole to
 * the JSON writer.
 */
#include "util/str_val.h"

#include <cmath>

#include "util/json.h"

namespace tarnwell {

std::string StrVal(double value) {
  // NaN and infinities go first because AppendPlainNumber takes finite numbers.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string text;
  json::AppendPlainNumber(text, value);
  return text;
}

std::string StrVal(const boost::json::value& value) {
  namespace bj = boost::json;
  switch (value.kind()) {
    case bj::kind::null: return {};
    case bj::kind::bool_: return value.get_bool() ? "true" : "false";
    case bj::kind::int64:
    case bj::kind::uint64:
    // Integers pass through double too, so beyond 2^53 they may round: 9007199254740993 gives
    // "9007199254740992".
    case bj::kind::double_: return StrVal(json::NumberAsDouble(value));
    case bj::kind::string: {
      std::string text;
      json::AppendValidUtf8(text, value.get_string());
      return text;
    }
    case bj::kind::array:
    case bj::kind::object: return json::Write(value);
  }
  return {};
}

}  // namespace tarnwell
