#include "util/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// The one vector path: SSE2, which every x86-64 processor has. TARNWELL_SCALAR_ONLY builds the
// portable path alone, as other processors do.
#if defined(__SSE2__) && !defined(TARNWELL_SCALAR_ONLY)
#define TARNWELL_SSE2 1
#include <emmintrin.h>
#endif

namespace tarnwell::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a string can copy through unchanged: printable ASCII other than `"` `\` `<` `>` `&`.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the byte there starts none.
// Overlong forms, surrogates and code points past U+10FFFF are invalid.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  const std::size_t left = text.size() - i;
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return byte(i + k) >= lo && byte(i + k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The most bytes one input byte can become: a control character or a byte of invalid UTF-8 is
// written as a six-byte escape.
constexpr std::size_t kMaxEscapeGrowth = 6;

// The room one step of EscapeSome needs: a block of sixteen bytes all written as six, a UTF-8
// sequence running past it, and the sixteen bytes a copy may write ahead.
constexpr std::size_t kStepRoom = 16 * kMaxEscapeGrowth + 32;

#if defined(TARNWELL_SSE2)
// Sixteen bytes at a time: a bit per byte that is not plain (see kPlain).
inline unsigned NotPlainMask(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // A signed comparison: bytes from 0x80 up read as negative, so one test finds them and the
  // control characters.
  __m128i hits = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('>')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

inline void Copy16(char* to, const char* from) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}

#endif

// Writes the escape of the byte (or UTF-8 sequence) at text[i] that is not plain; returns the
// number of input bytes it stood for.
std::size_t EscapeOne(char*& out, std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    *out++ = '\\';
    switch (c) {
      case '"':
        *out++ = '"';
        break;
      case '\\':
        *out++ = '\\';
        break;
      case '\n':
        *out++ = 'n';
        break;
      case '\r':
        *out++ = 'r';
        break;
      case '\t':
        *out++ = 't';
        break;
      default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xF];
    }
    return 1;
  }
  const std::size_t length = Utf8SequenceLength(text, i);
  if (length == 0) {
    std::memcpy(out, "\\ufffd", 6);
    out += 6;
    return 1;
  }
  if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
    std::memcpy(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
    out += 6;
    return 3;
  }
  std::memcpy(out, text.data() + i, length);
  out += length;
  return length;
}

// Writes text[from...] escaped under the writer rules (without quotes) at `out`, one step at a
// time while a whole step fits before `limit`; returns where the text stopped.
std::size_t EscapeSome(char*& out_ref, const char* limit, std::string_view text, std::size_t from) {
  // A cursor of its own, kept in a register: bytes written through a char pointer could be the
  // caller's pointer as far as the compiler knows.
  char* out = out_ref;
  const char* in = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n && static_cast<std::size_t>(limit - out) >= kStepRoom) {
#if defined(TARNWELL_SSE2)
    // A block of sixteen bytes, every byte that is not plain escaped in place. A copy of
    // sixteen bytes may run past the run it is for: only the run is counted, the rest is
    // overwritten next. Reads stay inside the text: a block starts at least 32 bytes before its
    // end.
    if (i + 32 <= n) {
      const char* block = in + i;
      unsigned mask = NotPlainMask(block);
      std::size_t written = 0;  // bytes of the block already written
      while (mask != 0) {
        const auto k = static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        if (k < written) continue;  // a byte of a UTF-8 sequence already written
        Copy16(out, block + written);
        out += k - written;
        const char c = block[k];
        if (c == '"' || c == '\\') {
          out[0] = '\\';
          out[1] = c;
          out += 2;
          written = k + 1;
        } else {
          written = k + EscapeOne(out, text, i + k);
        }
      }
      if (written <= 16) {
        Copy16(out, block + written);
        out += 16 - written;
        i += 16;
      } else {
        i += written;  // a UTF-8 sequence ran past the block
      }
      continue;
    }
#endif
    if (kPlain[static_cast<unsigned char>(in[i])]) {
      *out++ = in[i++];
    } else {
      i += EscapeOne(out, text, i);
    }
  }
  out_ref = out;
  return i;
}

// Escapes text[from...] into up to `room` more bytes at the end of `out`; returns where the text
// stopped.
std::size_t EscapeInto(std::string& out, std::string_view text, std::size_t from,
                       std::size_t room) {
  const std::size_t used = out.size();
  // Grown here, not by the call below, so that room already reserved is used as it is.
  if (out.capacity() < used + room) out.reserve(std::max(used + room, 2 * out.capacity()));
  out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
    char* end = data + used;
    from = EscapeSome(end, data + used + room, text, from);
    return static_cast<std::size_t>(end - data);
  });
  return from;
}

void AppendSortedObject(std::string& out, const bj::object& object) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  std::vector<const bj::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out += '{';
  bool first = true;
  for (const auto* member : members) {
    if (!first) out += ',';
    first = false;
    AppendString(out, member->key());
    out += ':';
    Append(out, member->value());
  }
  out += '}';
}

}  // namespace

Result<bj::value> Parse(std::string_view text) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  bj::value value = bj::parse(text, ec, {}, options);
  if (ec) return Fail(ec.message());
  return value;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const bj::value* FindMember(const bj::object& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &it->value();
  const bj::value* found = nullptr;
  for (const auto& member : object) {
    if (EqualsIgnoreAsciiCase(member.key(), key)) found = &member.value();
  }
  return found;
}

std::string_view TypeName(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

double NumberAsDouble(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::int64:
      return static_cast<double>(value.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case bj::kind::double_:
      return value.get_double();
    default:
      return 0;
  }
}

void AppendString(std::string& out, std::string_view text) {
  // Written straight into the string. The first room guessed is the text and a quarter more,
  // enough for the quotes of a JSON text; should it run out, the rest gets room for its worst
  // case (every byte a six-byte escape), so there are at most two rounds.
  out += '"';
  std::size_t done = 0;
  for (int round = 0; done < text.size(); ++round) {
    const std::size_t left = text.size() - done;
    done = EscapeInto(out, text, done,
                      (round == 0 ? left + left / 4 : left * kMaxEscapeGrowth) + kStepRoom);
  }
  out += '"';
}

std::size_t AppendStringPart(std::string& out, std::string_view text, std::size_t from,
                             std::size_t limit) {
  if (from >= text.size() || out.size() >= limit) return from;
  // A step is written only while its worst case fits, so room for one more step lets the part
  // reach `limit`.
  return EscapeInto(out, text, from, limit - out.size() + kStepRoom);
}

void AppendValidUtf8(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
}

void AppendPlainNumber(std::string& out, double number) {
  // The shortest digits that read back exactly, laid out without an exponent: 1e23 is
  // "100000000000000000000000", not the float's exact value 99999999999999991611392.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void AppendNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    // JSON has no form for these; they never come from parsed input.
    out += "null";
    return;
  }
  const double magnitude = std::fabs(number);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    AppendPlainNumber(out, number);
    return;
  }
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::size_t length = static_cast<std::size_t>(end - buffer);
  if (length >= 4 && buffer[length - 4] == 'e' && buffer[length - 3] == '-' &&
      buffer[length - 2] == '0') {
    // "1e-07" is written "1e-7".
    buffer[length - 2] = buffer[length - 1];
    --length;
  }
  out.append(buffer, length);
}

void Append(std::string& out, const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      AppendNumber(out, NumberAsDouble(value));
      break;
    case bj::kind::string:
      AppendString(out, value.get_string());
      break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        Append(out, element);
      }
      out += ']';
      break;
    }
    case bj::kind::object:
      AppendSortedObject(out, value.get_object());
      break;
  }
}

std::string Write(const bj::value& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace tarnwell::json

namespace tarnwell::json {
namespace {

// Containers at least this long have their end remembered by TextWriter; a shorter one is read
// through again, which costs little.
constexpr std::size_t kRememberedFrom = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// Just past the closing quote of the string at text[at].
std::size_t StringEnd(std::string_view text, std::size_t at) {
  std::size_t from = at + 1;
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) return text.size();
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    // The quote is escaped when an odd number of backslashes stands before it.
    std::size_t slashes = 0;
    while (quote - slashes > at + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return text.size();
}

// Just past the value at text[at], reading containers through.
std::size_t ReadThrough(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  const char c = text[at];
  if (c == '"') return StringEnd(text, at);
  if (c != '{' && c != '[') {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != ',' && text[end] != ']' && text[end] != '}' &&
           !IsSpace(text[end])) {
      ++end;
    }
    return end;
  }
  std::size_t depth = 0;
  std::size_t i = at;
  while (i < text.size()) {
    const char d = text[i];
    if (d == '"') {
      i = StringEnd(text, i);
      continue;
    }
    if (d == '{' || d == '[') ++depth;
    if ((d == '}' || d == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

unsigned Hex4(std::string_view text, std::size_t at) {
  unsigned value = 0;
  for (std::size_t k = at; k < at + 4 && k < text.size(); ++k) {
    const char c = text[k];
    const unsigned digit =
        c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    value = value * 16 + digit;
  }
  return value;
}

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The contents of a string (between its quotes) with its escapes undone. Parse refuses a lone
// surrogate, so every \uD8xx here has its partner.
std::string Unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned cp = Hex4(body, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < body.size() && body[i + 1] == '\\') {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (Hex4(body, i + 3) - 0xDC00);
          i += 6;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:  // " \ /
        out += e;
    }
  }
  return out;
}

// The contents of the string from text[at] to just before `end`, between its quotes.
std::string_view StringBody(std::string_view text, std::size_t at, std::size_t end) {
  return text.substr(at + 1, end - at - 2);
}

// Appends the number that `from` begins with; `length` is its length. Read as Parse reads it in
// its document: an integer literal within 64 bits exactly, anything else by Boost.JSON with the
// rest of the text after it, since its reading of digits takes another path when fewer bytes
// follow, and that path may round the last digit otherwise.
void AppendNumberText(std::string& out, std::string_view from, std::size_t length) {
  const std::string_view token = from.substr(0, length);
  std::int64_t integer = 0;
  if (token.find_first_of(".eE") == std::string_view::npos) {
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), integer);
    if (ec == std::errc() && end == token.data() + token.size()) {
      AppendNumber(out, static_cast<double>(integer));
      return;
    }
  }
  std::array<unsigned char, 256> room{};
  bj::stream_parser parser({}, {}, room.data(), room.size());
  boost::system::error_code ec;
  parser.write_some(from.data(), from.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  AppendNumber(out, !ec && parser.done() ? NumberAsDouble(parser.release()) : 0);
}

// Every member of the object at text[at] in order, repeated keys included; `through` finds the
// end of a value. `object_end` is set just past the object.
template <class Through>
std::vector<TextMember> Members(std::string_view text, std::size_t at, Through through,
                                std::size_t& object_end) {
  std::vector<TextMember> members;
  std::size_t i = SkipSpace(text, at + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = StringEnd(text, i);
    const std::string_view body = StringBody(text, i, key_end);
    std::string key =
        body.find('\\') == std::string_view::npos ? std::string(body) : Unescape(body);
    i = SkipSpace(text, key_end);
    if (i < text.size() && text[i] == ':') i = SkipSpace(text, i + 1);
    const std::size_t value = i;
    const std::size_t end = through(value);
    members.push_back({std::move(key), value, end});
    i = SkipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  object_end = std::min(i + 1, text.size());
  return members;
}

}  // namespace

std::size_t RootOf(std::string_view text) { return SkipSpace(text, 0); }

std::vector<TextMember> ObjectMembers(std::string_view text, std::size_t at) {
  std::size_t object_end = 0;
  std::vector<TextMember> members = Members(
      text, at, [text](std::size_t value) { return ReadThrough(text, value); }, object_end);
  // A repeated key keeps its first place and takes its last value, as a parsed object does.
  std::vector<std::size_t> order(members.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // By key, then in order (std::stable_sort draws a deprecation warning from clang here).
  std::sort(order.begin(), order.end(), [&members](std::size_t a, std::size_t b) {
    const int by_key = members[a].key.compare(members[b].key);
    return by_key < 0 || (by_key == 0 && a < b);
  });
  constexpr std::size_t kDropped = std::string_view::npos;
  bool repeated = false;
  for (std::size_t k = 0; k < order.size();) {
    std::size_t end = k + 1;
    while (end < order.size() && members[order[end]].key == members[order[k]].key) ++end;
    if (end - k > 1) {
      members[order[k]].value = members[order[end - 1]].value;
      members[order[k]].end = members[order[end - 1]].end;
      for (std::size_t d = k + 1; d < end; ++d) members[order[d]].value = kDropped;
      repeated = true;
    }
    k = end;
  }
  if (repeated) std::erase_if(members, [](const TextMember& m) { return m.value == kDropped; });
  return members;
}

const TextMember* FindMember(const std::vector<TextMember>& members, std::string_view key) {
  const TextMember* folded = nullptr;
  for (const TextMember& member : members) {
    if (member.key == key) return &member;
    if (EqualsIgnoreAsciiCase(member.key, key)) folded = &member;
  }
  return folded;
}

std::vector<std::size_t> ArrayElements(std::string_view text, std::size_t at) {
  std::vector<std::size_t> elements;
  std::size_t i = SkipSpace(text, at + 1);
  while (i < text.size() && text[i] != ']') {
    elements.push_back(i);
    i = SkipSpace(text, ReadThrough(text, i));
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return elements;
}

std::string StringAt(std::string_view text, std::size_t at) {
  return Unescape(StringBody(text, at, StringEnd(text, at)));
}

TextWriter::TextWriter(std::string_view text) : text_(text) {
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = StringEnd(text, i);
      continue;
    }
    if (c == '{' || c == '[') open.push_back(i);
    if ((c == '}' || c == ']') && !open.empty()) {
      if (i + 1 - open.back() >= kRememberedFrom) ends_.emplace_back(open.back(), i + 1);
      open.pop_back();
    }
    ++i;
  }
  std::sort(ends_.begin(), ends_.end());
}

std::size_t TextWriter::ValueEnd(std::size_t at) const {
  if (at >= text_.size() || (text_[at] != '{' && text_[at] != '[')) return ReadThrough(text_, at);
  const auto found =
      std::lower_bound(ends_.begin(), ends_.end(), std::pair<std::size_t, std::size_t>(at, 0));
  if (found != ends_.end() && found->first == at) return found->second;
  return ReadThrough(text_, at);
}

void TextWriter::Ended(std::size_t end) {
  if (!frames_.empty() && !frames_.back().object) frames_.back().pos = end;
}

void TextWriter::Begin(std::size_t at, std::size_t end, std::string& out) {
  const char c = at < text_.size() ? text_[at] : 'n';
  if (c == '{') {
    Frame frame{.object = true, .pos = at};
    frame.members = Members(
        text_, at, [this](std::size_t value) { return ValueEnd(value); }, frame.end);
    // In the writer's byte order of keys; of a repeated key, the last value alone, as a parsed
    // object keeps it. By key, then in order: values lie in the text in the order they came.
    std::sort(frame.members.begin(), frame.members.end(),
              [](const TextMember& a, const TextMember& b) {
                const int by_key = a.key.compare(b.key);
                return by_key < 0 || (by_key == 0 && a.value < b.value);
              });
    const auto last =
        std::unique(frame.members.rbegin(), frame.members.rend(),
                    [](const TextMember& a, const TextMember& b) { return a.key == b.key; });
    frame.members.erase(frame.members.begin(), last.base());
    frames_.push_back(std::move(frame));
    out += '{';
    return;
  }
  if (c == '[') {
    frames_.push_back(Frame{.object = false, .pos = at + 1});
    out += '[';
    return;
  }
  if (end == std::string_view::npos) end = ReadThrough(text_, at);
  if (c == '"') {
    const std::string_view body = StringBody(text_, at, end);
    if (body.find('\\') == std::string_view::npos) {
      pending_ = body;
    } else {
      unescaped_ = Unescape(body);
      pending_ = unescaped_;
    }
    pending_from_ = 0;
    in_string_ = true;
    out += '"';
  } else if (c == 't') {
    out += "true";
  } else if (c == 'f') {
    out += "false";
  } else if (c == 'n') {
    out += "null";
  } else {
    AppendNumberText(out, text_.substr(at), end - at);
  }
  Ended(end);
}

bool TextWriter::AppendPart(std::string& out, std::size_t limit) {
  while (out.size() < limit) {
    if (in_string_) {
      pending_from_ = AppendStringPart(out, pending_, pending_from_, limit);
      if (pending_from_ < pending_.size()) return false;
      out += '"';
      in_string_ = false;
      unescaped_.clear();
      continue;
    }
    if (!started_) {
      started_ = true;
      Begin(RootOf(text_), std::string_view::npos, out);
      continue;
    }
    if (frames_.empty()) return true;
    Frame& top = frames_.back();
    if (top.object) {
      if (top.next == top.members.size()) {
        const std::size_t end = top.end;
        frames_.pop_back();
        out += '}';
        Ended(end);
        continue;
      }
      if (top.next > 0) out += ',';
      const TextMember& member = top.members[top.next++];
      AppendString(out, member.key);
      out += ':';
      Begin(member.value, member.end, out);
      continue;
    }
    std::size_t at = SkipSpace(text_, top.pos);
    if (at < text_.size() && text_[at] == ',') at = SkipSpace(text_, at + 1);
    if (at >= text_.size() || text_[at] == ']') {
      frames_.pop_back();
      out += ']';
      Ended(at + 1);
      continue;
    }
    if (top.next++ > 0) out += ',';
    Begin(at, std::string_view::npos, out);
  }
  return started_ && frames_.empty() && !in_string_;
}

}  // namespace tarnwell::json
