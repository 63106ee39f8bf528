/*
 * Shortens paths by their text alone, never asking the file system, and tells which names Windows
 * would not take as ordinary ones. JoinPath glues its elements together and leaves the tidying to
 * CleanPath, which copies an already clean path and otherwise rebuilds it from a stack of
 * segments. The two Windows checks share nothing with the path functions: one judges a single
 * byte, the other a whole name.
 */
#include "util/path.h"

#include <vector>

namespace tarnwell {

namespace {

// True when cleaning would leave the path as it is: no empty, "." or ".." segment and no
// trailing slash (a path of at least one segment, rooted or not, or "/" itself).
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  std::size_t start = path.front() == '/' ? 1 : 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A trailing slash ends up here as an empty part: for "a/" the second round starts at 2, the
    // end of the text, where substr still gives an empty view.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);  // the usual case, at every call
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdot_floor = 0;  // leading ".." of a relative path cannot be resolved
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a segment above the floor can be popped. In "../a/../.." the first ".." raises the
      // floor to 1, "a" is pushed and popped, and the last ".." is kept, giving "../..". A rooted
      // path keeps floor 0 and drops a surplus "..".
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool IsForbiddenInWindowsNames(char c) {
  // Without the cast, bytes of UTF-8 characters would be negative where char is signed and count
  // as control characters.
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) !=
                                                     std::string_view::npos;
}

bool IsWindowsDeviceName(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.remove_suffix(1);
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return true;
  }
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  // Both prefixes are three bytes long, so substr cannot throw. A bare "COM" leaves an empty
  // number and "COM10" leaves two digits; neither is a device.
  const std::string_view number = std::string_view(stem).substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  // Superscript one, two and three, as UTF-8.
  return number == "\u00B9" || number == "\u00B2" || number == "\u00B3";
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  if (joined.empty()) return {};
  return CleanPath(joined);
}

}  // namespace tarnwell
