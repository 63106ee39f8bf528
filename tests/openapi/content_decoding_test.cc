#include "openapi/content_decoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/codings.h"

namespace tarnwell::openapi {
namespace {

using tarnwell::testing::Brotli;
using tarnwell::testing::Gzip;

// Feeds the pieces in order, stopping at the first fault, then finishes the body.
DecodedBody FeedPieces(BodyDecoder& decoder, Coding coding,
                       const std::vector<std::string_view>& pieces) {
  DecodedBody decoded;
  auto decoding = decoder.Start(coding);
  for (std::string_view piece : pieces) {
    if (!decoding) break;
    decoding = decoder.Feed(piece, decoded.body);
  }
  if (decoding) decoding = decoder.Finish();
  if (!decoding) decoded.error = decoding.error().text;
  return decoded;
}

struct Case {
  std::string name;
  Coding coding;
  std::string wire;
  std::string body;        // what it decodes to; after a fault, what the stream would give
  std::string_view error;  // "" for none
};

std::vector<Case> Cases() {
  const std::string text = R"({"code":0,"msg":"success","data":{"name":"Tarnwell豆"}})";
  const std::string br = Brotli(text);
  const std::string gz = Gzip(text);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 1);
  return {
      {"br", Coding::kBrotli, br, text, ""},
      {"empty br stream", Coding::kBrotli, std::string(1, '\x06'), "", ""},
      {"no br bytes", Coding::kBrotli, "", "", ""},
      {"br cut short", Coding::kBrotli, br.substr(0, br.size() - 1), text, kUnexpectedEof},
      {"bytes after br", Coding::kBrotli, br + "x", text, "brotli: excessive input"},
      {"gzip", Coding::kGzip, gz, text, ""},
      {"gzip members back to back", Coding::kGzip, gz + Gzip("[1]"), text + "[1]", ""},
      {"no gzip bytes", Coding::kGzip, "", "", ""},
      {"gzip cut short", Coding::kGzip, gz.substr(0, gz.size() - 1), text, kUnexpectedEof},
      {"gzip checksum", Coding::kGzip, bad_crc, text, "gzip: invalid checksum"},
      {"bytes after gzip", Coding::kGzip, gz + "garbage", text, "gzip: invalid header"},
      {"identity", Coding::kIdentity, "as is", "as is", ""},
  };
}

void ExpectDecoded(const DecodedBody& decoded, const Case& c) {
  EXPECT_EQ(decoded.error.value_or(""), c.error);
  if (c.error.empty()) {
    EXPECT_EQ(decoded.body, c.body);
  } else {
    // A fault keeps what was decoded before it: a prefix of the whole.
    EXPECT_TRUE(c.body.starts_with(decoded.body)) << decoded.body;
  }
}

TEST(BodyDecoder, DecodesAWholeBody) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ExpectDecoded(DecodeBody(c.coding, c.wire), c);
  }
}

// The pieces are whatever the connection delivered, so they must not change the outcome.
TEST(BodyDecoder, DecodesAlikeWhateverThePieces) {
  BodyDecoder decoder;  // one decoder for every body, as the transport keeps one
  for (const Case& c : Cases()) {
    const std::string_view wire = c.wire;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < wire.size(); ++i) bytes.push_back(wire.substr(i, 1));
    std::vector<std::string_view> with_empty = {""};
    for (std::string_view byte : bytes) {
      with_empty.push_back(byte);
      with_empty.push_back("");
    }
    const struct {
      std::string_view name;
      std::vector<std::string_view> pieces;
    } splits[] = {
        {"byte by byte", bytes},
        {"empty pieces between, before and after", with_empty},
        {"whole then an empty piece", {wire, ""}},
    };
    for (const auto& split : splits) {
      SCOPED_TRACE(c.name + ", " + std::string(split.name));
      ExpectDecoded(FeedPieces(decoder, c.coding, split.pieces), c);
    }
  }
}

}  // namespace
}  // namespace tarnwell::openapi
