#include "model/quick_check.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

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

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The envelope at the root: its own fields, "code" and "msg" picked out, "data" against `data`.
  bool Envelope(const Shape& envelope, const Shape* data, EnvelopeCheck& out) {
    if (!SkipSpace() || *p_ != '{') return false;
    ++p_;
    if (!SkipSpace()) return false;
    std::uint64_t seen = 0;
    bool data_seen = false;
    if (*p_ == '}') {
      ++p_;
    } else {
      while (true) {
        std::string_view key;
        if (*p_ != '"' || !String(&key) || !Colon()) return false;
        if (key == kDataKey) {
          if (std::exchange(data_seen, true)) return false;
          out.has_data = true;
          if (!Value(data, 1)) return false;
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
          if (!SkipSpace()) return false;
          if (key == kCodeKey && *p_ != 'n') {
            std::int64_t code = 0;
            if (!Number(shape, &code)) return false;
            out.code = code;
          } else if (key == kMsgKey && *p_ == '"') {
            std::string_view msg;
            if (shape->kind != Kind::kText || !String(&msg)) return false;
            out.msg.emplace(msg);
          } else if (!Value(shape, 1)) {
            return false;
          }
        } else if (!Member(envelope.fields, key, seen, 1)) {
          return false;
        }
        bool more = false;
        if (!Next('}', more)) return false;
        if (!more) break;
      }
    }
    out.is_object = true;
    SkipSpace();
    return p_ == end_;
  }

 private:
  // The order sibling objects of one record list their keys in: the field that followed each
  // field last time, so that the usual key is found at the first comparison. Kept per depth.
  struct KeyOrder {
    const Shape* shape = nullptr;
    std::array<std::uint8_t, kMaxFields + 1> next;  // next[f + 1] follows field f; next[0] first
  };

  // Past white space; false at the end of the text. Replies are mostly written without any, so
  // the first test settles the usual byte.
  bool SkipSpace() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') {
      if (!IsSpace(*p_)) return true;
      ++p_;
    }
    return p_ < end_;
  }

  // After a member or an element: a comma, and `more` (with the space after it skipped), or
  // `close`, which ends the container.
  bool Next(char close, bool& more) {
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && !SkipSpace()) return false;
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      more = true;
      return p_ < end_ && (static_cast<unsigned char>(*p_) > ' ' || SkipSpace());
    }
    if (*p_ != close) return false;
    ++p_;
    more = false;
    return true;
  }

  bool Colon() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && !SkipSpace()) return false;
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // One value against `shape`; nullptr: a value no shape looks at, whose syntax alone counts.
  [[gnu::always_inline]] bool Value(const Shape* shape, int depth) {
    if (p_ == end_ || (static_cast<unsigned char>(*p_) <= ' ' && !SkipSpace())) return false;
    switch (*p_) {
      case '{':
        return (shape == nullptr || shape->kind == Kind::kRecord) && Object(shape, depth + 1);
      case '[':
        return (shape == nullptr || shape->kind == Kind::kList) && Array(shape, depth + 1);
      case '"':
        return (shape == nullptr || shape->kind == Kind::kText) && String(nullptr);
      case 't':
        return (shape == nullptr || shape->kind == Kind::kBool) && Literal("true");
      case 'f':
        return (shape == nullptr || shape->kind == Kind::kBool) && Literal("false");
      case 'n':
        return Literal("null");  // null fits every shape
      default:
        return Number(shape, nullptr);
    }
  }

  bool Literal(std::string_view word) {
    if (end_ - p_ < static_cast<std::ptrdiff_t>(word.size()) ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  [[gnu::noinline]] bool Object(const Shape* shape, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (!SkipSpace()) return false;
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    const std::span<const Field> fields =
        shape != nullptr ? shape->fields : std::span<const Field>();
    if (fields.size() > kMaxFields) return false;
    KeyOrder& order = orders_[static_cast<std::size_t>(depth)];
    if (shape != nullptr && order.shape != shape) {
      order.shape = shape;
      order.next.fill(0);
    }
    std::uint64_t seen = 0;
    std::size_t last = 0;  // one past the field the previous key filled
    while (true) {
      if (*p_ != '"') return false;
      std::size_t index = fields.size();  // the field the member fills; fields.size(): none
      // The usual key is the one the key order predicts: it is matched where it stands, its
      // closing quote included. Declared keys hold no quote or backslash, so a match is that key.
      const std::size_t guess = shape != nullptr ? order.next[last] : 0;
      if (guess < fields.size()) {
        const std::string_view want = fields[guess].key;
        if (static_cast<std::size_t>(end_ - p_) > want.size() + 2 && p_[want.size() + 1] == '"' &&
            json::SameKey(std::string_view(p_ + 1, want.size()), want)) {
          p_ += want.size() + 2;
          index = guess;
        }
      }
      if (index == fields.size()) {
        std::string_view key;
        if (!String(&key)) return false;
        // Else the field spelt the same; a key that matches one only without regard to case is
        // left to the exact checker.
        const int found = FindExact(fields, key);
        if (found >= 0) {
          index = static_cast<std::size_t>(found);
          order.next[last] = static_cast<std::uint8_t>(index);
        } else if (FindFolded(fields, key)) {
          return false;
        }
      }
      // Written without space, the colon follows the key at once.
      if (p_ < end_ && *p_ == ':') {
        ++p_;
      } else if (!Colon()) {
        return false;
      }
      if (index < fields.size()) {
        const std::uint64_t bit = std::uint64_t{1} << index;
        if ((seen & bit) != 0) return false;  // a repeated key: the exact checker decides
        seen |= bit;
        last = index + 1;
        if (!Value(fields[index].shape, depth)) return false;
      } else if (!Value(nullptr, depth)) {
        return false;
      }
      bool more = false;
      if (!Next('}', more)) return false;
      if (!more) return true;
    }
  }

  // A member of the envelope's root other than "code", "msg" and "data".
  bool Member(std::span<const Field> fields, std::string_view key, std::uint64_t& seen, int depth) {
    const int index = FindExact(fields, key);
    if (index < 0) return !FindFolded(fields, key) && Value(nullptr, depth);
    if (fields.size() > kMaxFields) return false;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    return Value(fields[static_cast<std::size_t>(index)].shape, depth);
  }

  [[gnu::noinline]] bool Array(const Shape* shape, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (!SkipSpace()) return false;
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    const Shape* element = shape != nullptr ? shape->element : nullptr;
    while (true) {
      bool more = false;
      if (!Value(element, depth) || !Next(']', more)) return false;
      if (!more) return true;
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

  // The first byte from `p` on that a plain run of a string stops at: a quote, a backslash or a
  // control character; end_ if none.
  const char* FindStop(const char* p) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end_ - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
      // An unsigned byte below 0x20 is one whose maximum with 0x1F is 0x1F.
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_max_epu8(bytes, control_max), control_max));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      if (mask != 0) return p + std::countr_zero(mask);
      p += 16;
    }
#endif
    while (p < end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
  }

  // A string, from its opening quote. With `plain`, the string must hold no escape, and its bytes
  // are handed back.
  [[gnu::always_inline]] bool String(std::string_view* plain) {
    ++p_;
    const char* start = p_;
    while (true) {
      const char* stop = FindStop(p_);
      if (stop == end_) return false;
      if (*stop == '"') {
        if (plain != nullptr)
          *plain = std::string_view(start, static_cast<std::size_t>(stop - start));
        p_ = stop + 1;
        return true;
      }
      if (*stop != '\\' || plain != nullptr || end_ - stop < 2) return false;
      switch (stop[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p_ = stop + 2;
          break;
        case 'u': {
          if (end_ - stop < 6) return false;
          unsigned code = 0;
          for (int i = 2; i < 6; ++i) {
            const char c = stop[i];
            unsigned digit;
            if (c >= '0' && c <= '9') {
              digit = static_cast<unsigned>(c - '0');
            } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
              digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
            } else {
              return false;
            }
            code = code * 16 + digit;
          }
          if (code >= 0xD800 && code <= 0xDFFF) return false;  // surrogates: left to the parser
          p_ = stop + 6;
          break;
        }
        default:
          return false;
      }
    }
  }

  // A number literal against `shape`. An integer field takes an integer literal within its width
  // (its value handed back through `value`); a float field takes a literal without exponent.
  [[gnu::always_inline]] bool Number(const Shape* shape, std::int64_t* value) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_) return false;
    // The digits are added up as they are read; the sum counts only for 19 digits or fewer.
    std::uint64_t magnitude = 0;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
    } else {
      return false;
    }
    const std::ptrdiff_t integer_digits = p_ - digits;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      const char* fraction = p_;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
      if (p_ == fraction) return false;
    }
    // An exponent can take a literal past the range of a double: the exact checker judges it.
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (p_ - start > kMaxNumberLength) return false;
    if (shape == nullptr || shape->kind == Kind::kFloat64) return true;
    if (shape->kind != Kind::kInt32 && shape->kind != Kind::kInt64) return false;
    // "-0" is left to the exact checker, as are literals of more than 19 digits.
    if (!integer || integer_digits > 19 || (negative && *digits == '0')) return false;
    const bool wide = shape->kind == Kind::kInt64;
    const std::uint64_t high =
        wide ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int32_t>::max();
    if (magnitude > high + (negative ? 1 : 0)) return false;
    if (value != nullptr) {
      *value = negative ? static_cast<std::int64_t>(0 - magnitude)
                        : static_cast<std::int64_t>(magnitude);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::array<KeyOrder, kMaxDepth + 1> orders_;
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
