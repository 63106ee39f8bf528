/*
 * Builds small media files in memory and compresses reply bodies. The WAV, PNG and MP4 makers
 * append to a std::string field by field through the byte-order helpers: little-endian for RIFF,
 * big-endian for PNG chunks and MP4 boxes. WavSeconds reads back the fixed header layout that
 * MakeWav writes, so a change to one has to be made in the other. The two encoders work on the
 * whole input in one call and report failure as a Result. The functions share no mutable state.
 */
#include "sandbox/media.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace tarnwell::sandbox {
namespace {

constexpr std::uint32_t kSampleRate = 8000;

// Appends the low `bytes` bytes of value, lowest first: 8000 (0x1F40) as four bytes gives 40 1F 00
// 00.
void PutLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutBe32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The caller must ensure that at + 4 lies within bytes. The step through unsigned char stops bytes
// above 0x7F from being sign-extended over the higher bits.
std::uint32_t GetLe32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

void PngChunk(std::string& out, std::string_view type, std::string_view data) {
  PutBe32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC of a PNG chunk covers the type and the data but not the length, so these two are
  // joined first.
  std::string typed(type);
  typed += data;
  out += typed;
  const auto crc =
      ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  PutBe32(out, static_cast<std::uint32_t>(crc));
}

// Ends the deflate stream on every path.
struct DeflateStream {
  z_stream stream{};
  bool open = false;
  ~DeflateStream() {
    if (open) ::deflateEnd(&stream);
  }
};

}  // namespace

std::string MakeWav(double seconds, int tone_hz) {
  // NaN and infinity become 0, and the maximum below then yields one sample. At the cap of 60
  // seconds there are 480000 samples, or 960000 data bytes.
  const double clamped = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, kMaxWavSeconds);
  const auto samples =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped * kSampleRate));
  const std::uint32_t data_bytes = samples * 2;
  std::string wav;
  wav.reserve(44 + data_bytes);
  wav += "RIFF";
  // RIFF counts the bytes after this field: the other 36 header bytes plus the data.
  PutLe(wav, 36 + data_bytes, 4);
  wav += "WAVEfmt ";
  PutLe(wav, 16, 4);               // fmt chunk size
  PutLe(wav, 1, 2);                // PCM
  PutLe(wav, 1, 2);                // mono
  PutLe(wav, kSampleRate, 4);      // sample rate
  PutLe(wav, kSampleRate * 2, 4);  // byte rate
  PutLe(wav, 2, 2);                // block align
  PutLe(wav, 16, 2);               // bits per sample
  wav += "data";
  PutLe(wav, data_bytes, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    const double sample = 3000.0 * std::sin(2 * std::numbers::pi * tone_hz * t);
    // Going through int32 keeps the two's complement pattern of negative samples: -2 becomes
    // 0xFFFE.
    PutLe(wav, static_cast<std::uint32_t>(static_cast<std::int32_t>(sample)) & 0xFFFF, 2);
  }
  return wav;
}

double WavSeconds(std::string_view wav) {
  if (wav.size() < 44 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 8) != "WAVEfmt " ||
      wav.substr(36, 4) != "data") {
    return 0;
  }
  const std::uint32_t byte_rate = GetLe32(wav, 28);
  if (byte_rate == 0) return 0;
  // Data bytes over bytes per second: 16000 / 16000 gives 1 second.
  return static_cast<double>(GetLe32(wav, 40)) / byte_rate;
}

std::string MakePng() {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutBe32(header, 1);                                     // width
  PutBe32(header, 1);                                     // height
  // The length is given because the zero bytes would end a plain C string early.
  header += std::string_view("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  PngChunk(png, "IHDR", header);
  const std::array<Bytef, 5> scanline = {0, 0x5C, 0x7C, 0xFA, 0xFF};  // filter byte, one pixel
  std::array<Bytef, 64> packed{};
  uLongf packed_size = packed.size();
  if (::compress(packed.data(), &packed_size, scanline.data(), scanline.size()) != Z_OK) {
    packed_size = 0;
  }
  PngChunk(png, "IDAT",
           std::string_view(reinterpret_cast<const char*>(packed.data()), packed_size));
  PngChunk(png, "IEND", {});
  return png;
}

std::string MakeMp4(std::string_view label) {
  std::string mp4;
  // The box size counts itself: 4 for the size, 8 for type and major brand, 4 for the version, 8
  // for two brands.
  PutBe32(mp4, 24);
  mp4 += "ftypisom";
  PutBe32(mp4, 0x200);
  mp4 += "isomiso2";
  const std::string note = "tarnwell sandbox video " + std::string(label);
  PutBe32(mp4, static_cast<std::uint32_t>(8 + note.size()));
  mp4 += "free";
  mp4 += note;
  return mp4;
}

std::string_view MimeTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes = {{
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"json", "application/json"},
      {"srt", "application/x-subrip"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

Result<std::string> GzipEncode(std::string_view bytes) {
  DeflateStream z;
  // 15 + 16: a gzip wrapper rather than zlib's.
  if (::deflateInit2(&z.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: deflateInit2 failed");
  }
  // Set after deflateInit2 succeeds, so the destructor ends only an initialised stream.
  z.open = true;
  // deflateBound leaves room for the whole result, so one Z_FINISH call can reach Z_STREAM_END.
  std::string out(::deflateBound(&z.stream, static_cast<uLong>(bytes.size())) + 32, '\0');
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.stream.avail_in = static_cast<uInt>(bytes.size());
  z.stream.next_out = reinterpret_cast<Bytef*>(out.data());
  z.stream.avail_out = static_cast<uInt>(out.size());
  if (::deflate(&z.stream, Z_FINISH) != Z_STREAM_END) return Fail("gzip: deflate failed");
  out.resize(z.stream.total_out);
  return out;
}

Result<std::string> BrotliEncode(std::string_view bytes) {
  std::size_t size = ::BrotliEncoderMaxCompressedSize(bytes.size());
  // The bound is 0 when it does not fit in size_t. Below, size is both the capacity passed in and
  // the length written back.
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (::BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                              bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              &size, reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return Fail("brotli: compression failed");
  }
  out.resize(size);
  return out;
}

}  // namespace tarnwell::sandbox
