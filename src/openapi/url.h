// The few URL operations the client needs: joining an API path to the configured base URL and
// percent-encoding query text.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwell::openapi {

// Joins `path` to the base URL's own path: one "/" between them, repeated slashes and "." and
// ".." segments removed, a trailing "/" on `path` kept. A base without scheme and host (the
// empty text included) gives a relative URL, which the transport refuses. A base that is not a
// URL (control characters, a bad escape, a bad port) fails with the parse error.
[[nodiscard]] Result<std::string> JoinUrlPath(std::string_view base, std::string_view path);

// The origin of an absolute http or https URL: scheme and host in lower case and the port, the
// scheme's default when none is written ("https://open.example:443"). Credentials are sent only
// to the origin they belong to. Empty for anything else (a relative URL, another scheme, no host).
[[nodiscard]] std::string OriginOf(std::string_view url);

// The URL-like text with its secret part shown as "***": "https://***@host/path". Every text and
// log line that shows a URL, or a setting that should hold one, shows it so, whether or not it is
// valid. The secret part is whatever stands before the last "@" of what could be the authority:
// everything after leading blanks, a scheme followed by a slash or a backslash, and the slashes
// and backslashes after it, up to the last "@" of the whole text -- a password may hold an
// unencoded "/", "?", "#" or blank, and a setting may be mistyped in any way ("alice:pw@host"
// without a scheme, "http:/alice:pw@host", "http:\\alice:pw@host"). Text without an "@" there
// is returned as it is.
[[nodiscard]] std::string RedactUrl(std::string_view url);

// A part of `url` (a view into it) as an error text quotes it: "***" when it overlaps the secret
// part, else the part as it is.
[[nodiscard]] std::string RedactUrlPart(std::string_view url, std::string_view part);

// Another's text about `url` (libcurl's error texts quote a proxy setting, or the host they took
// from it) with every occurrence of `url` shown as RedactUrl shows it, and every occurrence of
// its secret part, or of a piece of that part between delimiters (":", "/", "?", "#", "\\",
// "@", blanks) standing as a whole word, as "***".
[[nodiscard]] std::string RedactUrlIn(std::string text, std::string_view url);

// Appends text percent-encoded by RFC 3986: every byte but A-Z a-z 0-9 - . _ ~ becomes %XX.
// With `ascii_as_is`, only the bytes beyond ASCII are, as an IRI's text is written in a URI.
void AppendPercentEncoded(std::string& out, std::string_view text, bool ascii_as_is = false);

// Whether `c` is a hexadecimal digit, of either case.
[[nodiscard]] bool IsHexDigit(char c);

}  // namespace tarnwell::openapi
