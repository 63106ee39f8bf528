#define ZLIB_CONST
#include "openapi/content_decoding.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>

#include "util/c_handles.h"

namespace tarnwell::openapi {
namespace {

using BrotliState = CHandle<BrotliDecoderState, BrotliDecoderDestroyInstance>;

// Output room added per decoding step.
constexpr std::size_t kDecodeStep = 16 * 1024;
// With a flush, decoded bytes are handed on once this many have gathered.
constexpr std::size_t kFlushSize = 256 * 1024;

// Appends to `out` what `decode` writes into fresh room of kDecodeStep bytes; `decode` takes the
// room and its size and returns the room left unused. (libstdc++ 12 may pass the operation the
// capacity rather than the size asked for, so the new size is worked out here.)
template <class Decode>
void DecodeInto(std::string& out, Decode&& decode) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + kDecodeStep, [&](char* data, std::size_t) {
    return old + kDecodeStep - decode(reinterpret_cast<std::uint8_t*>(data + old), kDecodeStep);
  });
}

// A streaming gzip inflater, kept between exchanges. Members written back to back are read as
// one stream, and anything after a member must be another member.
class GzipReader {
 public:
  GzipReader() = default;
  ~GzipReader() {
    if (ready_) ::inflateEnd(&stream_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Starts a new body; false when zlib cannot be set up.
  [[nodiscard]] bool Start() {
    member_open_ = false;
    member_done_ = false;
    if (ready_) return ::inflateReset(&stream_) == Z_OK;
    stream_ = z_stream{};
    ready_ = ::inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    return ready_;
  }

  // Inflates `in` onto the end of `out`; the text of the fault when the data is not gzip or when
  // `check`, run after every step, reports one.
  template <class Check>
  [[nodiscard]] Status Feed(std::string_view in, std::string& out, Check& check) {
    // zlib counts input in an unsigned int, so a larger piece goes in slices.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    while (in.size() > kSlice) {
      if (auto fed = FeedSlice(in.substr(0, kSlice), out, check); !fed) return fed;
      in.remove_prefix(kSlice);
    }
    return FeedSlice(in, out, check);
  }

  // True when the body ended where a member ended (or held no byte at all).
  [[nodiscard]] bool complete() const { return !member_open_; }

 private:
  template <class Check>
  [[nodiscard]] Status FeedSlice(std::string_view in, std::string& out, Check& check) {
    stream_.next_in = reinterpret_cast<const Bytef*>(in.data());
    stream_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (member_done_) {
        if (stream_.avail_in == 0) return {};
        if (::inflateReset(&stream_) != Z_OK) return Fail("gzip: cannot restart the inflater");
        member_done_ = false;
      }
      member_open_ = true;
      int rc = Z_OK;
      DecodeInto(out, [&](std::uint8_t* room, std::size_t size) {
        stream_.next_out = room;
        stream_.avail_out = static_cast<uInt>(size);
        rc = ::inflate(&stream_, Z_NO_FLUSH);
        return static_cast<std::size_t>(stream_.avail_out);
      });
      if (auto checked = check(out); !checked) return checked;
      if (rc == Z_STREAM_END) {
        member_open_ = false;
        member_done_ = true;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(ErrorText(rc));
      // Done with this input once zlib left room unused: nothing more is pending.
      if (stream_.avail_out != 0) return {};
    }
  }

  std::string ErrorText(int rc) const {
    if (rc == Z_MEM_ERROR) return "gzip: out of memory";
    const std::string_view msg = stream_.msg == nullptr ? "" : stream_.msg;
    if (msg == "incorrect header check" || msg == "unknown compression method" ||
        msg == "unknown header flags set") {
      return "gzip: invalid header";
    }
    if (msg == "incorrect data check" || msg == "incorrect length check") {
      return "gzip: invalid checksum";
    }
    return msg.empty() ? "flate: corrupt input" : fmt::format("flate: corrupt input ({})", msg);
  }

  z_stream stream_{};
  bool ready_ = false;
  bool member_open_ = false;  // bytes of a member arrived and its end did not
  bool member_done_ = false;  // the last member ended; more input starts another
};

// A streaming Brotli decoder for one body. Unlike a lenient reader, a stream that stops before
// its last meta-block is a fault, and so is anything after the stream's end.
class BrotliReader {
 public:
  [[nodiscard]] bool Start() {
    state_.reset(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    started_ = false;
    done_ = false;
    return state_ != nullptr;
  }

  template <class Check>
  [[nodiscard]] Status Feed(std::string_view in, std::string& out, Check& check) {
    if (done_) return Fail("brotli: excessive input");
    started_ = true;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    for (;;) {
      BrotliDecoderResult result = BROTLI_DECODER_RESULT_ERROR;
      DecodeInto(out, [&](std::uint8_t* room, std::size_t size) {
        std::size_t avail_out = size;
        result = BrotliDecoderDecompressStream(state_.get(), &avail_in, &next_in, &avail_out, &room,
                                               nullptr);
        return avail_out;
      });
      if (auto checked = check(out); !checked) return checked;
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return {};
      if (result == BROTLI_DECODER_RESULT_SUCCESS) {
        done_ = true;
        if (avail_in != 0) return Fail("brotli: excessive input");
        return {};
      }
      std::string_view name = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_.get()));
      if (name.starts_with('_')) name.remove_prefix(1);
      return Fail(fmt::format("brotli: {}", name));
    }
  }

