#include "model/quick_check.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json.h"

namespace tarnwell::model {
namespace {

// Deeper than any reply record nests; a reply nested further is left to the exact checker.
constexpr int kMaxDepth = 32;
// Longer number literals are left to the exact checker: below this many digits every literal
// without an exponent is a finite double.
constexpr std::ptrdiff_t kMaxNumberLength = 300;
// Records with more fields are left to the exact checker (one bit per field marks it filled).
constexpr std::size_t kMaxFields = 64;
// Objects down to this depth, of up to this many members, key bytes and bytes per key, are learnt
// as templates.
constexpr int kTemplateDepth = 8;
constexpr std::size_t kTemplateMembers = 24;
constexpr std::size_t kTemplateBytes = 512;
constexpr std::size_t kTemplateKey = 32;  // the bytes before a value: `,"` key `":`

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every step takes the position it starts at and hands back the position after what it read, or
// nullptr when it gives up. Held in a local, the position stays in a register through the walk.
using Cursor = const char*;

class QuickReader {
 public:
  explicit QuickReader(std::string_view text)
      : begin_(text.data()), end_(text.data() + text.size()) {}

  // The envelope at the root: its own fields, "code" and "msg" picked out, "data" against `data`.
  bool Envelope(const Shape& envelope, const Shape* data, EnvelopeCheck& out) {
    Cursor p = SkipSpace(begin_);
    if (p == nullptr || *p != '{') return false;
    if ((p = SkipSpace(p + 1)) == nullptr) return false;
    std::uint64_t seen = 0;
    bool data_seen = false;
    if (*p == '}') {
      ++p;
    } else {
      while (true) {
        std::string_view key;
        if (*p != '"' || (p = String(p, &key)) == nullptr || (p = Colon(p)) == nullptr) {
          return false;
        }
        if (key == kDataKey) {
          if (std::exchange(data_seen, true)) return false;
          out.has_data = true;
          p = Value(p, data, 1);
        } else if (json::EqualsIgnoreAsciiCase(key, kDataKey) ||
                   json::EqualsIgnoreAsciiCase(key, kCodeKey) ||
                   json::EqualsIgnoreAsciiCase(key, kMsgKey)) {
          if (key != kCodeKey && key != kMsgKey) return false;  // found without regard to case
          const int index = FindExact(envelope.fields, key);
          if (index < 0 || envelope.fields.size() > kMaxFields) return false;
          const std::uint64_t bit = std::uint64_t{1} << index;
          if ((seen & bit) != 0) return false;
          seen |= bit;
          const Shape* shape = envelope.fields[static_cast<std::size_t>(index)].shape;
          if ((p = SkipSpace(p)) == nullptr) return false;
          if (key == kCodeKey && *p != 'n') {
            std::int64_t code = 0;
            if ((p = Number(p, shape, &code)) == nullptr) return false;
            out.code = code;
          } else if (key == kMsgKey && *p == '"') {
            std::string_view msg;
            if (shape->kind != Kind::kText || (p = String(p, &msg)) == nullptr) return false;
            out.msg.emplace(msg);
          } else {
            p = Value(p, shape, 1);
          }
        } else {
          p = Member(p, envelope.fields, key, seen, 1);
        }
        bool more = false;
        if (p == nullptr || (p = Next(p, '}', more)) == nullptr) return false;
        if (!more) break;
      }
    }
    out.is_object = true;
    while (p < end_ && IsSpace(*p)) ++p;
    return p == end_;
  }

 private:
  // The order sibling objects of one record list their keys in: the field that followed each
  // field last time, so that the usual key is found at the first comparison. Kept per depth.
  struct KeyOrder {
    const Shape* shape = nullptr;
    std::array<std::uint8_t, kMaxFields + 1> next;  // next[f + 1] follows field f; next[0] first
  };

  // The last object of one record read at one depth, as the bytes before each of its values when
  // written without space: `{"id":`, `,"status":` and so on. The next object of a list is usually
  // written the same way, and is then matched with one comparison per member and no key lookup.
  struct Step {
    const Shape* shape;
    std::uint16_t start;   // the bytes before the value: bytes[start, start + length)
    std::uint16_t length;  // at most kTemplateKey
    std::uint32_t text;    // the length of the member's text the last time it held one
  };
  struct Template {
    const Shape* shape = nullptr;
    std::size_t members = 0;  // 0: nothing learnt
    std::array<Step, kTemplateMembers> member;
    std::array<char, kTemplateBytes + 16> bytes;  // room for a 16-byte load past the last byte
  };

