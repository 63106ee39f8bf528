/*
 * Decodes and encodes form parameters and looks up headers for the sign-in routes. Parsing splits
 * the raw body first and unescapes the pieces afterwards, so an escaped separator stays part of
 * its value, and it fails at the first malformed part rather than return a partial map.
 */
#include "hosted/oauth/web.h"

#include <optional>

#include "openapi/url.h"
#include "util/json.h"

namespace tarnwell::hosted::oauth {
namespace {

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// For "a%2Bb+c" this gives "a+b c": the escaped plus survives, the bare one becomes a blank.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // "%41" at the end passes, as i + 2 is then the last index; "%4" is cut short and fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const auto high = HexDigit(text[i + 1]);
      const auto low = HexDigit(text[i + 2]);
      if (!high || !low) return std::nullopt;
      out += static_cast<char>(*high * 16 + *low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string WebRequest::Header(std::string_view name) const {
  // The name is looked up as given, so callers must pass it in lower case.
  const auto found = headers.find(std::string(name));
  return found == headers.end() ? std::string() : found->second;
}

std::string WebResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (json::EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return {};
}

Result<std::map<std::string, std::string>> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return Fail("a form parameter without a value");
    auto name = Unescape(part.substr(0, eq));
    auto value = Unescape(part.substr(eq + 1));
    if (!name || !value) return Fail("a form parameter with a bad escape");
    // Names are compared after unescaping, so "a" and "%61" count as the same parameter.
    if (!out.emplace(std::move(*name), std::move(*value)).second) {
      return Fail("a form parameter given more than once");
    }
  }
  return out;
}

std::string FormEncode(
    const std::vector<std::pair<std::string_view, std::string_view>>& parameters) {
  std::string out;
  for (const auto& [name, value] : parameters) {
    // Even an empty name and value leave "=" behind, so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    openapi::AppendPercentEncoded(out, name);
    out += '=';
    openapi::AppendPercentEncoded(out, value);
  }
  return out;
}

}  // namespace tarnwell::hosted::oauth