  // True when the stream reached its end (or the body held no byte at all).
  [[nodiscard]] bool complete() const { return done_ || !started_; }

 private:
  BrotliState state_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

struct BodyDecoder::Readers {
  GzipReader gzip;
  BrotliReader brotli;
};

BodyDecoder::BodyDecoder() : readers_(std::make_unique<Readers>()) {}

BodyDecoder::~BodyDecoder() = default;

std::string BodyTooLarge(std::uint64_t limit) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (limit % kMiB == 0) return fmt::format("the reply is larger than the limit of {} MiB", limit / kMiB);
  return fmt::format("the reply is larger than the limit of {} bytes", limit);
}

Status BodyDecoder::Start(Coding coding, std::uint64_t limit) {
  coding_ = coding;
  limit_ = limit;
  decoded_ = 0;
  switch (coding) {
    case Coding::kIdentity:
      return {};
    case Coding::kGzip:
      if (!readers_->gzip.Start()) return Fail("gzip: cannot set up the inflater");
      return {};
    case Coding::kBrotli:
      if (!readers_->brotli.Start()) return Fail("brotli: cannot set up the decoder");
      return {};
  }
  return {};
}

Status BodyDecoder::Feed(std::string_view piece, std::string& out, const BodySink* flush) {
  // An empty piece carries nothing: it neither opens a stream nor runs past one's end.
  if (piece.empty()) return {};
  const std::size_t start = out.size();
  const auto check = [&](std::string& grown) -> Status {
    const std::size_t fresh = grown.size() - start;
    if (decoded_ + fresh > limit_) return Fail(BodyTooLarge(limit_));
    if (flush != nullptr && fresh >= kFlushSize) {
      if (!(*flush)(std::string_view(grown).substr(start))) return Fail(std::string(kBodyRefused));
      decoded_ += fresh;
      grown.resize(start);
    }
    return {};
  };
  Status fed;
  switch (coding_) {
    case Coding::kIdentity:
      out.append(piece);
      fed = check(out);
      break;
    case Coding::kGzip:
      fed = readers_->gzip.Feed(piece, out, check);
      break;
    case Coding::kBrotli:
      fed = readers_->brotli.Feed(piece, out, check);
      break;
  }
  decoded_ += out.size() - start;
  return fed;
}

Status BodyDecoder::Finish() const {
  const bool complete = coding_ == Coding::kGzip     ? readers_->gzip.complete()
                        : coding_ == Coding::kBrotli ? readers_->brotli.complete()
                                                     : true;
  if (!complete) return Fail(std::string(kUnexpectedEof));
  return {};
}

DecodedBody DecodeBody(Coding coding, std::string_view body) {
  BodyDecoder decoder;
  DecodedBody decoded;
  auto decoding = decoder.Start(coding);
  if (decoding) decoding = decoder.Feed(body, decoded.body);
  if (decoding) decoding = decoder.Finish();
  if (!decoding) decoded.error = std::move(decoding.error().text);
  return decoded;
}

}  // namespace tarnwell::openapi