  // Whether the `n` bytes at `p` in the text are the `n` (at most 32) bytes at `want`, which has
  // 16 readable bytes past them.
  bool SameBytes(const char* p, const char* want, std::size_t n) const {
#if defined(__SSE2__)
    if (end_ - p >= 32) {
      const auto differ = [](const char* a, const char* b) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFu;
      };
      if (n <= 16) return (differ(p, want) & ((1u << n) - 1)) == 0;
      return differ(p, want) == 0 && differ(p + n - 16, want + n - 16) == 0;
    }
#endif
    return static_cast<std::size_t>(end_ - p) >= n && std::memcmp(p, want, n) == 0;
  }

  // The object at `p` read along `t`. `mismatch`: its keys are not written as the template's, and
  // nothing is decided; otherwise it is read exactly as the member-by-member walk reads it.
  Cursor Follow(Cursor p, Template& t, int depth, bool& mismatch) {
    for (Step& member : std::span(t.member.data(), t.members)) {
      if (!SameBytes(p, t.bytes.data() + member.start, member.length)) {
        mismatch = true;
        return nullptr;
      }
      p += member.length;
      // The usual values of text and integer fields are matched here; any other is read by its
      // first byte.
      const Kind kind = member.shape->kind;
      if (p != end_ && *p == '"' && kind == Kind::kText) {
        p = Text(p, member.text);
      } else if (p != end_ && *p >= '1' && *p <= '9' &&
                 (kind == Kind::kInt32 || kind == Kind::kInt64)) {
        p = Natural(p, member.shape);
      } else {
        p = Value(p, member.shape, depth);
      }
      if (p == nullptr) return nullptr;
    }
    if (p == end_ || *p != '}') {
      mismatch = true;
      return nullptr;
    }
    return p + 1;
  }

