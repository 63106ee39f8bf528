// The JSON wire layer: reading with the server's parser limits, member lookup without regard to
// ASCII case, and the one writer that produces exactly the bytes the protocol fixes.
//
// Writer rules, at every depth:
//   - compact; object members in ascending byte order of their keys;
//   - inside strings: `"` `\` `\n` `\r` `\t` as two-character escapes, other control characters
//     as \u00xx, `<` `>` `&` as \u003c \u003e \u0026, U+2028/U+2029 escaped, and every byte of
//     invalid UTF-8 replaced by \ufffd;
//   - every number is held as a 64-bit float and written in the shortest form that reads back
//     exactly: plain notation for 1e-6 <= |x| < 1e21, exponent form outside it.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwell::json {

namespace bj = boost::json;

// Nesting deeper than this is a parse error.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses exactly one JSON text (surrounding white space allowed). Invalid UTF-8 inside strings is
// accepted; the writer replaces it on the way out.
[[nodiscard]] Result<bj::value> Parse(std::string_view text);

// Looks a member up by name without regard to ASCII case; an exact match wins, otherwise the last
// member whose name matches case-insensitively. Returns nullptr when there is none.
[[nodiscard]] const bj::value* FindMember(const bj::object& object, std::string_view key);

// True when the two names are equal ignoring ASCII case.
[[nodiscard]] bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Equal keys, compared a word at a time (keys are short; a call to memcmp would cost more).
[[nodiscard]] inline bool SameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const auto load8 = [](const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
  };
  const auto load4 = [](const char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
  };
  if (n > 16) return a == b;
  if (n >= 8) {
    return load8(a.data()) == load8(b.data()) && load8(a.data() + n - 8) == load8(b.data() + n - 8);
  }
  if (n >= 4) {
    return load4(a.data()) == load4(b.data()) && load4(a.data() + n - 4) == load4(b.data() + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The JSON type name used in error texts ("string", "number", "object", ...).
[[nodiscard]] std::string_view TypeName(const bj::value& value);

// Appends the value under the writer rules above.
void Append(std::string& out, const bj::value& value);
// Appends a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view text);

// Appends text[from...] escaped as AppendString escapes it, without the quotes, until `out` holds
// about `limit` bytes (it may run past by a few hundred); returns where the text stopped. A long
// text is written out a part at a time this way, never held escaped in full.
[[nodiscard]] std::size_t AppendStringPart(std::string& out, std::string_view text,
                                           std::size_t from, std::size_t limit);
// Appends a number in the JSON form.
void AppendNumber(std::string& out, double number);
// Appends a finite number in plain positional notation, never with an exponent.
void AppendPlainNumber(std::string& out, double number);

// The compact text of a value under the writer rules.
[[nodiscard]] std::string Write(const bj::value& value);

// The value of a JSON number as a 64-bit float, the way the protocol holds every number.
[[nodiscard]] double NumberAsDouble(const bj::value& value);

// Appends text with every byte of invalid UTF-8 replaced by U+FFFD (three bytes), the way a
// decoded JSON string reads.
void AppendValidUtf8(std::string& out, std::string_view text);

}  // namespace tarnwell::json
