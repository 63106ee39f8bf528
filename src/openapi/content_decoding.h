// Content decoding of reply bodies as they arrive: gzip (members written back to back read as one
// stream) and Brotli, each strict about a stream that stops early or carries bytes past its end.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwell::openapi {

enum class Coding { kIdentity, kGzip, kBrotli };

// The fault of a body that ended inside a coded stream.
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
// The fault of a body whose receiver would take no more of it.
inline constexpr std::string_view kBodyRefused = "the body could not be stored";

// The fault of a body that passed `limit` bytes: "the reply is larger than the limit of 64 MiB".
[[nodiscard]] std::string BodyTooLarge(std::uint64_t limit);

// Receives a body piece by piece; false when it takes no more.
using BodySink = std::function<bool(std::string_view piece)>;

// Decodes one body at a time, piece by piece. The gzip inflater is kept from body to body; each
// Brotli body gets a fresh decoder.
class BodyDecoder {
 public:
  BodyDecoder();
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Starts a new body in `coding` that may decode to at most `limit` bytes; fails with the text of
  // the fault when its decoder cannot be set up. Starting in kIdentity cannot fail.
  [[nodiscard]] Status Start(Coding coding,
                             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

  // Appends what the next piece of the body decodes to onto the end of `out`; fails with the text
  // of the fault when the piece is not in the body's coding ("gzip: invalid header", "brotli:
  // ..."), or when the body passes its limit (BodyTooLarge), which is checked at every decoding
  // step, so a small piece that would inflate to gigabytes stops within a step of the limit. With
  // a `flush`, what this piece decodes to is handed there in parts of about a quarter MiB as it
  // grows and removed from `out` (kBodyRefused when it refuses); the last part stays in `out`. The
  // bytes decoded before a fault stay in `out`; a body is abandoned at its first fault. An empty
  // piece changes nothing.
  [[nodiscard]] Status Feed(std::string_view piece, std::string& out,
                            const BodySink* flush = nullptr);

  // Called after the last piece: fails with kUnexpectedEof when the body stopped inside a coded
  // stream (a body of no bytes at all is complete in every coding).
  [[nodiscard]] Status Finish() const;

  [[nodiscard]] Coding coding() const { return coding_; }

 private:
  struct Readers;
  std::unique_ptr<Readers> readers_;
  Coding coding_ = Coding::kIdentity;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t decoded_ = 0;  // bytes of the body decoded by earlier pieces
};

// A whole body decoded at once: the bytes decoded, and when decoding failed the fault's text
// with the bytes decoded before it.
struct DecodedBody {
  std::string body;
  std::optional<std::string> error;
};

[[nodiscard]] DecodedBody DecodeBody(Coding coding, std::string_view body);

}  // namespace tarnwell::openapi