  // Learns the object whose members filled `field` in that order as the template of its depth.
  void Learn(Template& t, const Shape* shape, std::span<const std::uint8_t> field) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
      const std::string_view key = shape->fields[field[i]].key;
      if (key.size() + 4 > kTemplateKey || at + key.size() + 4 > kTemplateBytes) {
        t.members = 0;
        return;
      }
      t.member[i] = {.shape = shape->fields[field[i]].shape,
                     .start = static_cast<std::uint16_t>(at),
                     .length = static_cast<std::uint16_t>(key.size() + 4),
                     .text = 0};
      t.bytes[at++] = i == 0 ? '{' : ',';
      t.bytes[at++] = '"';
      std::memcpy(t.bytes.data() + at, key.data(), key.size());
      at += key.size();
      t.bytes[at++] = '"';
      t.bytes[at++] = ':';
    }
    std::memset(t.bytes.data() + at, 0, 16);
    t.shape = shape;
    t.members = field.size();
  }

  // Past white space; nullptr at the end of the text. Replies are mostly written without any, so
  // the first test settles the usual byte.
  Cursor SkipSpace(Cursor p) const {
    while (p < end_ && static_cast<unsigned char>(*p) <= ' ') {
      if (!IsSpace(*p)) return p;
      ++p;
    }
    return p < end_ ? p : nullptr;
  }

  // After a member or an element: a comma, and `more` (with the space after it skipped), or
  // `close`, which ends the container.
  Cursor Next(Cursor p, char close, bool& more) const {
    if (p < end_ && static_cast<unsigned char>(*p) <= ' ' && (p = SkipSpace(p)) == nullptr) {
      return nullptr;
    }
    if (p == end_) return nullptr;
    if (*p == ',') {
      ++p;
      more = true;
      if (p == end_ || static_cast<unsigned char>(*p) <= ' ') return SkipSpace(p);
      return p;
    }
    if (*p != close) return nullptr;
    more = false;
    return p + 1;
  }

  Cursor Colon(Cursor p) const {
    if (p < end_ && static_cast<unsigned char>(*p) <= ' ' && (p = SkipSpace(p)) == nullptr) {
      return nullptr;
    }
    if (p == end_ || *p != ':') return nullptr;
    return p + 1;
  }

  // One value against `shape`; nullptr: a value no shape looks at, whose syntax alone counts.
  [[gnu::always_inline]] Cursor Value(Cursor p, const Shape* shape, int depth) {
    if (p == end_ || (static_cast<unsigned char>(*p) <= ' ' && (p = SkipSpace(p)) == nullptr)) {
      return nullptr;
    }
    switch (*p) {
      case '{':
        return shape == nullptr || shape->kind == Kind::kRecord ? Object(p, shape, depth + 1)
                                                                : nullptr;
      case '[':
        return shape == nullptr || shape->kind == Kind::kList ? Array(p, shape, depth + 1)
                                                              : nullptr;
      case '"':
        return shape == nullptr || shape->kind == Kind::kText ? String(p, nullptr) : nullptr;
      case 't':
        return shape == nullptr || shape->kind == Kind::kBool ? Literal(p, "true") : nullptr;
      case 'f':
        return shape == nullptr || shape->kind == Kind::kBool ? Literal(p, "false") : nullptr;
      case 'n':
        return Literal(p, "null");  // null fits every shape
      default:
        return Number(p, shape, nullptr);
    }
  }

  Cursor Literal(Cursor p, std::string_view word) const {
    if (end_ - p < static_cast<std::ptrdiff_t>(word.size()) ||
        std::memcmp(p, word.data(), word.size()) != 0) {
      return nullptr;
    }
    return p + word.size();
  }

  [[gnu::noinline]] Cursor Object(Cursor p, const Shape* shape, int depth) {
    if (depth > kMaxDepth) return nullptr;
    Template* learning = nullptr;
    if (shape != nullptr && depth < kTemplateDepth) {
      Template& t = templates_[static_cast<std::size_t>(depth)];
      if (t.shape == shape && t.members > 0) {
        bool mismatch = false;
        const Cursor after = Follow(p, t, depth, mismatch);
        if (!mismatch) return after;
      }
      learning = &t;
    }
    if ((p = SkipSpace(p + 1)) == nullptr) return nullptr;
    if (*p == '}') return p + 1;
    const std::span<const Field> fields =
        shape != nullptr ? shape->fields : std::span<const Field>();
    if (fields.size() > kMaxFields) return nullptr;
    KeyOrder& order = orders_[static_cast<std::size_t>(depth)];
    if (shape != nullptr && order.shape != shape) {
      order.shape = shape;
      order.next.fill(0);
    }
    const char* const end = end_;
    std::uint64_t seen = 0;
    std::size_t last = 0;  // one past the field the previous key filled
    std::array<std::uint8_t, kTemplateMembers> filled;  // the fields in the order filled
    std::size_t members = 0;
    while (true) {
      if (*p != '"') return nullptr;
      std::size_t index = fields.size();  // the field the member fills; fields.size(): none
      // The usual key is the one the key order predicts: it is matched where it stands, its
      // closing quote included. Declared keys hold no quote or backslash, so a match is that key.
      const std::size_t guess = shape != nullptr ? order.next[last] : 0;
      if (guess < fields.size()) {
        const std::string_view want = fields[guess].key;
        if (static_cast<std::size_t>(end - p) > want.size() + 2 && p[want.size() + 1] == '"' &&
            json::SameKey(std::string_view(p + 1, want.size()), want)) {
          p += want.size() + 2;
          index = guess;
        }
      }
      if (index == fields.size()) {
        std::string_view key;
        if ((p = String(p, &key)) == nullptr) return nullptr;
        // Else the field spelt the same; a key that matches one only without regard to case is
        // left to the exact checker.
        const int found = FindExact(fields, key);
        if (found >= 0) {
          index = static_cast<std::size_t>(found);
          order.next[last] = static_cast<std::uint8_t>(index);
        } else if (FindFolded(fields, key)) {
          return nullptr;
        } else {
          learning = nullptr;  // a key no field has: not learnt
        }
      }
      // Written without space, the colon follows the key at once.
      if (p < end && *p == ':') {
        ++p;
      } else if ((p = Colon(p)) == nullptr) {
        return nullptr;
      }
      if (index < fields.size()) {
        const std::uint64_t bit = std::uint64_t{1} << index;
        if ((seen & bit) != 0) return nullptr;  // a repeated key: the exact checker decides
        seen |= bit;
        last = index + 1;
        if (learning != nullptr) {
          if (members == kTemplateMembers) {
            learning = nullptr;
          } else {
            filled[members++] = static_cast<std::uint8_t>(index);
          }
        }
        p = Value(p, fields[index].shape, depth);
      } else {
        p = Value(p, nullptr, depth);
      }
      bool more = false;
      if (p == nullptr || (p = Next(p, '}', more)) == nullptr) return nullptr;
      if (!more) {
        if (learning != nullptr) Learn(*learning, shape, std::span(filled.data(), members));
        return p;
      }
    }
  }

  // A member of the envelope's root other than "code", "msg" and "data".
  Cursor Member(Cursor p, std::span<const Field> fields, std::string_view key, std::uint64_t& seen,
                int depth) {
    const int index = FindExact(fields, key);
    if (index < 0) return FindFolded(fields, key) ? nullptr : Value(p, nullptr, depth);
    if (fields.size() > kMaxFields) return nullptr;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return nullptr;
    seen |= bit;
    return Value(p, fields[static_cast<std::size_t>(index)].shape, depth);
  }

  [[gnu::noinline]] Cursor Array(Cursor p, const Shape* shape, int depth) {
    if (depth > kMaxDepth) return nullptr;
    if ((p = SkipSpace(p + 1)) == nullptr) return nullptr;
    if (*p == ']') return p + 1;
    const Shape* element = shape != nullptr ? shape->element : nullptr;
    while (true) {
      bool more = false;
      if ((p = Value(p, element, depth)) == nullptr || (p = Next(p, ']', more)) == nullptr) {
        return nullptr;
      }
      if (!more) return p;
    }
  }

  static int FindExact(std::span<const Field> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (json::SameKey(fields[i].key, key)) return static_cast<int>(i);
    }
    return -1;
  }

  static bool FindFolded(std::span<const Field> fields, std::string_view key) {
    for (const Field& field : fields) {
      if (json::EqualsIgnoreAsciiCase(field.key, key)) return true;
    }
    return false;
  }

