// The service's side of the access token: the token request, and the lifecycle of the call's
// token keeper, which does the rest.
#include <boost/json/object.hpp>

#include "model/records.h"
#include "openapi/service.h"
#include "openapi/url.h"

namespace tarnwell::openapi {

std::shared_ptr<TokenKeeper> TarnwellOpenApiService::Store() const {
  if (token_store && token_store->Keeps(source_dir)) return token_store;
  return env_->token_stores.For(source_dir);
}

std::string TarnwellOpenApiService::CachePath() const {
  return env_->token_stores.For(source_dir)->cache_path();
}

std::string TarnwellOpenApiService::BindingPath() const {
  return env_->token_stores.For(source_dir)->binding_path();
}

TokenResult TarnwellOpenApiService::ReadAccessToken() {
  return Store()->Read(app_id, OriginOf(host));
}

TokenResult TarnwellOpenApiService::GetAccessToken() {
  bj::object credentials;
  credentials["app_id"] = app_id;
  credentials["secret_key"] = app_secret_key;
  RequestResult reply = Send("POST", kTokenPath, &credentials, &model::kGetAccessTokenData,
                             Kind::kToken, {.value = true});
  TokenResult result;
  result.raw = std::move(reply.body);
  result.error = std::move(reply.error);
  if (!result.error) {
    if (const bj::value* data = reply.data()) result.data = ReadTokenData(*data);
  }
  return result;
}

Status TarnwellOpenApiService::SaveAccessToken(std::string_view raw) {
  return Store()->Save(raw, app_id, OriginOf(host));
}

void TarnwellOpenApiService::ForgetAccessToken(std::string_view refused) {
  Store()->Forget(refused, app_id, OriginOf(host), end_requested);
}

TokenResult TarnwellOpenApiService::GetAccessTokenStdio() {
  TokenResult token = Store()->Current(
      app_id, OriginOf(host), [this] { return GetAccessToken(); }, end_requested);
  // A token fetched but not saved serves this call all the same.
  if (!token.error || !token.data.access_token.empty()) access_token = token.data.access_token;
  return token;
}

}  // namespace tarnwell::openapi
