#include "openapi/url.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "util/path.h"

namespace tarnwell::openapi {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Masks the user information before the URL is quoted, since a configured base may carry a
// password.
std::unexpected<Error> ParseError(std::string_view url, std::string_view cause) {
  return Fail("parse \"" + RedactUrl(url) + "\": " + std::string(cause));
}

// Length of a leading "scheme:", or 0 when the text starts with none.
std::size_t SchemeLength(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    // Digits and "+-." count only after a first letter, so a text such as "1a:" has no scheme.
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0 ? i + 1 : 0;
  }
  return 0;
}

// The authority of "scheme://authority/...": its offset and length; nothing when the URL has no
// scheme or no "//".
std::optional<std::pair<std::size_t, std::size_t>> Authority(std::string_view url) {
  const std::size_t scheme = SchemeLength(url);
  if (scheme == 0 || url.substr(scheme, 2) != "//") return std::nullopt;
  const std::size_t start = scheme + 2;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  return std::pair{start, end - start};
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// What a secret part is shown as.
constexpr std::string_view kMask = "***";

// A byte that may stand inside a word of a host name or of user information: an occurrence of a
// piece that touches one is a part of a longer word, not the piece.
bool IsWordByte(char c) {
  return IsUnreserved(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Replaces every occurrence of `from` in `text` (only those standing as a whole word when
// `whole_word`) by `to`.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to, bool whole_word) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    const std::size_t end = at + from.size();
    if (whole_word &&
        ((at > 0 && IsWordByte(text[at - 1])) || (end < text.size() && IsWordByte(text[end])))) {
      at = end;
      continue;
    }
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The byte range [first, second) of the secret part of a URL-like text, as RedactUrl tells it;
// nothing when the text has none.
std::optional<std::pair<std::size_t, std::size_t>> UserInfoSpan(std::string_view url) {
  const auto is_slash = [&url](std::size_t i) {
    return i < url.size() && (url[i] == '/' || url[i] == '\\');
  };
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  // "alice:pw@host" has no scheme: "alice:" is taken for one only when a slash follows.
  const std::size_t scheme = SchemeLength(url.substr(start));
  if (scheme > 0 && is_slash(start + scheme)) start += scheme;
  while (is_slash(start)) ++start;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return std::pair{start, at};
}

}  // namespace

std::string OriginOf(std::string_view url) {
  const auto authority = Authority(url);
  if (!authority) return {};
  std::string scheme(url.substr(0, SchemeLength(url) - 1));
  std::ranges::transform(scheme, scheme.begin(), Lower);
  if (scheme != "http" && scheme != "https") return {};
  std::string_view host = url.substr(authority->first, authority->second);
  host = host.substr(host.rfind('@') + 1);  // npos + 1 == 0: no user information
  std::string_view port;
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  // A colon inside an IPv6 literal is not a port separator: "[::1]" has no port, but in
  // "[::1]:8443" the last colon follows the bracket.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return {};
  for (const char c : port) {
    if (c < '0' || c > '9') return {};
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  std::string origin = scheme + "://";
  std::ranges::transform(host, std::back_inserter(origin), Lower);
  origin += ':';
  origin += port.empty() ? (scheme == "https" ? "443" : "80") : std::string(port);
  return origin;
}

std::string RedactUrl(std::string_view url) {
  const auto span = UserInfoSpan(url);
  if (!span) return std::string(url);
  std::string redacted(url.substr(0, span->first));
  redacted += kMask;
  redacted += url.substr(span->second);
  return redacted;
}

std::string RedactUrlPart(std::string_view url, std::string_view part) {
  const auto span = UserInfoSpan(url);
  const auto offset = static_cast<std::size_t>(part.data() - url.data());
  if (span && offset < span->second && offset + part.size() > span->first) {
    return std::string(kMask);
  }
  return std::string(part);
}

std::string RedactUrlIn(std::string text, std::string_view url) {
  const auto span = UserInfoSpan(url);
  if (!span) return text;
  ReplaceAll(text, url, RedactUrl(url), /*whole_word=*/false);
  const std::string_view secret = url.substr(span->first, span->second - span->first);
  ReplaceAll(text, secret, kMask, /*whole_word=*/true);
  // libcurl takes a URL apart its own way: where a delimiter stands inside the secret part, it
  // may quote a piece of it as a host name ("Could not resolve proxy: alice").
  constexpr std::string_view kDelimiters = ":/?#\\@ \t";
  for (std::size_t begin = 0; begin < secret.size();) {
    const std::size_t end = std::min(secret.find_first_of(kDelimiters, begin), secret.size());
    ReplaceAll(text, secret.substr(begin, end - begin), kMask, /*whole_word=*/true);
    begin = end + 1;
  }
  return text;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void AppendPercentEncoded(std::string& out, std::string_view text, bool ascii_as_is) {
  constexpr char kHexUpper[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_as_is ? c < 0x80 : IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xF];
    }
  }
}

Result<std::string> JoinUrlPath(std::string_view base, std::string_view path) {
  for (char c : base) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return ParseError(base, "net/url: invalid control character in URL");
    }
  }
  if (!base.empty() && base.front() == ':') return ParseError(base, "missing protocol scheme");
  for (std::size_t i = base.find('%'); i != std::string_view::npos; i = base.find('%', i + 1)) {
    if (i + 2 >= base.size() || !IsHexDigit(base[i + 1]) || !IsHexDigit(base[i + 2])) {
      return ParseError(base,
                        "invalid URL escape \"" + RedactUrlPart(base, base.substr(i, 3)) + "\"");
    }
  }

  // Split off the fragment and query, which stay after the joined path.
  std::string_view rest = base;
  std::string_view tail;
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
    tail = rest.substr(cut);
    rest = rest.substr(0, cut);
  }
  const std::size_t scheme = SchemeLength(rest);
  std::string_view prefix;  // "scheme://authority", or "" for a relative base
  std::string_view base_path = rest;
  if (scheme > 0) {
    std::string_view after = rest.substr(scheme);
    if (after.starts_with("//")) {
      const std::size_t slash = after.find('/', 2);
      const std::string_view authority =
          after.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
      const std::string_view host_port = authority.substr(authority.rfind('@') + 1);
      const std::size_t bracket = host_port.rfind(']');
      const std::size_t colon = host_port.rfind(':');
      if (host_port.starts_with('[') && bracket == std::string_view::npos) {
        return ParseError(base, "missing ']' in host");
      }
      if (colon != std::string_view::npos &&
          (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view port = host_port.substr(colon + 1);
        for (char c : port) {
          if (c < '0' || c > '9') {
            return ParseError(
                base,
                "invalid port \"" + RedactUrlPart(base, host_port.substr(colon)) + "\" after host");
          }
        }
      }
      const std::size_t split = slash == std::string_view::npos ? rest.size() : scheme + slash;
      prefix = rest.substr(0, split);
      base_path = rest.substr(split);
    } else {
      prefix = rest.substr(0, scheme);
      base_path = after;
    }
  }

  std::string joined;
  if (base_path.starts_with('/')) {
    joined = JoinPath({base_path, path});
  } else {
    const std::string rooted = "/" + std::string(base_path);
    joined = JoinPath({rooted, path}).substr(1);
  }
  if (path.ends_with('/') && !joined.ends_with('/')) joined += '/';

  std::string url(prefix);
  if (!prefix.empty() && prefix.find("//") != std::string_view::npos && !joined.empty() &&
      !joined.starts_with('/')) {
    url += '/';
  }
  url += joined;
  url += tail;
  return url;
}

}  // namespace tarnwell::openapi
