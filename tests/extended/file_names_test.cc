// The names download_result saves under: one rule on every system, so that a name is stored as
// it stands on Windows too and the reply names the file on disk.
#include <gtest/gtest.h>

#include <string>

#include "extended/extended.h"

namespace tarnwell {
namespace {

// Runs a table of raw names through SafeFileName and compares each result with the exact name
// expected. The rows cover characters that are dropped, device names that gain a leading
// underscore, dots and blanks trimmed from the end, and the cut at 200 bytes, beside near misses
// that must come back unchanged.
TEST(ExtendedFileNames, AreNamesEverySystemStoresAsTheyStand) {
  // With the three letters of CON these make exactly 200 bytes, so the cut drops "tail" and the
  // trim leaves a bare CON. A device check made only before the cut would miss it.
  const std::string spaces(197, ' ');
  const struct {
    const char* name;
    std::string file_name;
    // Where trimming leaves nothing, as with "..." or " ", this is the fallback name "download".
    std::string safe;
  } cases[] = {
      {"what Windows refuses", "a<b>c:d\"e|f?g*h.mp4", "abcdefgh.mp4"},
      {"an alternate stream", "clip.mp4:Zone.Identifier:$DATA", "clip.mp4Zone.Identifier$DATA"},
      {"a device", "CON", "_CON"},
      {"a device in lower case", "nul", "_nul"},
      {"a device with an extension", "COM1.txt", "_COM1.txt"},
      {"a device with two", "NUL.tar.gz", "_NUL.tar.gz"},
      {"a printer port", "LPT9", "_LPT9"},
      {"the console's input", "CONIN$", "_CONIN$"},
      {"the console's output", "conout$.log", "_conout$.log"},
      {"a blank after the device", "AUX .txt", "_AUX .txt"},
      {"a device with blanks and dots after it", "PRN. .", "_PRN"},
      {"a superscript digit", "COM\u00B2.bin", "_COM\u00B2.bin"},
      {"a device once cut", "CON" + spaces + "tail", "_CON"},
      {"near a device's name", "COM10.txt", "COM10.txt"},
      {"near a device's name too", "CONSOLE", "CONSOLE"},
      {"a dot at the end", "clip.mp4.", "clip.mp4"},
      {"dots and blanks at the end", "clip.mp4 . .", "clip.mp4"},
      {"a blank at the end once cut", std::string(199, 'a') + " b", std::string(199, 'a')},
      {"dots alone", "...", "download"},
      {"a blank alone", " ", "download"},
      {"leading blanks stay", " clip.mp4", " clip.mp4"},
      {"separators and a climb", "..\\..\\etc/passwd", "etcpasswd"},
  };
  for (const auto& c : cases) {
    // A mismatch doesn't end the loop, so the trace tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extended::SafeFileName(c.file_name), c.safe);
  }
}

}  // namespace
}  // namespace tarnwell
