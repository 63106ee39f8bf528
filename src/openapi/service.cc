#include "openapi/service.h"

#include <algorithm>
#include <array>
#include <vector>

#include "model/records.h"
#include "openapi/url.h"
#include "util/json.h"
#include "util/str_val.h"

namespace tarnwell::openapi {
namespace {

constexpr long kStatusUnauthorized = 401;

}  // namespace

TarnwellOpenApiService NewTarnwellOpenApiService(const ClientEnv& env, const Account& account,
                                                 StopCheck end_requested) {
  TarnwellOpenApiService service(env, account.platform ? account.platform() : std::string());
  service.app_id = account.app_id;
  service.app_secret_key = account.app_secret;
  service.source_dir = account.token_folder;
  service.token_store = account.tokens;
  service.end_requested = std::move(end_requested);
  return service;
}

std::string TarnwellOpenApiService::ParseParam(const bj::object* sort_arrays) const {
  if (sort_arrays == nullptr || sort_arrays->empty()) return {};
  // Sorts pointers, so the caller's object keeps its order and no values are copied. For example,
  // {"b": "x y", "a": "1", "c": ""} becomes "a=1&b=x%20y".
  std::vector<const bj::key_value_pair*> members;
  members.reserve(sort_arrays->size());
  for (const auto& member : *sort_arrays) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  std::string query;
  for (const auto* member : members) {
    const bj::value& value = member->value();
    // Skipped before the separator is written, so a dropped member leaves no stray "&". Only empty
    // strings are dropped; null, 0 and false still go through StrVal.
    if (value.is_string() && value.get_string().empty()) continue;
    if (!query.empty()) query += '&';
    std::string key;
    json::AppendValidUtf8(key, member->key());
    AppendPercentEncoded(query, key);
    query += '=';
    AppendPercentEncoded(query, StrVal(value));
  }
  return query;
}

RequestResult TarnwellOpenApiService::Request(std::string_view method, std::string_view domain,
                                              const bj::object* req, const model::Shape* resp,
                                              const model::Keep& keep) {
  return Send(method, domain, req, resp, Kind::kApi, keep);
}

RequestResult TarnwellOpenApiService::Send(std::string_view method, std::string_view domain,
                                           const bj::object* req, const model::Shape* resp,
                                           Kind kind, const model::Keep& keep) {
  const bool log_response = kind == Kind::kApi;
  RequestResult result;
  auto joined = JoinUrlPath(host, domain);
  if (!joined) {
    result.error = std::move(joined.error());
    return result;
  }
  std::string url = std::move(*joined);

  HttpHeaders headers;
  std::string body;
  if (method == "POST") {
    if (req != nullptr) {
      json::Append(body, *req);
    } else {
      body = "null";
    }
    headers.emplace("Content-Type", "application/json");
  } else {
    url += '?';
    url += ParseParam(req);
  }
  if (!access_token.empty()) headers.emplace("access_token", access_token);

  if (env_->http == nullptr || env_->logger == nullptr) {
    result.error = Error("the Open API client is not set up");
    return result;
  }
  if (!env_->max_reply_bytes) {
    result.error = env_->max_reply_bytes.error();
    return result;
  }
  const Logger& logger = *env_->logger;
  const std::string shown_url = RedactUrl(url);
  HttpResult exchange = env_->http->Request(url, method, body, &headers,
                                            {.max_body_bytes = *env_->max_reply_bytes});
  if (exchange.body) result.body = std::move(*exchange.body);
  if (exchange.error) {
    logger.Log(kLogRequestFailed, {{"url", shown_url}, {"error", exchange.error->text}});
    result.error = std::move(exchange.error);
    return result;
  }
  // A 401 from the token endpoint is a failed sign-in like any other; from any other endpoint
  // it refuses the token the call carried.
  if (exchange.status == kStatusUnauthorized && kind == Kind::kApi) {
    result.error = Error(std::string(kTokenRefused));
    result.token_refused = true;
    logger.Log(kLogPlatformError,
               {{"url", shown_url}, {"error", result.error->text}, {"response", result.body}});
    ForgetAccessToken(access_token);
    return result;
  }

  const auto log_decode = [&](std::string_view message, const Error& error, bool with_url) {
    if (with_url && log_response) {
      logger.Log(message,
                 {{"url", shown_url}, {"error", error.text}, {"response", result.body}});
    } else if (with_url) {
      logger.Log(message, {{"url", shown_url}, {"error", error.text}});
    } else if (log_response) {
      logger.Log(message, {{"error", error.text}, {"response", result.body}});
    } else {
      logger.Log(message, {{"error", error.text}});
    }
  };

  // One pass over the body checks it is JSON, the envelope and "data"; no tree is built unless
  // the reply is kept.
  model::EnvelopeCheck reply = model::CheckEnvelope(result.body, model::kBaseResp, resp, keep);
  if (reply.syntax) {
    result.error = Error("the reply is not JSON: " + reply.syntax->text);
  } else if (reply.misfit) {
    result.error = std::move(reply.misfit);
  }
  if (result.error) {
    log_decode(kLogDecodeFailed, *result.error, /*with_url=*/false);
    return result;
  }
  if (!reply.is_object) return result;  // a null envelope: code 0, no data

  if (reply.code && *reply.code != 0) {
    result.error = Error(reply.msg ? std::move(*reply.msg) : std::string());
    log_decode(kLogPlatformError, *result.error, /*with_url=*/true);
    return result;
  }
  if (reply.data_misfit) {
    result.error = std::move(reply.data_misfit);
    log_decode(kLogDecodeFailed, *result.error, /*with_url=*/true);
    return result;
  }
  result.reply = std::move(reply.value);
  return result;
}

}  // namespace tarnwell::openapi
