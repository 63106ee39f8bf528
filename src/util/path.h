// Lexical handling of slash-separated paths, and Windows' rules for the names in a path.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwell {

// The shortest equivalent path: repeated slashes folded, "." removed, ".." resolved lexically
// (never above the root of a rooted path); "" gives ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
[[nodiscard]] std::string JoinPath(std::initializer_list<std::string_view> elements);

// Whether Windows refuses the byte `c` in a file or folder name: the separators, the characters
// of wildcards, redirection and streams (<>:"|?*) and the control characters.
[[nodiscard]] bool IsForbiddenInWindowsNames(char c);

// Whether Windows takes the name `name` for a device in every folder: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0 to COM9 and LPT0 to LPT9 (also with a superscript 1, 2 or 3), in any letter case,
// also with an extension ("COM1.txt") and with blanks or dots after the stem or the whole name
// ("NUL .txt", "CON.").
[[nodiscard]] bool IsWindowsDeviceName(std::string_view name);

}  // namespace tarnwell
