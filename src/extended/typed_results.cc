// Typed results: output schemas and structured content read off the reply shapes.
#include <algorithm>

#include "extended/extended.h"
#include "model/records.h"
#include "model/schema.h"
#include "model/shape.h"
#include "openapi/url.h"
#include "util/json.h"

namespace tarnwell::extended {
namespace {

namespace bj = boost::json;

// A character that may stand in a URI as it is: unreserved, a delimiter, or "%" (checked apart).
bool IsUriCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The host and port of an authority ("user@host:port", "[v6]:port"): a host must be there, and a
// port is digits.
bool IsHostAndPort(std::string_view authority) {
  const auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (authority.substr(0, at == std::string_view::npos ? 0 : at).find_first_of("[]") !=
      std::string_view::npos) {
    return false;
  }
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (host.substr(1, close - 1).find_first_of("[]") != std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    if (host.find_first_of("[]") != std::string_view::npos) return false;
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return false;
  }
  return std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsLinkUri(std::string_view uri) {
  const auto separator = uri.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = uri.substr(0, separator);
  if (!json::EqualsIgnoreAsciiCase(scheme, "http") &&
      !json::EqualsIgnoreAsciiCase(scheme, "https")) {
    return false;
  }
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (!IsUriCharacter(uri[i])) return false;
    if (uri[i] == '%' && (i + 2 >= uri.size() || !openapi::IsHexDigit(uri[i + 1]) ||
                          !openapi::IsHexDigit(uri[i + 2]))) {
      return false;
    }
  }
  const std::string_view rest = uri.substr(separator + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view after = rest.substr(authority.size());
  // Brackets belong to an address literal of the host alone; a fragment holds no "#".
  if (after.find_first_of("[]") != std::string_view::npos) return false;
  const auto hash = after.find('#');
  if (hash != std::string_view::npos && after.find('#', hash + 1) != std::string_view::npos) {
    return false;
  }
  return IsHostAndPort(authority);
}

// An address as a URI: the platform may write a file's name in its own script ("视频.mp4"), so the
// bytes of non-ASCII characters after the authority are percent-encoded, as an IRI is mapped to a
// URI. A host written so is left as it is, and IsLinkUri refuses it.
std::string AsUri(std::string_view address) {
  const auto separator = address.find("://");
  if (separator == std::string_view::npos) return std::string(address);
  const std::size_t path = std::min(address.find_first_of("/?#", separator + 3), address.size());
  std::string uri(address.substr(0, path));
  openapi::AppendPercentEncoded(uri, address.substr(path), /*ascii_as_is=*/true);
  return uri;
}

std::string LinkName(std::string_view uri, std::string_view otherwise) {
  std::string_view rest = uri.substr(uri.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  std::string name = SafeFileName(last.empty() ? otherwise : last);
  if (name.size() > kMostLinkNameBytes) {
    // Cut at the start of a character.
    std::size_t cut = kMostLinkNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

mcp::ContentTyper Type(mcp::ToolDefinition& definition, const tools::Tool& tool) {
  return Type(definition, tools::AnswerOf(tool));
}

mcp::ContentTyper Type(mcp::ToolDefinition& definition, const tools::Answer& answer) {
  if (answer.record == nullptr) return {};
  if (answer.enveloped) {
    bj::object schema = model::RecordSchema(model::kBaseResp);
    schema["properties"].get_object()[model::kDataKey] = model::ValueSchema(*answer.record);
    definition.output_schema = std::move(schema);
  } else {
    definition.output_schema = model::RecordSchema(*answer.record);
  }
  return [answer](std::string_view text) -> std::optional<mcp::TypedContent> {
    // One pass without a tree says whether the text is JSON and an object and collects the
    // addresses that are links; the structured content is then the text itself, written as the
    // reply goes out.
    const model::Shape& root = answer.enveloped ? model::kBaseResp : *answer.record;
    const model::Keep keep{.most_addresses = kMostResourceLinks,
                           .admits = [](std::string_view url) { return IsLinkUri(AsUri(url)); }};
    model::EnvelopeCheck check =
        model::CheckEnvelope(text, root, answer.enveloped ? answer.record : nullptr, keep);
    if (check.syntax) return std::nullopt;
    mcp::TypedContent typed;
    if (!check.is_object) {
      typed.refusal = std::string(kNoObjectAnswer);
      return typed;
    }
    for (model::Address& address : check.addresses) {
      // Named after the address as the platform wrote it, in its own script.
      std::string name = LinkName(address.url, address.key);
      typed.links.push_back({AsUri(address.url), std::move(name), std::string(address.key)});
    }
    return typed;
  };
}

}  // namespace tarnwell::extended
