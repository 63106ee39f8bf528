/*
 * Turns what a handshake settled into a self-contained session id and back. Sealing writes the
 * version and the client's capabilities as a small JSON object, encrypts it and encodes the result
 * as base64; opening undoes these steps in reverse order. Both derive the key from the same
 * inputs, so nothing has to be kept between the two calls. Sealing passes its errors on, while
 * opening answers a failure with nullopt alone.
 */
#include "hosted/session_id.h"

#include <boost/json/object.hpp>

#include "openapi/token_file.h"
#include "util/base64.h"
#include "util/json.h"

namespace tarnwell::hosted {

Result<std::string> SealSessionId(std::string_view cache_key, std::string_view tenant_id,
                                  const mcp::Negotiated& negotiated) {
  auto key = openapi::DeriveKey(cache_key, kSessionKeyLabel, {tenant_id});
  if (!key) return Fail(std::move(key.error()));
  boost::json::object plain;
  plain["v"] = negotiated.rules().version;
  plain["c"] = negotiated.client_capabilities;
  auto sealed = openapi::SealToken(*key, json::Write(plain));
  if (!sealed) return Fail(std::move(sealed.error()));
  return EncodeBase64(*sealed);
}

std::optional<mcp::Negotiated> OpenSessionId(std::string_view cache_key,
                                             std::string_view tenant_id,
                                             std::string_view session_id) {
  // Only the id's own spelling opens: a text that decodes to the same bytes is another id.
  auto sealed = DecodeBase64(session_id);
  if (!sealed || EncodeBase64(*sealed) != session_id) return std::nullopt;
  auto key = openapi::DeriveKey(cache_key, kSessionKeyLabel, {tenant_id});
  if (!key) return std::nullopt;
  auto plain = openapi::OpenToken(*key, *sealed);
  if (!plain) return std::nullopt;
  auto parsed = json::Parse(*plain);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const boost::json::object& object = parsed->get_object();
  const boost::json::value* version = json::FindMember(object, "v");
  const boost::json::value* capabilities = json::FindMember(object, "c");
  // The kinds are checked before get_string and get_object below, which need a value of just that
  // kind.
  if (version == nullptr || !version->is_string() || capabilities == nullptr ||
      !capabilities->is_object()) {
    return std::nullopt;
  }
  const std::optional<mcp::Era> era = mcp::EraOf(version->get_string());
  // The version may name no known era, so that is tested before RulesOf reads it.
  if (!era || !mcp::RulesOf(*era).handshake) return std::nullopt;
  return mcp::Negotiated{*era, capabilities->get_object()};
}

}  // namespace tarnwell::hosted
