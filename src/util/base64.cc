/*
 * Converts between bytes and padded base64 text. Decoding gathers four symbols at a time, skipping
 * newlines, and turns them into up to three bytes; a failure gives the caller an error with an
 * input offset instead of partial output. Encoding does the reverse with the same alphabet and
 * writes no line breaks.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace tarnwell {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values run from 0 to 63, so 0xFF cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

// Inverse of kAlphabet, built at compile time. Newlines and '=' stay invalid here, so the decoder
// has to handle them itself.
constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

std::unexpected<Error> Corrupt(std::size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> DecodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    // Zeroed so that slots left unfilled by padding add nothing to the bits.
    std::uint8_t quantum[4] = {};
    std::size_t have = 0;
    bool end = false;
    while (have < 4) {
      if (si == src.size()) {
        // Ending between groups is normal, for instance after a trailing newline.
        if (have == 0) return out;
        // Input stopped inside a group: "QUJDRA" reports 4, where the unfinished group starts.
        return Corrupt(si - have);
      }
      const char c = src[si++];
      if (IsNewline(c)) continue;
      const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        quantum[have++] = v;
        continue;
      }
      // The index has already moved past the byte, hence the minus one.
      if (c != '=') return Corrupt(si - 1);
      // Padding: valid only as "xx==" or "xxx=", and only at the end of the input.
      if (have < 2) return Corrupt(si - 1);
      // Two symbols need a second '=', which may follow after newlines. "QQ=" fails with offset 3,
      // the input's length.
      if (have == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Padding closes the input, so "QQ==QQ==" fails at offset 4.
      if (si < src.size()) return Corrupt(si);
      end = true;
      break;
    }
    const std::uint32_t bits = (std::uint32_t{quantum[0]} << 18) | (std::uint32_t{quantum[1]} << 12) |
                               (std::uint32_t{quantum[2]} << 6) | std::uint32_t{quantum[3]};
    const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>((bits >> 8) & 0xFF),
                           static_cast<char>(bits & 0xFF)};
    // Two, three or four symbols give one, two or three bytes. "TWE=" has values 19, 22, 4, making
    // 0x4D6100, of which the first two bytes, "Ma", are kept.
    out.append(bytes, have - 1);
    if (end) break;
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Exact output size: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from sign-extending over the neighbouring
    // bits.
    const std::uint32_t bits = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(bits >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes remain. A lone "M" is 0x4D0000, which gives symbols 19 and 16 and so "TQ==";
  // with two bytes the third symbol carries data and one '=' is enough.
  if (rest > 0) {
    std::uint32_t bits = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) bits |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[(bits >> 18) & 0x3F];
    out += kAlphabet[(bits >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tarnwell
