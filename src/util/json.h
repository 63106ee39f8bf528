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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Reading a large JSON text without a tree. Each function takes a text that Parse accepts and
// the offset of a value in it (past any white space); what they give stays inside that text.

// One member of an object text: its key, unescaped, and the offsets of its value and just past it.
struct TextMember {
  std::string key;
  std::size_t value;
  std::size_t end;
};

// The members of the object at text[at] as Parse keeps them: one per distinct key, in the order
// the keys first appear, each with its last value.
[[nodiscard]] std::vector<TextMember> ObjectMembers(std::string_view text, std::size_t at);
// The member FindMember would find among `members`: the exact key, else the last one spelt
// otherwise; nullptr when none.
[[nodiscard]] const TextMember* FindMember(const std::vector<TextMember>& members,
                                           std::string_view key);
// The offsets of the elements of the array at text[at], in order.
[[nodiscard]] std::vector<std::size_t> ArrayElements(std::string_view text, std::size_t at);
// The string at text[at], unescaped.
[[nodiscard]] std::string StringAt(std::string_view text, std::size_t at);
// The offset of the text's one value, past leading white space.
[[nodiscard]] std::size_t RootOf(std::string_view text);

// Writes a JSON text under the writer rules a part at a time, byte for byte as Append writes the
// value Parse reads from it, without building that value: at any time it holds the member list
// of each object it is inside and the ends of the text's containers of some size. The text must
// be one that Parse accepts, and outlive the writer.
class TextWriter {
 public:
  explicit TextWriter(std::string_view text);

  // Appends what comes next until `out` holds about `limit` bytes (a member key or a number may
  // run past it); true once the whole text is written.
  [[nodiscard]] bool AppendPart(std::string& out, std::size_t limit);

 private:
  struct Frame {
    bool object;
    std::size_t pos;  // an array: where its next element, or its end, is looked for
    std::vector<TextMember> members{};  // an object: in key order
    std::size_t next = 0;  // the next member; an array: the elements begun
    std::size_t end = 0;  // an object: just past its "}"
  };

  // Starts the value at text_[at], which ends at `end` when that is known (npos: not yet): a
  // scalar is written (a string is left pending), a container opened.
  void Begin(std::size_t at, std::size_t end, std::string& out);
  // The value that just ended ends at `end`.
  void Ended(std::size_t end);
  [[nodiscard]] std::size_t ValueEnd(std::size_t at) const;

  std::string_view text_;
  // Containers of kRememberedFrom bytes or more: (start, end) in order of their starts, so that
  // an object's members are listed without reading through its larger values again.
  std::vector<std::pair<std::size_t, std::size_t>> ends_;
  std::vector<Frame> frames_;
  bool started_ = false;
  // A string being written: its unescaped text (in `unescaped_`, or in the text itself) and how
  // far it has come.
  std::string unescaped_;
  std::string_view pending_;
  std::size_t pending_from_ = 0;
  bool in_string_ = false;
};

}  // namespace tarnwell::json
