// Reply bodies through the content decoders the transport uses, as Brotli and as gzip.
//
// Input: a control byte that picks how the body is cut into pieces, a byte that picks the Brotli
// encoder's settings, then the body. Checked:
//   - the body decodes alike whatever the pieces it arrives in (pieces of any size, an empty one
//     included): the same fault or none, and decoded bytes that agree;
//   - the body, encoded by zlib and by the Brotli encoder, decodes back to itself; cut short it
//     fails, and with a byte appended it fails.
// A body may legitimately decode to far more than it holds (the transport sets no limit), so the
// pieces are kept small and a decoding stops being followed past kOutputCap.
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "openapi/content_decoding.h"

namespace {

using tarnwell::openapi::BodyDecoder;
using tarnwell::openapi::Coding;

constexpr std::size_t kOutputCap = 4 << 20;
constexpr std::size_t kReferencePiece = 16;

[[noreturn]] void Fault(std::string_view what, Coding coding) {
  std::fprintf(stderr, "fuzz_content_decoding: %s: %.*s\n", coding == Coding::kGzip ? "gzip" : "br",
               static_cast<int>(what.size()), what.data());
  std::abort();
}

struct Outcome {
  std::string body;
  std::optional<std::string> error;
  bool capped = false;
};

// Pieces of 0 to `largest` bytes in an order set by `seed`.
std::function<std::size_t()> Pieces(std::uint8_t seed) {
  const std::size_t largest = 1 + (seed & 0x1f);
  return [state = std::uint32_t{seed}, largest]() mutable {
    state = state * 1103515245u + 12345u;
    return static_cast<std::size_t>((state >> 16) % (largest + 1));
  };
}

// Decodes `wire` fed in pieces whose sizes `next_size` picks, as the transport does: Start,
// Feed until the first fault, Finish. With `empty_last`, an empty piece follows the last one.
Outcome Decode(BodyDecoder& decoder, Coding coding, std::string_view wire,
               const std::function<std::size_t()>& next_size, bool empty_last = false) {
  Outcome outcome;
  auto decoding = decoder.Start(coding);
  while (decoding && !wire.empty()) {
    const std::size_t size = std::min(next_size(), wire.size());
    decoding = decoder.Feed(wire.substr(0, size), outcome.body);
    wire.remove_prefix(size);
    if (outcome.body.size() > kOutputCap) {
      if (!decoding) outcome.error = decoding.error().text;
      outcome.capped = true;
      return outcome;
    }
  }
  if (decoding && empty_last) decoding = decoder.Feed({}, outcome.body);
  if (decoding) decoding = decoder.Finish();
  if (!decoding) outcome.error = decoding.error().text;
  return outcome;
}

Outcome DecodeEvenly(BodyDecoder& decoder, Coding coding, std::string_view wire) {
  return Decode(decoder, coding, wire, [] { return kReferencePiece; });
}

// Decodes `wire` in the pieces `seed` picks.
Outcome DecodeUnevenly(BodyDecoder& decoder, Coding coding, std::string_view wire,
                       std::uint8_t seed) {
  return Decode(decoder, coding, wire, Pieces(seed), (seed & 0x80) != 0);
}

void CompareSplits(BodyDecoder& decoder, Coding coding, std::string_view wire, std::uint8_t seed) {
  const Outcome even = DecodeEvenly(decoder, coding, wire);
  const Outcome uneven = DecodeUnevenly(decoder, coding, wire, seed);
  if (even.capped || uneven.capped) return;
  // libbrotlidec names one fault differently depending on the pieces (BLOCK_LENGTH_1 fed byte by
  // byte, BLOCK_LENGTH_2 otherwise), so for Brotli only the kind of verdict must agree.
  const auto verdict = [coding](const Outcome& outcome) -> std::string {
    if (!outcome.error) return "success";
    if (coding == Coding::kBrotli && *outcome.error != tarnwell::openapi::kUnexpectedEof) {
      return "a Brotli fault";
    }
    return *outcome.error;
  };
  if (verdict(even) != verdict(uneven)) {
    Fault("the verdict depends on the pieces: \"" + even.error.value_or("success") + "\" vs \"" +
              uneven.error.value_or("success") + "\"",
          coding);
  }
  const std::string_view a = even.body;
  const std::string_view b = uneven.body;
  const bool agree = even.error ? (a.starts_with(b) || b.starts_with(a)) : a == b;
  if (!agree) Fault("the decoded bytes depend on the pieces", coding);
}

std::string Gzip(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Brotli(std::string_view text, std::uint8_t settings) {
  // The slowest settings only on short bodies, and windows no larger than the body needs: the
  // encoder's time and memory grow with both.
  int quality = settings % 12;
  if (text.size() > 4096) quality = std::min(quality, 5);
  const int window = 10 + (settings >> 4) % 9;
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::abort();
  }
  out.resize(size);
  return out;
}

void CheckRoundTrip(BodyDecoder& decoder, Coding coding, std::string_view text,
                    const std::string& wire, std::uint8_t seed) {
  for (const Outcome& back :
       {DecodeEvenly(decoder, coding, wire), DecodeUnevenly(decoder, coding, wire, seed)}) {
    if (back.error) Fault("an encoded body fails: " + *back.error, coding);
    if (back.body != text) Fault("an encoded body decodes to other bytes", coding);
  }
  if (wire.size() > 1) {
    const std::size_t cut = 1 + seed % (wire.size() - 1);
    if (!DecodeEvenly(decoder, coding, std::string_view(wire).substr(0, cut)).error) {
      Fault("a body cut short decodes", coding);
    }
  }
  if (!DecodeEvenly(decoder, coding, wire + static_cast<char>(seed)).error) {
    Fault("a body with a byte after its end decodes", coding);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t seed = data[0];
  const std::uint8_t settings = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  BodyDecoder decoder;  // reused for every body below, as the transport reuses its own
  CompareSplits(decoder, Coding::kBrotli, body, seed);
  CompareSplits(decoder, Coding::kGzip, body, seed);
  CheckRoundTrip(decoder, Coding::kBrotli, body, Brotli(body, settings), seed);
  CheckRoundTrip(decoder, Coding::kGzip, body, Gzip(body), seed);
  return 0;
}
