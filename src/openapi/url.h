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

// The URL with the user name and password of its authority masked ("https://***@host/path"), for
// every text that shows a URL: error messages and log lines. Any other text is returned as it is.
[[nodiscard]] std::string RedactUrl(std::string_view url);

// Appends text percent-encoded by RFC 3986: every byte but A-Z a-z 0-9 - . _ ~ becomes %XX.
void AppendPercentEncoded(std::string& out, std::string_view text);

}  // namespace tarnwell::openapi
