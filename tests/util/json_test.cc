/*
 * Checks JSON parsing, writing and member lookup, and also the text form of values, Base64 and
 * path cleaning. The writing tests bring different routes to the same bytes: a parsed tree written
 * back, the text streamed in parts, and a plain byte-by-byte escaper set against
 * json::AppendString. Tables of fixed cases pin the expected output; generated texts then reach
 * part boundaries, offsets and depths that short cases would miss.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "util/base64.h"
#include "util/path.h"
#include "util/str_val.h"

namespace tarnwell {
namespace {

// Text that does not parse records a failure and gives an empty string, so the caller's loop can
// go on to its next case.
std::string Rewrite(std::string_view text) {
  auto value = json::Parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? json::Write(*value) : std::string();
}

// What json::TextWriter writes of `text`, in parts of about `part` bytes.
std::string Streamed(std::string_view text, std::size_t part) {
  json::TextWriter writer(text);
  std::string out;
  std::string piece;
  // AppendPart adds to piece, which is emptied after each round so that no part is counted twice.
  // The bound on rounds ends the loop even if the writer does not report that it is done.
  for (int round = 0; round < 100'000'000; ++round) {
    const bool done = writer.AppendPart(piece, part);
    out += piece;
    piece.clear();
    if (done) break;
  }
  return out;
}

TEST(JsonWriter, WritesTheWireForm) {
  // Numbers take their shortest form. "-0" is read as an integer and loses its sign, while "-0.0"
  // is a float and keeps it. 9007199254740993 is 2^53 + 1, halfway between two floats, and rounds
  // to the even one, ending in 992. 2^64 - 1 rounds to 2^64, whose shortest digits,
  // 18446744073709552, are filled up with zeros.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"({ "b": 1, "a": [true, null, "x"] })", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"z":{"d":1,"c":2},"B":0,"a":0})", R"({"B":0,"a":0,"z":{"c":2,"d":1}})"},
      {R"("q\"b\\n\nr\rt\tf\fb\bz\u0001\u001f")",
       R"("q\"b\\n\nr\rt\tf\u000cb\u0008z\u0001\u001f")"},
      {R"("<a>&b")", R"("\u003ca\u003e\u0026b")"},
      {"\"\xE2\x80\xA8|\xE2\x80\xA9\"", R"("\u2028|\u2029")"},
      {"\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\"",
       "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\""},
      {"\"a\xFF"
       "b\xC3\"",
       R"("a\ufffdb\ufffd")"},
      {"\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\"\xC0\xAF\"", R"("\ufffd\ufffd")"},            // nor an overlong form
      {"1.0", "1"},
      {"-0", "0"},
      {"-0.0", "-0"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1e-6", "0.000001"},
      {"1e-7", "1e-7"},
      {"1.5e-10", "1.5e-10"},
      {"123456789.125", "123456789.125"},
      {"0.1", "0.1"},
      {"9007199254740993", "9007199254740992"},  // held as a 64-bit float
      {"18446744073709551615", "18446744073709552000"},
      {"[1e300,-2.5E+3]", "[1e+300,-2500]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Rewrite(c.in), c.out);
    // Written from the text without a tree, the bytes are the same.
    EXPECT_EQ(Streamed(c.in, 1), c.out);
  }
}

// The text writer against the value writer on what the parser makes of the same text: key order,
// repeated keys, escapes of every kind in keys and values, white space, strings and containers
// far longer than one part, deep nesting.
TEST(JsonTextWriter, WritesWhatTheValueWriterWritesOfTheParsedText) {
  std::string items = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) items += i % 2 ? "," : " ,\n ";
    // Keys in varied orders and spellings, one repeated, values of every kind.
    items += i % 3 ? R"({"id":"v)" + std::to_string(i) + R"(","status":2,"Status":3,)"
                   : R"({ "status" : 1 , "id" : "v)" + std::to_string(i) + R"(",)";
    // The second "id" at the end of each record replaces the first, so a value such as "v7" must
    // be gone from the output.
    items += R"("video_url":"https://h/v\/)" + std::to_string(i) +
             R"(.mp4?a=1&b=<2>","duration":)" + std::to_string(i * 0.25) +
             R"(,"ok":true,"none":null,"audio_urls":["a\u00e9","\ud83d\ude00",[]],"id":"last"})";
  }
  items += "]";
  std::string long_text = "\"";
  for (int i = 0; i < 40'000; ++i) {
    long_text += i % 7 ? "abc\\n\u2028\\\"\\u00e9\\ud83d\\ude00" : "\xE4\xB8\xAD\xFF<&>";
  }
  long_text += "\"";
  std::string deep;
  // Even steps open an array and odd ones an object; the closers count down by the same rule, so
  // each bracket meets its own kind. The 3000 levels must stay within json::kMaxDepth, or Rewrite
  // could not parse the text.
  for (int i = 0; i < 3000; ++i) deep += i % 2 ? R"({"k":)" : "[";
  deep += long_text;
  for (int i = 2999; i >= 0; --i) deep += i % 2 ? "}" : "]";
  std::string many_keys = "{";
  for (int i = 0; i < 20'000; ++i) {
    // 7919 and 15000 share no factor, so the first 15000 steps give each key once, in scattered
    // order, and the last 5000 repeat the earliest keys. "k0" comes with 0 and again with 15000,
    // and 15000 must stay.
    many_keys += (i > 0 ? ",\"k" : "\"k") + std::to_string((i * 7919) % 15'000) + "\":" +
                 std::to_string(i);
  }
  many_keys += "}";
  const struct {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"repeated keys keep their last value",
       R"({"b":1,"a":{"y":[1,{"q":2,"p":3}],"x":0},"b":{"z":1},"B":2})"},
      {"escaped keys sort by what they read as", R"({"\u0062":1,"a\"":2,"a":3,"\u00e9":4,"z":5})"},
      {"white space everywhere", " \t\r\n{ \"a\" :\n[ 1 ,\t2 , { } , [ ] ] , \"b\" : \"\" }\n "},
      {"scalars at the root", R"("just \"a\" string")"},
      {"a list of records",
       R"({"code":0,"msg":"ok","data":{"PageInfo":{"page":1},"List":)" + items + "}}"},
      {"a long string of escapes", long_text},
      {"an object of many keys, some repeated", many_keys},
      {"deep nesting around a long string", deep},
      // Boost.JSON rounds these by another path when they end the text than inside a document.
      {"long decimals inside a document",
       R"({"list":[null,{"bytes":10995.1627511627777,"t":18441616421.59729844674407370955}]})"},
      {"a long decimal at the root", "10995.1627511627777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = Rewrite(c.text);
    for (std::size_t part : {std::size_t{1}, std::size_t{1000}, std::size_t{128} << 10}) {
      SCOPED_TRACE("parts of " + std::to_string(part));
      // Compared as a bool, since EXPECT_EQ would print both texts on a mismatch, and some are
      // hundreds of kilobytes long.
      EXPECT_TRUE(Streamed(c.text, part) == expected);
    }
  }
}

// The writer's string rules one byte at a time, as plainly as they can be written: the oracle for
// the writer, which escapes many bytes at a time.
std::string EscapedByteByByte(std::string_view text) {
  std::string out = "\"";
  // char may be signed; as unsigned values, bytes such as 0xE2 compare above 0x80 and are not
  // taken for control characters.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A valid sequence is copied (U+2028 and U+2029 escaped); any other byte is U+FFFD.
      std::size_t length = 0;
      const std::size_t left = text.size() - i;
      const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        return byte(i + k) >= lo && byte(i + k) <= hi;
      };
      // The test of left comes before in(), which keeps a sequence cut off by the end of the text
      // from being read past it. Lead bytes start at C2 because C0 and C1 could only begin
      // overlong forms.
      if (c >= 0xC2 && c <= 0xDF && left >= 2 && in(1, 0x80, 0xBF)) length = 2;
      if (c >= 0xE0 && c <= 0xEF && left >= 3 &&
          in(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && in(2, 0x80, 0xBF)) {
        length = 3;
      }
      // After F0 the second byte starts at 90, again to bar overlong forms; after F4 it ends at
      // 8F, the limit of U+10FFFF. F4 90 80 80 gives four replacements.
      if (c >= 0xF0 && c <= 0xF4 && left >= 4 &&
          in(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && in(2, 0x80, 0xBF) &&
          in(3, 0x80, 0xBF)) {
        length = 4;
      }
      const std::string_view sequence = text.substr(i, length);
      if (length == 0) {
        out += "\\ufffd";
        length = 1;
      } else if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
        out += sequence.back() == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out += sequence;
      }
      i += length;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

void ExpectEveryByteEscaped() {
  // Each kind of byte the writer treats apart, at every offset of texts longer and shorter than
  // the blocks it scans, and at the very end.
  const std::string_view specials[] = {"\"",
                                       "\\",
                                       "<",
                                       ">",
                                       "&",
                                       "\n",
                                       "\r",
                                       "\t",
                                       std::string_view("\0", 1),
                                       "\x1f",
                                       "\x7f",
                                       "\xC3\xA9",
                                       "\xE4\xB8\xAD",
                                       "\xF0\x9F\x98\x80",
                                       "\xE2\x80\xA8",
                                       "\xE2\x80\xA9",
                                       "\xFF",
                                       "\xC3",
                                       "\xE4\xB8",
                                       "\xED\xA0\x80",
                                       "\xC0\xAF",
                                       "\xF4\x90\x80\x80"};
  // Most of these lengths lie at or next to a multiple of 16, where a scan by blocks hands over to
  // its tail.
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 70u, 130u}) {
    const std::string plain = [&] {
      std::string text;
      for (std::size_t k = 0; k < length; ++k) text += static_cast<char>('a' + k % 26);
      return text;
    }();
    for (std::string_view special : specials) {
      // at == length puts the special last, so a cut sequence such as E4 B8 ends the text; at
      // smaller offsets a letter follows it.
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text = plain;
        text.insert(at, special);
        // AppendString must add to what out already holds, so the prefix has to survive.
        std::string out = "prefix";
        json::AppendString(out, text);
        ASSERT_EQ(out, "prefix" + EscapedByteByByte(text)) << "length " << length << " at " << at;
      }
    }
  }
  // A long text of everything mixed, some of it in runs.
  std::string mixed;
  // A fixed seed and wrapping 32-bit arithmetic give the same text on each run, so a failure can
  // be repeated.
  std::uint32_t state = 12345;
  while (mixed.size() < 200000) {
    state = state * 1103515245u + 12345u;
    const std::uint32_t pick = (state >> 16) % 40;
    if (pick < std::size(specials)) {
      mixed += specials[pick];
    } else {
      // Picks from 22 to 39 give runs of 1 to 40 equal bytes between 'W' and 'h'. Pick 27 is the
      // backslash, so whole runs of escapes occur too.
      mixed.append(1 + (state >> 8) % 40, static_cast<char>('A' + pick));
    }
  }
  std::string out;
  json::AppendString(out, mixed);
  EXPECT_EQ(out, EscapedByteByByte(mixed));

  // A JSON text, as a platform reply is: quotes and backslashes a few bytes apart, several to a
  // block, at every alignment.
  std::string reply;
  for (int i = 0; reply.size() < 4096; ++i) {
    reply += R"({"id":"v)" + std::to_string(i) + R"(","u":"a\"b"","n":[1,"",""],"q":"""""""},)";
  }
  for (std::size_t skip = 0; skip < 16; ++skip) {
    const std::string_view text = std::string_view(reply).substr(skip);
    out.clear();
    json::AppendString(out, text);
    ASSERT_EQ(out, EscapedByteByByte(text)) << "from byte " << skip;
  }
}

// The build with the vector path and the one without (TARNWELL_SCALAR_ONLY) each run this.
TEST(JsonWriter, EscapesEveryByteWhereverItFalls) { ExpectEveryByteEscaped(); }

TEST(JsonParser, EnforcesItsLimits) {
  EXPECT_FALSE(json::Parse("").has_value());
  EXPECT_FALSE(json::Parse("{} {}").has_value());
  EXPECT_FALSE(json::Parse("[1,]").has_value());
  // The length 9 is needed to carry the zero byte, at which a plain C string would end. A raw
  // control character inside a string is refused.
  EXPECT_FALSE(json::Parse(std::string("{\"a\":\"\0\"}", 9)).has_value());
  EXPECT_TRUE(json::Parse(" {\"a\":1}\r").has_value());
  // Bytes that are not UTF-8 pass the parser; it is the writer that replaces them.
  EXPECT_TRUE(json::Parse("\"\xFF\xFE\"").has_value());

  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth)).has_value());
  EXPECT_FALSE(json::Parse(nested(json::kMaxDepth + 1)).has_value());
  // Far past the limit, the answer must still be a plain refusal, not a stack overflow.
  EXPECT_FALSE(json::Parse(nested(100000)).has_value());
}

TEST(JsonLookup, IgnoresAsciiCaseAndPrefersAnExactMatch) {
  auto value = json::Parse(R"({"Method":"a","ID":1,"id":2,"nAmE":"x"})");
  ASSERT_TRUE(value.has_value());
  const auto& object = value->get_object();
  EXPECT_EQ(json::FindMember(object, "method")->get_string(), "a");
  EXPECT_EQ(json::FindMember(object, "id")->get_int64(), 2);
  EXPECT_EQ(json::FindMember(object, "Id")->get_int64(), 2);  // last of the inexact matches
  EXPECT_EQ(json::FindMember(object, "NAME")->get_string(), "x");
  // A name must match over its whole length, so a prefix of "nAmE" finds nothing, and a miss is a
  // null pointer.
  EXPECT_EQ(json::FindMember(object, "nam"), nullptr);
}

TEST(StrVal, GivesTheQueryTextOfEveryKind) {
  const auto of = [](std::string_view text) { return StrVal(*json::Parse(text)); };
  EXPECT_EQ(of("null"), "");
  EXPECT_EQ(of("\"abc\""), "abc");
  EXPECT_EQ(of("true"), "true");
  EXPECT_EQ(of("3"), "3");
  EXPECT_EQ(of("3.0"), "3");
  EXPECT_EQ(of("-7"), "-7");
  EXPECT_EQ(of("2.5"), "2.5");
  // A number on its own is written without an exponent, while inside a container it takes the JSON
  // writer's form, as [1e21] shows below.
  EXPECT_EQ(of("1e21"), "1000000000000000000000");
  EXPECT_EQ(of("0.0000001"), "0.0000001");
  // The nearest double is slightly below 1e23; the shortest digits are padded with zeros, not the
  // exact value printed.
  EXPECT_EQ(of("1e23"), "100000000000000000000000");
  EXPECT_EQ(of("[1,2]"), "[1,2]");
  EXPECT_EQ(of("[1e21]"), "[1e+21]");
  EXPECT_EQ(of(R"({"b":1,"a":"x"})"), R"({"a":"x","b":1})");
  EXPECT_EQ(of(R"(["a<b"])"), R"(["a\u003cb"])");
  EXPECT_EQ(StrVal(4294967295u), "4294967295");
  // Written as a difference because 9223372036854775808 does not fit a signed 64-bit literal.
  EXPECT_EQ(StrVal(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  // The float is widened to double first, so the digits show the float's own rounding.
  EXPECT_EQ(StrVal(0.1f), "0.10000000149011612");
  EXPECT_EQ(StrVal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(StrVal(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(StrVal(std::numeric_limits<double>::infinity()), "+Inf");
}

TEST(Base64, DecodesStandardPaddedText) {
  EXPECT_EQ(DecodeBase64("dmlkZW8=").value(), "video");
  EXPECT_EQ(DecodeBase64("Zm9udF9MaXN0").value(), "font_List");
  EXPECT_EQ(DecodeBase64("").value(), "");
  EXPECT_EQ(EncodeBase64("get_user_info"), "Z2V0X3VzZXJfaW5mbw==");
  // The error names the byte where decoding fails. For missing padding that is the start of the
  // unfinished group of four, byte 4 of "dmlkZW8"; for text after the padding it is the first
  // extra byte.
  const struct {
    std::string_view in;
    std::string_view error;
  } bad[] = {
      {"!!!!", "illegal base64 data at input byte 0"},
      {"dmlk!GVv", "illegal base64 data at input byte 4"},
      {"dmlkZW8", "illegal base64 data at input byte 4"},
      {"dmlkZW8=x", "illegal base64 data at input byte 8"},
      {"d===", "illegal base64 data at input byte 1"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto decoded = DecodeBase64(c.in);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, c.error);
  }
}

TEST(Paths, CleanAndJoinLexically) {
  // An empty part is skipped; joined with a slash it would turn the relative name into an absolute
  // one.
  EXPECT_EQ(JoinPath({"", "access_token.json"}), "access_token.json");
  EXPECT_EQ(JoinPath({"/tmp//a/./b/../", "access_token.json"}), "/tmp/a/access_token.json");
  EXPECT_EQ(JoinPath({"rel/..", "x"}), "x");
  // Nothing lies above the root, so ".." is dropped there. A relative path keeps its leading ".."
  // steps, since only a name before them could cancel them.
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("../../a/.."), "../..");
  EXPECT_EQ(CleanPath(""), ".");
  // Paths already clean come back as they are.
  EXPECT_EQ(CleanPath("/tmp/a/access_token.json"), "/tmp/a/access_token.json");
  EXPECT_EQ(CleanPath("a/b"), "a/b");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("a/"), "a");
  EXPECT_EQ(CleanPath("./a"), "a");
  EXPECT_EQ(CleanPath("."), ".");
  EXPECT_EQ(CleanPath(".."), "..");
  // Only "." and ".." as whole elements are steps; names that merely begin with dots stay.
  EXPECT_EQ(CleanPath("a/.b/..c"), "a/.b/..c");
}

}  // namespace
}  // namespace tarnwell