#if defined(__SSE2__)
  // The bytes of the 16 at `p` that a plain run of a string stops at: a quote, a backslash or a
  // control character, one bit each.
  static unsigned StopMask(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                      _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    // An unsigned byte below 0x20 is one whose maximum with 0x1F is 0x1F.
    const __m128i control_max = _mm_set1_epi8(0x1F);
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_max_epu8(bytes, control_max), control_max))));
  }
#endif

  // The first byte from `p` on that a plain run of a string stops at; end_ if none.
  const char* FindStop(const char* p) const {
#if defined(__SSE2__)
    while (end_ - p >= 16) {
      if (const unsigned mask = StopMask(p); mask != 0) return p + std::countr_zero(mask);
      p += 16;
    }
#endif
    while (p < end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
  }

  // Whether the `n` bytes at `p`, all within the text, hold no byte a plain run stops at.
  bool Plain(const char* p, std::size_t n) const {
#if defined(__SSE2__)
    if (n >= 16) {
      for (std::size_t i = 0; i + 16 < n; i += 16) {
        if (StopMask(p + i) != 0) return false;
      }
      return StopMask(p + n - 16) == 0;
    }
    if (end_ - p >= 16) return (StopMask(p) & ((1u << n) - 1)) == 0;
#endif
    return FindStop(p) >= p + n;
  }

  // The string of a text field, from its opening quote; `last`: the length of the last one read
  // there. The strings of one field in the entries of a list often have one length
  // (identifiers, times, links made alike). Tried first, that length places the end of the string
  // without waiting for the bytes that find it, and the walk goes on while they are checked.
  Cursor Text(Cursor p, std::uint32_t& last) const {
    const std::size_t n = last;
    if (static_cast<std::size_t>(end_ - p) > n + 1 && p[n + 1] == '"' && Plain(p + 1, n)) {
      return p + n + 2;
    }
    const char* const start = p;
    if ((p = String(p, nullptr)) != nullptr) last = static_cast<std::uint32_t>(p - start - 2);
    return p;
  }

  // A string, from its opening quote. With `plain`, the string must hold no escape, and its bytes
  // are handed back.
  [[gnu::always_inline]] Cursor String(Cursor p, std::string_view* plain) const {
    ++p;
    const char* start = p;
    while (true) {
      const char* stop = FindStop(p);
      if (stop == end_) return nullptr;
      if (*stop == '"') {
        if (plain != nullptr)
          *plain = std::string_view(start, static_cast<std::size_t>(stop - start));
        return stop + 1;
      }
      if (*stop != '\\' || plain != nullptr || end_ - stop < 2) return nullptr;
      switch (stop[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p = stop + 2;
          break;
        case 'u': {
          if (end_ - stop < 6) return nullptr;
          unsigned code = 0;
          for (int i = 2; i < 6; ++i) {
            const char c = stop[i];
            unsigned digit;
            if (c >= '0' && c <= '9') {
              digit = static_cast<unsigned>(c - '0');
            } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
              digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
            } else {
              return nullptr;
            }
            code = code * 16 + digit;
          }
          if (code >= 0xD800 && code <= 0xDFFF) return nullptr;  // surrogates: left to the parser
          p = stop + 6;
          break;
        }
        default:
          return nullptr;
      }
    }
  }

  // A number literal against `shape`. An integer field takes an integer literal within its width
  // (its value handed back through `value`); a float field takes a literal without exponent.
  [[gnu::always_inline]] Cursor Number(Cursor p, const Shape* shape, std::int64_t* value) const {
    const char* const start = p;
    const char* const end = end_;
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* digits = p;
    if (p == end) return nullptr;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      p = SkipDigits(p + 1);
    } else {
      return nullptr;
    }
    const auto integer_digits = static_cast<std::size_t>(p - digits);
    bool integer = true;
    if (p < end && *p == '.') {
      integer = false;
      const char* fraction = p + 1;
      p = SkipDigits(fraction);
      if (p == fraction) return nullptr;
    }
    // An exponent can take a literal past the range of a double: the exact checker judges it.
    if (p < end && (*p == 'e' || *p == 'E')) return nullptr;
    if (p - start > kMaxNumberLength) return nullptr;
    if (shape == nullptr || shape->kind == Kind::kFloat64) return p;
    if (shape->kind != Kind::kInt32 && shape->kind != Kind::kInt64) return nullptr;
    // "-0" is left to the exact checker.
    if (!integer || (negative && *digits == '0')) return nullptr;
    // Within the field's width: a literal with fewer digits than its bound is, one with as many is
    // compared with it digit by digit (a literal has no leading zero).
    const bool wide = shape->kind == Kind::kInt64;
    if (integer_digits >= (wide ? 19u : 10u)) {
      static constexpr std::string_view kBounds[2][2] = {
          {"2147483647", "2147483648"}, {"9223372036854775807", "9223372036854775808"}};
      const std::string_view bound = kBounds[wide][negative];
      if (integer_digits > bound.size() ||
          (integer_digits == bound.size() && std::string_view(digits, integer_digits) > bound)) {
        return nullptr;
      }
    }
    if (value != nullptr) {
      std::uint64_t magnitude = 0;
      for (const char* digit = digits; digit != digits + integer_digits; ++digit) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*digit - '0');
      }
      *value = negative ? static_cast<std::int64_t>(0 - magnitude)
                        : static_cast<std::int64_t>(magnitude);
    }
    return p;
  }

  // A literal for an integer field that starts with a digit from '1' to '9'. One short enough to be
  // within the field's range whatever its digits, and without fraction or exponent, needs no
  // closer look; any other is read by Number.
  Cursor Natural(Cursor p, const Shape* shape) const {
    const char* const end = SkipDigits(p + 1);
    const std::size_t within = shape->kind == Kind::kInt64 ? 18 : 9;
    if (static_cast<std::size_t>(end - p) <= within &&
        (end == end_ || (*end != '.' && *end != 'e' && *end != 'E'))) {
      return end;
    }
    return Number(p, shape, nullptr);
  }

  // Past the run of digits at `p`.
  Cursor SkipDigits(Cursor p) const {
    while (p < end_ && IsDigit(*p)) ++p;
    return p;
  }

  const char* const begin_;
  const char* const end_;
  std::array<KeyOrder, kMaxDepth + 1> orders_;
  std::array<Template, kTemplateDepth> templates_;
};

}  // namespace

std::optional<EnvelopeCheck> QuickCheckEnvelope(std::string_view text, const Shape& envelope,
                                                const Shape* data) {
  QuickReader reader(text);
  EnvelopeCheck result;
  if (!reader.Envelope(envelope, data, result)) return std::nullopt;
  return result;
}

}  // namespace tarnwell::model
