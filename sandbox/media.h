// Bytes the sandbox serves behind its result URLs, and the content codings of its replies.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwell::sandbox {

// The longest stretch of sound a generated WAV holds; longer durations are cut to it.
inline constexpr double kMaxWavSeconds = 60;

// A playable RIFF/WAVE file: 8 kHz, 16-bit mono, a soft tone of `seconds` (at most
// kMaxWavSeconds, at least one sample).
[[nodiscard]] std::string MakeWav(double seconds, int tone_hz = 440);

// The number of seconds of sound a WAV made by MakeWav holds, read from its header; 0 for bytes
// that are not such a file.
[[nodiscard]] double WavSeconds(std::string_view wav);

// A valid 1x1 PNG image.
[[nodiscard]] std::string MakePng();

// A small file that starts like an MP4 ("ftyp" box) and names the video it stands for.
[[nodiscard]] std::string MakeMp4(std::string_view label);

// The MIME type for a file name, by its extension; "application/octet-stream" when unknown.
[[nodiscard]] std::string_view MimeTypeFor(std::string_view name);

// Content codings.
[[nodiscard]] Result<std::string> GzipEncode(std::string_view bytes);
[[nodiscard]] Result<std::string> BrotliEncode(std::string_view bytes);

}  // namespace tarnwell::sandbox
